#pragma once
// Which addresses image_download may fetch and where it may write: the
// argument checks, the output folder's containment, the public-address
// rule for every URL, redirect target and connection, and the redirect
// decision.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_error.h"
#include "util/http_client.h"

struct sockaddr;

namespace pennorak::tools {

inline constexpr std::size_t kDownloadMaxUrls = 20;
inline constexpr int kDownloadMaxRedirectUrls = 10;

// What the rules let through beyond the public internet. Only tests loosen
// it, to reach their fake image host on loopback.
struct DownloadPolicy {
  bool allow_loopback = false;
};

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  std::string text() const;
};

// An IPv4 dotted quad or an IPv6 address (without brackets).
std::optional<IpAddress> parse_ip_literal(std::string_view text);
std::optional<IpAddress> ip_of_sockaddr(const sockaddr* address);

// Private, loopback, link-local, shared, benchmarking, multicast, reserved
// and the IPv6 forms that embed or translate such IPv4 addresses.
bool is_non_public_ip(const IpAddress& ip, const DownloadPolicy& policy = {});

// The trimmed texts of "urls", 1 to 20; not parsed as URLs yet.
std::expected<std::vector<std::string>, ToolError> parse_download_urls(const nlohmann::json& args);

// The nearest existing folder at or above target must lie inside root
// once its links are resolved.
std::expected<void, ToolError> check_existing_ancestor_in_root(const std::filesystem::path& root,
                                                               const std::filesystem::path& target);

// Nothing, or the refusal text that becomes the URL's failure.
std::expected<void, std::string> check_public_image_url(std::string_view url, const DownloadPolicy& policy = {});

// Follow a public target while fewer than 10 URLs were requested; stop at a
// refused one (the redirect reply is the answer); fail the tenth redirect.
util::RedirectDecision download_redirect_policy(std::string_view target, int urls_requested,
                                                const DownloadPolicy& policy = {});

// The refusal of a connection to a non-public address, judged on the
// address actually being connected.
std::optional<std::string> refuse_non_public_address(const sockaddr* address, const DownloadPolicy& policy = {});

}  // namespace pennorak::tools
