#pragma once
// libsecret's functions, and the GIO and GLib ones the keychain calls with
// them, taken from libsecret on the first keychain use rather than linked:
// the library and the D-Bus stack below it cost every start of the program
// though most runs never touch the keychain. The headers stay for the
// types and constants.
#include <libsecret/secret.h>

#include <expected>
#include <string>

namespace pennorak::core {

#define PNK_SECRET_FUNCTIONS(X)                                                                               \
  X(secret_password_lookupv_binary_sync) X(secret_password_storev_binary_sync) X(secret_password_clearv_sync) \
  X(secret_value_new) X(secret_value_get) X(secret_value_unref) X(g_error_free) X(g_error_copy)             \
  X(g_dbus_error_is_remote_error) X(g_dbus_error_strip_remote_error) X(g_dbus_error_quark)                  \
  X(g_io_error_quark) X(g_bus_get_sync) X(g_dbus_connection_set_exit_on_close) X(g_object_unref)            \
  X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref) X(g_str_hash) X(g_str_equal)

struct SecretFunctions {
#define PNK_SECRET_POINTER(name) decltype(&::name) name = nullptr;
  PNK_SECRET_FUNCTIONS(PNK_SECRET_POINTER)
#undef PNK_SECRET_POINTER
};

// Loads the library once (safe from several threads at once); the error
// names the library and why it could not be used.
std::expected<const SecretFunctions*, std::string> load_secret_library();

}  // namespace pennorak::core
