#pragma once
// libcurl's functions, taken from the library on the first HTTP use rather
// than linked: libcurl brings a few dozen libraries (TLS, Kerberos, LDAP,
// SSH) whose loading every start of the program would pay, though a tool
// call never speaks HTTP. The header stays for the types and constants.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace pennorak::util {

#define PNK_CURL_FUNCTIONS(X)                                                                                  \
  X(global_init) X(free) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)        \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)                 \
  X(multi_info_read) X(multi_poll) X(multi_strerror) X(share_init) X(share_setopt) X(share_cleanup)          \
  X(slist_append) X(slist_free_all) X(url) X(url_set) X(url_get) X(url_cleanup) X(url_strerror)

// curl_NAME as NAME.
struct CurlFunctions {
#define PNK_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  PNK_CURL_FUNCTIONS(PNK_CURL_POINTER)
#undef PNK_CURL_POINTER
};

// Loads the library once (safe from several threads at once); the error
// names the library and why it could not be used.
std::expected<const CurlFunctions*, std::string> load_curl();

}  // namespace pennorak::util
