#pragma once
// Where the five services live. The hosts are settings so that tests (and
// a user behind a relay) can point the providers elsewhere.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/provider/openai_compat.h"

namespace pennorak::agent {

struct ProviderEndpoints {
  // Scheme and host (and port), without a trailing slash.
  std::string deepseek = "https://api.deepseek.com";
  std::string kimi = "https://api.moonshot.cn";
  std::string mimo = "https://api.xiaomimimo.com";
  std::string google = "https://generativelanguage.googleapis.com";
  std::string zhipu = "https://open.bigmodel.cn";
  // Trust this CA bundle instead of the system's (tests).
  std::optional<std::filesystem::path> ca_bundle;
  StreamLimits limits;
};

inline constexpr std::string_view kCompatChatPath = "/v1/chat/completions";
inline constexpr std::string_view kZhipuChatPath = "/api/paas/v4/chat/completions";

}  // namespace pennorak::agent
