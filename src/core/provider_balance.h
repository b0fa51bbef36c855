#pragma once
// Remaining account balances at the DeepSeek and Kimi services, asked
// afresh on every call with the keys of the key store. A service without a
// key gets no row; every failure of a service's own request shows "—".
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets.h"
#include "util/http_client.h"

namespace pennorak::core {

inline constexpr const char* kDeepSeekServiceId = "deepseek";
inline constexpr const char* kKimiServiceId = "kimi";
inline constexpr const char* kNoBalanceDisplay = "—";

// Where the balances are asked. The addresses are fixed when the program
// is built; tests hand in their own to reach fake services.
struct BalanceEndpoints {
  std::string deepseek_url = "https://api.deepseek.com/user/balance";
  std::string kimi_url = "https://api.moonshot.cn/v1/users/me/balance";
  // From connecting until the whole body has been read.
  std::chrono::milliseconds timeout{10000};
  std::optional<std::filesystem::path> ca_bundle;
};

struct BalanceRow {
  std::string provider;
  std::string display;
};

// A row, no row (no key stored), or the key file's error text.
using BalanceOutcome = std::expected<std::optional<BalanceRow>, std::string>;

struct BalanceOutcomes {
  BalanceOutcome deepseek;
  BalanceOutcome kimi;
};

using BalanceFormatter = std::string (*)(std::string_view body);

// "¥" and the amount with two decimals, or "—".
std::string format_deepseek_balance(std::string_view body);
std::string format_kimi_balance(std::string_view body);

// GET with the bearer key; never fails: every failure gives "—".
std::string fetch_balance_json(util::HttpClient& client, const std::string& url, const std::string& api_key,
                               BalanceFormatter format);

// Both services at the same time; waits for both.
BalanceOutcomes query_provider_balances(const SecretsStore& secrets, util::HttpClient& client,
                                        const BalanceEndpoints& endpoints = {});

// DeepSeek's row first, then Kimi's; a key-file error or a client that
// cannot be built fails the whole call with its text.
std::expected<std::vector<BalanceRow>, std::string> fetch_provider_balances(const SecretsStore& secrets,
                                                                            const BalanceEndpoints& endpoints = {});

}  // namespace pennorak::core
