/*
 * Asks two services for the account balance and turns each answer into a short display text.
 * fetch_provider_balances builds one HTTP client, and query_provider_balances shares it between
 * two query_one calls that run at the same time. query_one looks up the key, then
 * fetch_balance_json sends the request and passes the body to that service's formatter. Trouble
 * with the request or the answer stays inside the row as the "—" text, while a failed key lookup
 * or an exception travels up as an error string.
 */
#include "core/provider_balance.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "util/json_read.h"

namespace pennorak::core {
namespace {

// A negative amount keeps its sign behind the currency mark: -3.5 gives "¥-3.50".
std::string yuan(double amount) { return fmt::format("¥{:.2f}", amount); }

struct DeepSeekBalanceInfo {
  std::string currency;
  std::string total_balance;
};

struct DeepSeekBalanceResponse {
  std::vector<DeepSeekBalanceInfo> balance_infos;
};

// Both specs are function statics, built once on the first call, so the returned reference stays
// valid afterwards.
const util::RecordSpec<DeepSeekBalanceResponse>& deepseek_spec() {
  static const auto info = util::RecordSpec<DeepSeekBalanceInfo>("DeepSeekBalanceInfo")
                               .text("currency", &DeepSeekBalanceInfo::currency)
                               .text("total_balance", &DeepSeekBalanceInfo::total_balance);
  static const auto spec = util::RecordSpec<DeepSeekBalanceResponse>("DeepSeekBalanceResponse")
                               .record_list("balance_infos", &DeepSeekBalanceResponse::balance_infos, info);
  return spec;
}

// The whole text must be one finite decimal number; an optional leading
// "+" is allowed, blanks are not.
std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars takes no leading "+", so it is cut off here. The second check is needed
  // because "+-5" would otherwise pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  // Comparing p with end refuses trailing text such as "12.5 CNY". The finite check is needed
  // because from_chars also reads "inf" and "nan".
  if (ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A key of the Kimi records that occurs twice makes the answer unreadable;
// the generic parser keeps the last one silently, so look at the keys as
// they stream past.
bool kimi_has_repeated_key(std::string_view body) {
  // One object or array that is still open. key_in_parent stays empty for the root and for array
  // elements.
  struct Frame {
    bool object = false;
    std::string key_in_parent;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  std::string last_key;
  bool repeated = false;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.object = ev == E::object_start;
        // Inside an array last_key still holds some earlier key, so it is taken over only when the
        // parent is an object.
        if (!stack.empty() && stack.back().object) f.key_in_parent = last_key;
        stack.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        if (!parsed.is_string() || stack.empty()) break;
        last_key = parsed.get<std::string>();
        // The stack depth tells where a key stands: 1 is the root object, 2 an object directly
        // below it. In {"code":0,"data":{"available_balance":1,"available_balance":2}} the second
        // available_balance finds its name in seen and sets repeated; repeats of other keys are
        // ignored.
        bool listed = (stack.size() == 1 && (last_key == "code" || last_key == "data")) ||
                      (stack.size() == 2 && stack[1].key_in_parent == "data" && last_key == "available_balance");
        if (listed && !stack.back().seen.insert(last_key).second) repeated = true;
        break;
      }
      case E::value:
        break;
    }
    // True keeps the parsed value; the callback only watches.
    return true;
  };
  try {
    auto ignored = nlohmann::json::parse(body.begin(), body.end(), cb, false);
    (void)ignored;
  } catch (...) {
    // An exception counts as a repeated key, so the caller shows no balance.
    return true;
  }
  return repeated;
}

}  // namespace

std::string format_deepseek_balance(std::string_view body) {
  auto response = deepseek_spec().read_text(body);
  if (!response) return kNoBalanceDisplay;
  // The first CNY entry decides: if its amount cannot be read, later entries are not tried.
  for (const auto& info : response->balance_infos) {
    if (info.currency != "CNY") continue;
    auto amount = parse_decimal(info.total_balance);
    return amount ? yuan(*amount) : kNoBalanceDisplay;
  }
  return kNoBalanceDisplay;
}

std::string format_kimi_balance(std::string_view body) {
  // The depth-limited reader first, so nothing deeply nested reaches the
  // second pass.
  auto parsed = util::parse_json(body);
  if (!parsed || !parsed->is_object() || kimi_has_repeated_key(body)) return kNoBalanceDisplay;
  const auto& v = *parsed;
  auto code_it = v.find("code");
  if (code_it == v.end() || !code_it->is_number_integer()) return kNoBalanceDisplay;
  std::int64_t code = 0;
  if (code_it->is_number_unsigned()) {
    auto u = code_it->get<std::uint64_t>();
    // Compared while still unsigned, since a value above the signed 64-bit range would not survive
    // the cast. 2147483648 is already refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return kNoBalanceDisplay;
    code = static_cast<std::int64_t>(u);
  } else {
    code = code_it->get<std::int64_t>();
    if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
      return kNoBalanceDisplay;
  }
  std::optional<double> available;
  // A missing or null data leaves available empty, which the last check turns into "—"; data of
  // another type is refused at once.
  if (auto data_it = v.find("data"); data_it != v.end() && !data_it->is_null()) {
    if (!data_it->is_object()) return kNoBalanceDisplay;
    auto bal = data_it->find("available_balance");
    if (bal == data_it->end() || !bal->is_number()) return kNoBalanceDisplay;
    available = bal->get<double>();
  }
  if (code != 0 || !available || !std::isfinite(*available)) return kNoBalanceDisplay;
  return yuan(*available);
}

std::string fetch_balance_json(util::HttpClient& client, const std::string& url, const std::string& api_key,
                               BalanceFormatter format) {
  util::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + api_key}};
  const util::WaitControl wait;  // the client's total limit bounds the exchange
  auto response = client.send(std::move(request), wait);
  if (!response) return kNoBalanceDisplay;
  if (response->status() < 200 || response->status() > 299) return kNoBalanceDisplay;
  auto text = util::read_response_text(*response, wait);
  if (!text) return kNoBalanceDisplay;
  return format(*text);
}

namespace {

BalanceOutcome query_one(const SecretsStore& secrets, util::HttpClient& client, const char* service,
                         const std::string& url, BalanceFormatter format) {
  auto key = get_api_key(secrets, service);
  // The outer layer carries a failed lookup, the inner one a key that is not there, which gives no
  // row instead of an error.
  if (!key) return std::unexpected(key.error().text());
  if (!*key) return std::optional<BalanceRow>{};
  return std::optional<BalanceRow>{BalanceRow{service, fetch_balance_json(client, url, **key, format)}};
}

// An exception that left the second thread's function would end the program, and so would one that
// left the caller before the join, by destroying a joinable thread. Both branches therefore run
// through here and turn exceptions into error text.
BalanceOutcome guarded(const auto& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("balance query failed"));
  }
}

}  // namespace

BalanceOutcomes query_provider_balances(const SecretsStore& secrets, util::HttpClient& client,
                                        const BalanceEndpoints& endpoints) {
  // The client drives both exchanges at once; the Kimi branch waits on its
  // own thread only because a send blocks until its answer arrives.
  BalanceOutcome kimi = std::optional<BalanceRow>{};
  std::thread kimi_branch([&] {
    kimi = guarded([&] { return query_one(secrets, client, kKimiServiceId, endpoints.kimi_url, format_kimi_balance); });
  });
  BalanceOutcome deepseek = guarded(
      [&] { return query_one(secrets, client, kDeepSeekServiceId, endpoints.deepseek_url, format_deepseek_balance); });
  // kimi is written by the other thread and may be read only after this join, which also keeps the
  // captured references alive long enough.
  kimi_branch.join();
  return BalanceOutcomes{std::move(deepseek), std::move(kimi)};
}

std::expected<std::vector<BalanceRow>, std::string> fetch_provider_balances(const SecretsStore& secrets,
                                                                            const BalanceEndpoints& endpoints) {
  util::HttpClientOptions options;
  options.total_timeout = endpoints.timeout;
  options.ca_bundle = endpoints.ca_bundle;
  auto client = util::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error().message);
  auto outcomes = query_provider_balances(secrets, **client, endpoints);
  // When both lookups fail, only the DeepSeek error is reported.
  if (!outcomes.deepseek) return std::unexpected(outcomes.deepseek.error());
  if (!outcomes.kimi) return std::unexpected(outcomes.kimi.error());
  std::vector<BalanceRow> rows;
  // One star tests whether there is a row, two reach it. With no key for either service the result
  // is an empty list, not an error.
  if (*outcomes.deepseek) rows.push_back(std::move(**outcomes.deepseek));
  if (*outcomes.kimi) rows.push_back(std::move(**outcomes.kimi));
  return rows;
}

}  // namespace pennorak::core
