/*
 * Decides which URLs and addresses a download may reach, and checks the argument list and the
 * target folder. The same address test serves the URL before a request, each redirect target and
 * the socket address at connection time. A URL check judges literal addresses and a few local
 * names; other host names pass it and are judged once refuse_non_public_address sees where they
 * lead.
 */
#include "tools/web/image_download_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>

#include "core/sandbox.h"
#include "util/curl_library.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;

struct V4Range {
  std::uint32_t net;
  int bits;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d;
}

constexpr V4Range kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},   {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
};

bool in_v4(std::uint32_t addr, V4Range r) {
  std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
  return (addr & mask) == (r.net & mask);
}

bool non_public_v4(std::uint32_t addr, const DownloadPolicy& policy) {
  if (policy.allow_loopback && in_v4(addr, {v4(127, 0, 0, 0), 8})) return false;
  for (auto r : kNonPublicV4)
    if (in_v4(addr, r)) return true;
  return false;
}

// Compares the leading bits byte by byte, the last byte only in part. For 0xfc with 7 bits the
// mask is 0xfe, so addresses starting with fc or fd match. Bits beyond the bytes given in head are
// not compared, so head has to cover them.
bool prefix_is(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> head, int bits) {
  int i = 0;
  for (std::uint8_t h : head) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((b[i] & mask) != (h & mask)) return false;
    ++i;
  }
  return true;
}

// Trailing dots are dropped because localhost. with a final dot names the same host.
bool blocked_name(std::string_view host) {
  std::string name = util::ascii_lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
}

std::string blocked_text(std::string_view host) { return "blocked non-public host: " + std::string(host); }

}  // namespace

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// An IPv4 result fills the first four bytes and leaves v6 false; is_non_public_ip relies on that
// layout.
std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IpAddress> ip_of_sockaddr(const sockaddr* address) {
  if (!address) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied rather than read through a cast pointer, which avoids alignment and aliasing trouble.
    // The caller's storage must be as large as its family's structure.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool is_non_public_ip(const IpAddress& ip, const DownloadPolicy& policy) {
  const auto& b = ip.bytes;
  if (!ip.v6) return non_public_v4(v4(b[0], b[1], b[2], b[3]), policy);

  bool first10_zero = true;
  for (int i = 0; i < 10; ++i) first10_zero = first10_zero && b[i] == 0;
  std::uint32_t tail = v4(b[12], b[13], b[14], b[15]);
  // ::ffff:a.b.c.d reaches a.b.c.d itself.
  if (first10_zero && b[10] == 0xff && b[11] == 0xff) return non_public_v4(tail, policy);
  // :: and ::1, and the old IPv4-compatible ::a.b.c.d: the whole ::/96.
  if (first10_zero && b[10] == 0 && b[11] == 0) {
    // A tail of 1 under an all-zero prefix is ::1, the IPv6 loopback.
    if (policy.allow_loopback && tail == 1) return false;
    return true;
  }
  if (prefix_is(b, {0xfc}, 7)) return true;                             // unique local
  if (prefix_is(b, {0xfe, 0x80}, 10)) return true;                      // link-local
  if (prefix_is(b, {0xfe, 0xc0}, 10)) return true;                      // site-local
  if (prefix_is(b, {0xff}, 8)) return true;                             // multicast
  // The NAT64 and 6to4 prefixes carry an IPv4 address inside; they are refused whole, without
  // looking at that address.
  if (prefix_is(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return true;  // NAT64
  if (prefix_is(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return true;              // local NAT64
  if (prefix_is(b, {0x20, 0x02}, 16)) return true;                      // 6to4
  return false;
}

// One bad item refuses the whole list. Surrounding whitespace is trimmed, while order and
// duplicates are kept, so a URL given twice is downloaded twice.
std::expected<std::vector<std::string>, ToolError> parse_download_urls(const nlohmann::json& args) {
  const nlohmann::json* urls = nullptr;
  if (args.is_object()) {
    auto it = args.find("urls");
    if (it != args.end()) urls = &*it;
  }
  if (!urls || !urls->is_array()) return std::unexpected(ToolError::invalid_args("urls required (array of strings)"));
  if (urls->empty()) return std::unexpected(ToolError::invalid_args("urls must not be empty"));
  if (urls->size() > kDownloadMaxUrls) {
    return std::unexpected(
        ToolError::invalid_args("urls must contain at most " + std::to_string(kDownloadMaxUrls) + " items"));
  }
  std::vector<std::string> out;
  for (const auto& item : *urls) {
    if (!item.is_string()) return std::unexpected(ToolError::invalid_args("each url must be a string"));
    std::string_view text = util::trim_ws(item.get_ref<const std::string&>());
    if (text.empty()) return std::unexpected(ToolError::invalid_args("url must not be empty"));
    out.emplace_back(text);
  }
  return out;
}

// The target may not exist yet, so the nearest existing ancestor is judged instead. For /p/a/b/c
// with only /p/a present, the walk stops at a; if a is a symlink to a place outside /p, canonical
// reveals that and the target is refused.
std::expected<void, ToolError> check_existing_ancestor_in_root(const fs::path& root, const fs::path& target) {
  fs::path existing = target;
  for (;;) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symlink stops the walk and then fails in canonical
    // instead of being skipped as missing.
    auto st = fs::symlink_status(existing, ec);
    if (!ec && st.type() != fs::file_type::not_found) break;
    fs::path parent = existing.parent_path();
    if (parent == existing || parent.empty()) return {};
    existing = parent;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) return std::unexpected(ToolError::execution(core::os_error_text(ec.value())));
  fs::path canonical_root = fs::weakly_canonical(root, ec);
  if (ec) canonical_root = root;
  if (!core::lies_within(canonical_root, canonical)) {
    return std::unexpected(ToolError::sandbox(core::SandboxError::escapes()));
  }
  return {};
}

std::expected<void, std::string> check_public_image_url(std::string_view url, const DownloadPolicy& policy) {
  // curl's own parser: the host judged here is the host curl connects to,
  // numeric IPv4 spellings (decimal, octal, hex, short) already in dotted form.
  auto loaded = util::load_curl();
  if (!loaded) return std::unexpected(loaded.error());
  const util::CurlFunctions& curl = **loaded;
  CURLU* u = curl.url();
  if (!u) return std::unexpected("invalid URL: out of memory");
  // Frees the handle on every return path below.
  struct Cleanup {
    const util::CurlFunctions& curl;
    CURLU* u;
    ~Cleanup() { curl.url_cleanup(u); }
  } cleanup{curl, u};
  std::string text(url);
  // The flag lets curl parse schemes it does not support, so that ftp, for instance, gets the
  // clearer scheme message below.
  if (CURLUcode rc = curl.url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected("invalid URL: " + std::string(curl.url_strerror(rc)));
  }
  // curl allocates the returned string, so it is copied and then released with curl's own free.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl.url_get(u, which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
    std::string out(p);
    curl.free(p);
    return out;
  };
  std::string scheme = util::ascii_lower(part(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected("unsupported scheme: " + scheme + " (only http/https)");
  }
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected("missing host");

  // An IPv6 literal comes in brackets, which inet_pton does not accept.
  std::string_view bare = *host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = parse_ip_literal(bare)) {
    if (is_non_public_ip(*ip, policy)) return std::unexpected(blocked_text(*host));
    return {};
  }
  // A zone id (fe80::1%eth0) names a link-local interface.
  if (host->front() == '[') return std::unexpected(blocked_text(*host));
  if (blocked_name(*host)) return std::unexpected(blocked_text(util::ascii_lower(*host)));
  return {};
}

util::RedirectDecision download_redirect_policy(std::string_view target, int urls_requested,
                                                const DownloadPolicy& policy) {
  using Action = util::RedirectDecision::Action;
  // Checked before the count, so a refused target gives Stop even when the redirect limit has been
  // reached too.
  if (!check_public_image_url(target, policy)) return {Action::Stop, {}};
  if (urls_requested < kDownloadMaxRedirectUrls) return {Action::Follow, {}};
  return {Action::Fail, "too many redirects (>" + std::to_string(kDownloadMaxRedirectUrls) + ")"};
}

std::optional<std::string> refuse_non_public_address(const sockaddr* address, const DownloadPolicy& policy) {
  auto ip = ip_of_sockaddr(address);
  if (!ip) return "blocked connection of unknown address family";
  if (is_non_public_ip(*ip, policy)) return "blocked non-public address: " + ip->text();
  return std::nullopt;
}

}  // namespace pennorak::tools
