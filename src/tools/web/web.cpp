/*
 * Searches the web and extracts page text through the Tavily service. Both tools take the same
 * path: check the arguments, fetch the stored key, create a client, post one request, then rebuild
 * the reply as the tool's own JSON. The key travels as a field of the request body. A reply with a
 * required field missing or of the wrong type is reported like a body that could not be decoded,
 * while optional fields fall back to null or empty values.
 */
#include "tools/web/web.h"

#include <cmath>

#include "core/app_state.h"
#include "core/secrets.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {

using nlohmann::json;

namespace {

constexpr const char* kTavilyServiceId = "tavily";
constexpr std::size_t kExtractMaxUrls = 5;

std::expected<TavilyClient, ToolError> tavily_client(std::string key, const TavilyEndpoint& endpoint) {
  auto client = TavilyClient::create(std::move(key), endpoint);
  if (!client) return std::unexpected(ToolError::execution("failed to init Tavily client: " + client.error()));
  return std::move(*client);
}

// Null means that the key is absent or args is not an object. A key holding JSON null still gives
// a pointer, which the callers' type checks then sort out. The pointer is into args and must not
// outlive it.
const json* arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A finite number as it is, anything else null.
json finite_or_null(const json& v) {
  if (!v.is_number()) return nullptr;
  // Integers come back as doubles, so 2 turns into 2.0. JSON cannot write infinity or NaN, hence
  // the null.
  double d = v.get<double>();
  return std::isfinite(d) ? json(d) : json(nullptr);
}

// A reply that is not what the service promises is an undecodable body.
std::string undecodable() { return "HTTP error: error decoding response body"; }

// Extra members are allowed. The callers need this check before they index with [], which on a
// const object requires the key to exist.
bool all_strings(const json& item, std::initializer_list<const char*> keys) {
  if (!item.is_object()) return false;
  for (const char* k : keys) {
    auto it = item.find(k);
    if (it == item.end() || !it->is_string()) return false;
  }
  return true;
}

// The last parameter is a json type test passed as a member pointer. A value of the wrong type
// counts as absent here, whereas a required field of the wrong type fails the reply.
json optional_or_null(const json& reply, const char* key, bool (json::*is)() const) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null() || !((*it).*is)()) return nullptr;
  return *it;
}

// One malformed result fails the whole search instead of being skipped.
std::expected<json, std::string> search_result_json(const json& reply) {
  // find on a JSON value that is not an object gives end(), so a reply that is an array or a bare
  // string ends as undecodable too.
  auto query = reply.find("query");
  auto results = reply.find("results");
  if (query == reply.end() || !query->is_string() || results == reply.end() || !results->is_array()) {
    return std::unexpected(undecodable());
  }
  json out = json::object();
  out["answer"] = optional_or_null(reply, "answer", &json::is_string);
  out["follow_up_questions"] = optional_or_null(reply, "follow_up_questions", &json::is_array);
  out["query"] = *query;
  json items = json::array();
  for (const auto& r : *results) {
    if (!all_strings(r, {"title", "url", "content"})) return std::unexpected(undecodable());
    auto score = r.find("score");
    if (score == r.end() || !score->is_number()) return std::unexpected(undecodable());
    // The service's score is a 32-bit float; it is widened exactly.
    auto narrow = static_cast<float>(score->get<double>());
    json item = json::object();
    item["content"] = r["content"];
    // 0.9 leaves as 0.8999999761581421; a score that is not finite as a float becomes null.
    item["score"] = std::isfinite(narrow) ? json(static_cast<double>(narrow)) : json(nullptr);
    item["title"] = r["title"];
    item["url"] = r["url"];
    items.push_back(std::move(item));
  }
  out["results"] = std::move(items);
  return out;
}

std::expected<json, std::string> extract_result_json(const json& reply) {
  auto results = reply.find("results");
  if (results == reply.end() || !results->is_array()) return std::unexpected(undecodable());
  json pages = json::array();
  for (const auto& r : *results) {
    if (!r.is_object() || !r.contains("url") || !r["url"].is_string()) return std::unexpected(undecodable());
    auto raw = r.find("raw_content");
    // A missing or null raw_content is a page without text and gives empty content; another
    // non-string type fails the reply.
    if (raw != r.end() && !raw->is_string() && !raw->is_null()) return std::unexpected(undecodable());
    json page = json::object();
    page["url"] = r["url"];
    // The conditional yields a temporary string, which lives until the call has copied it.
    truncate_text_field(page, "content", raw != r.end() && raw->is_string() ? raw->get_ref<const std::string&>() : "");
    pages.push_back(std::move(page));
  }
  json failures = json::array();
  // Absent or null means no failures and gives an empty array, so the output has the field either
  // way.
  if (auto failed = reply.find("failed_results"); failed != reply.end() && !failed->is_null()) {
    if (!failed->is_array()) return std::unexpected(undecodable());
    for (const auto& f : *failed) {
      if (!all_strings(f, {"url", "error"})) return std::unexpected(undecodable());
      failures.push_back({{"error", f["error"]}, {"url", f["url"]}});
    }
  }
  json out = json::object();
  out["failed_results"] = std::move(failures);
  auto time = reply.find("response_time");
  out["response_time"] = time == reply.end() ? json(nullptr) : finite_or_null(*time);
  out["results"] = std::move(pages);
  return out;
}

// The run functions have a third parameter, and a default argument is not part of a function's
// type, so the specs need handlers with exactly two. Calls through them use the default endpoint.
ToolResult web_search_handler(const ToolContext& ctx, json args) { return run_web_search(ctx, std::move(args)); }
ToolResult web_extract_handler(const ToolContext& ctx, json args) { return run_web_extract(ctx, std::move(args)); }

}  // namespace

// Stores text under key, shortened if it exceeds the byte limit; a text of exactly the limit is
// kept whole.
void truncate_text_field(json& object, std::string_view key, std::string_view text) {
  std::string k(key);
  if (text.size() <= kExtractMaxContentBytes) {
    object[k] = std::string(text);
    return;
  }
  // A cut at the plain limit could split a multi-byte character, and nlohmann's dump throws on
  // invalid UTF-8 by default. The ellipsis is added after the cut, so the stored text can pass the
  // limit by its 3 bytes.
  std::size_t cut = util::floor_char_boundary(text, kExtractMaxContentBytes);
  object[k] = std::string(text.substr(0, cut)) + "…";
  // Set when text was cut; otherwise the member is left out rather than false.
  object["truncated"] = true;
}

// No app state and no stored key give the same message, while a failure of the store keeps its own
// text.
std::expected<std::string, ToolError> tavily_api_key(const ToolContext& ctx) {
  const std::string missing = "Tavily API key not configured";
  if (!ctx.app_state) return std::unexpected(ToolError::execution(missing));
  auto key = core::get_api_key(ctx.app_state->secrets, kTavilyServiceId);
  if (!key) return std::unexpected(ToolError::execution(key.error().text()));
  if (!*key) return std::unexpected(ToolError::execution(missing));
  // The first * opens the expected, the second the optional; both were checked above.
  return std::move(**key);
}

ToolResult run_web_search(const ToolContext& ctx, json args, const TavilyEndpoint& endpoint) {
  // Arguments that are not an object are swapped for an empty one, so they end as "query required"
  // like a missing key.
  auto query_arg = required_str_arg(args.is_object() ? args : json::object(), "query");
  if (!query_arg) return std::unexpected(ToolError::invalid_args("query required"));
  std::string query(util::trim_ws(*query_arg));
  if (query.empty()) return std::unexpected(ToolError::invalid_args("query required"));

  std::int64_t max_results = 5;
  // True for signed and unsigned storage alike, which is why the two are told apart below. 5.0 is
  // a float and counts as absent.
  if (const json* m = arg(args, "max_results"); m && m->is_number_integer()) {
    // An unsigned value above the signed range counts as absent.
    if (m->is_number_unsigned()) {
      auto u = m->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) max_results = static_cast<std::int64_t>(u);
    } else {
      max_results = m->get<std::int64_t>();
    }
  }
  // Counts out of range are pulled in, not refused: 0 and -3 give 1, 50 gives 10.
  max_results = std::clamp<std::int64_t>(max_results, 1, 10);

  std::string depth = "basic";
  if (const json* d = arg(args, "search_depth"); d && d->is_string()) depth = d->get<std::string>();
  // A depth that is not a string has fallen back to basic by now, but an unknown string is
  // refused.
  if (depth != "basic" && depth != "advanced") {
    return std::unexpected(ToolError::invalid_args("search_depth must be basic or advanced, got " + depth));
  }

  // Fetched after the argument checks, so a bad call is reported as such even when no key is
  // configured.
  PNK_TRY(std::string key, tavily_api_key(ctx));
  PNK_TRY(TavilyClient client, tavily_client(std::move(key), endpoint));
  // ordered_json keeps the members in the order they are added; plain json would sort them.
  nlohmann::ordered_json request;
  request["api_key"] = client.api_key();
  request["query"] = query;
  request["search_depth"] = depth;
  request["include_answer"] = true;
  request["max_results"] = max_results;
  auto reply = client.post("search", request, ctx.cancel);
  if (!reply) return std::unexpected(ToolError::execution("Tavily search failed: " + reply.error()));
  auto result = search_result_json(*reply);
  // A reply that arrives in the wrong shape gets the same prefix as a request that failed.
  if (!result) return std::unexpected(ToolError::execution("Tavily search failed: " + result.error()));
  return std::move(*result);
}

ToolResult run_web_extract(const ToolContext& ctx, json args, const TavilyEndpoint& endpoint) {
  const json* urls = arg(args, "urls");
  if (!urls) return std::unexpected(ToolError::invalid_args("urls required"));
  if (!urls->is_array()) return std::unexpected(ToolError::invalid_args("urls must be an array"));
  if (urls->empty()) return std::unexpected(ToolError::invalid_args("urls must not be empty"));
  if (urls->size() > kExtractMaxUrls) {
    return std::unexpected(
        ToolError::invalid_args("urls must contain at most " + std::to_string(kExtractMaxUrls) + " items"));
  }
  // The trimmed copies are what is sent. The whole list is checked before the request, so one bad
  // URL stops the call.
  std::vector<std::string> checked;
  for (const auto& item : *urls) {
    if (!item.is_string()) return std::unexpected(ToolError::invalid_args("each url must be a string"));
    std::string url(util::trim_ws(item.get_ref<const std::string&>()));
    if (url.empty()) return std::unexpected(ToolError::invalid_args("url must not be empty"));
    // The comparison is case-sensitive, so an upper-case scheme is refused.
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return std::unexpected(ToolError::invalid_args("url must start with http:// or https://, got " + url));
    }
    checked.push_back(std::move(url));
  }

  PNK_TRY(std::string key, tavily_api_key(ctx));
  PNK_TRY(TavilyClient client, tavily_client(std::move(key), endpoint));
  nlohmann::ordered_json request;
  request["api_key"] = client.api_key();
  request["urls"] = checked;
  auto reply = client.post("extract", request, ctx.cancel);
  if (!reply) return std::unexpected(ToolError::execution("Tavily extract failed: " + reply.error()));
  // Pages listed in failed_results do not fail the call; they are returned beside the extracted
  // ones.
  auto result = extract_result_json(*reply);
  if (!result) return std::unexpected(ToolError::execution("Tavily extract failed: " + result.error()));
  return std::move(*result);
}

// The range 1-10 stands in the description, not as a schema bound; the handler does the clamping.
ToolSpec web_search_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"query", {{"type", "string"}, {"description", "Search query"}}},
           {"max_results", {{"type", "integer"}, {"default", 5}, {"description", "Max sources (1-10)"}}},
           {"search_depth",
            {{"type", "string"},
             {"enum", json::array({"basic", "advanced"})},
             {"default", "basic"},
             {"description", "basic = faster; advanced = deeper results"}}},
       }},
      {"required", json::array({"query"})},
  };
  return {.name = "web_search",
          .label = "Web 搜索",
          .description = "Search the public web for up-to-date information outside the project. Returns a synthesized answer and "
          "source snippets. Use one comprehensive query when possible.",
          .parameters = std::move(parameters),
          .handler = web_search_handler,
          .flags = {.web_search_only = true}};
}

// maxItems has to match kExtractMaxUrls, which the handler checks for itself.
ToolSpec web_extract_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"urls",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 5},
             {"description", "HTTP(S) URLs to extract"}}},
       }},
      {"required", json::array({"urls"})},
  };
  return {.name = "web_extract",
          .label = "抽取网页正文",
          .description = "Extract readable text content from 1-5 public HTTP(S) URLs.",
          .parameters = std::move(parameters),
          .handler = web_extract_handler,
          .flags = {.web_search_only = true}};
}


}  // namespace pennorak::tools
