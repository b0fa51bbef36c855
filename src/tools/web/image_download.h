#pragma once
// image_download: public images fetched into a project folder, at most five
// at a time, each kept only when it really is an image.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tools/web/image_download_policy.h"
#include "tools/tool_spec.h"
#include "util/poison_mutex.h"

namespace pennorak::tools {

ToolSpec image_download_spec();

inline constexpr std::uint64_t kDownloadMaxBytes = 15728640;  // 15 MiB
inline constexpr std::string_view kDownloadUserAgent = "pennorak/2026.9.11";

// The limits and rules of one call; tests shorten the time limit, let the
// fake image host on loopback through and answer names themselves.
struct DownloadSettings {
  DownloadPolicy policy;
  std::chrono::milliseconds total_timeout{30000};  // per URL, redirects and body included
  std::size_t max_in_flight = 5;
  std::vector<std::string> resolve;  // "host:port:address" (tests)
};

ToolResult run_image_download(const ToolContext& ctx, nlohmann::json args, const DownloadSettings& settings = {});

// The stem of the saved file, from the last segment of the URL's path.
std::string download_file_stem(std::string_view url);

using ReservedNames = util::PoisonMutex<std::set<std::string>>;

// "{stem}.{ext}", else "{stem}-1.{ext}", "-2", ...: the first that is neither
// reserved in this call nor present in the folder; reserved on return.
std::expected<std::string, std::string> allocate_download_filename(ReservedNames& reserved,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view stem, std::string_view ext);

}  // namespace pennorak::tools
