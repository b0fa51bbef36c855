/*
 * Builds, merges, checks and serialises the metadata that has to travel with a Gemini answer. A
 * state begins empty, takes in fragments through merge_extra_content and is written as JSON text
 * by encode_replay_state. decode_replay_state reads that text back and accepts it only for the
 * expected protocol, version and model. Both directions run check_replay_metadata, so a malformed
 * state is neither written nor handed out. check_tool_signatures adds the stricter rule for
 * answers with tool calls.
 */
#include "agent/provider/gemini/replay.h"

#include <array>
#include <limits>
#include <optional>
#include <set>

#include "util/json_write.h"
#include "util/result.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kNotObject = "Gemini extra_content 必须为对象";
constexpr std::string_view kConflict = "Gemini 收到冲突的签名元数据";
constexpr std::string_view kBadFormat = "Gemini 签名元数据格式无效";
constexpr std::string_view kCountMismatch = "Gemini 工具与签名元数据数量不匹配";
constexpr std::string_view kMissingSignature = "Gemini 工具调用缺少 thought_signature";
constexpr std::string_view kCorrupt = "Gemini 签名元数据损坏";
constexpr std::string_view kMismatch = "Gemini 签名元数据协议、版本或模型不匹配";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

// Equal JSON values of the same type: 1 and 1.0 differ.
bool strictly_equal(const json& a, const json& b) {
  if (is_integer(a) && is_integer(b)) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // A signed integer only holds negatives here, an unsigned one never does.
    return false;
  }
  // The library's == finds 1 and 1.0 equal, so the types must match first. The containers below
  // recurse for the same reason, since == on a whole array would compare its numbers loosely.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strictly_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes already match, so finding each key of a in b proves that the key sets are equal.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strictly_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Both google and thought_signature may be absent, but a signature that is present must be a
// non-empty string.
std::expected<void, std::string> check_one(const json& extra) {
  auto google = extra.find("google");
  if (google == extra.end()) return {};
  if (!google->is_object()) return fail(kBadFormat);
  auto sig = google->find("thought_signature");
  if (sig != google->end() && (!sig->is_string() || sig->get_ref<const std::string&>().empty())) return fail(kBadFormat);
  return {};
}

// The strict reading of the stored form: an object with exactly the five
// members, each once, or an array of the five values in member order.
std::optional<GoogleReplayState> read_state(std::string_view text) {
  bool duplicate = false;
  std::vector<std::set<std::string>> seen;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      seen.pop_back();
    } else if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
      // At depth 1 the key belongs to the outermost object. The parser keeps one value per key, so
      // six written members with version twice would still give a size of 5 and pass the count
      // below without this flag.
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json v = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (v.is_discarded() || duplicate) return std::nullopt;

  std::array<const json*, 5> members{};
  static constexpr std::array<std::string_view, 5> kNames = {"protocol", "version", "model", "message_extra_content",
                                                             "tool_extra_content"};
  if (v.is_object()) {
    if (v.size() != kNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto it = v.find(std::string(kNames[i]));
      if (it == v.end()) return std::nullopt;
      members[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != kNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < kNames.size(); ++i) members[i] = &v[i];
  } else {
    return std::nullopt;
  }
  const json& version = *members[1];
  // is_number_unsigned turns away -1 and 1.0. The range test comes before the cast to 32 bits,
  // where 4294967297 would become 1 and look like a valid version.
  if (!members[0]->is_string() || !members[2]->is_string() || !version.is_number_unsigned() ||
      version.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() || !members[4]->is_array())
    return std::nullopt;
  GoogleReplayState state;
  state.protocol = members[0]->get<std::string>();
  state.version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
  state.model = members[2]->get<std::string>();
  state.message_extra_content = *members[3];
  for (const auto& e : *members[4]) state.tool_extra_content.push_back(e);
  return state;
}

}  // namespace

GoogleReplayState new_google_replay_state(std::string_view api_model) {
  // The message metadata starts as an empty object, not null, because merge_extra_content refuses
  // a target that is not an object.
  return GoogleReplayState{std::string(kGoogleReplayProtocol), 1, std::string(api_model), json::object(), {}};
}

std::expected<void, std::string> merge_extra_content(json& target, const json& incoming) {
  if (!target.is_object() || !incoming.is_object()) return fail(kNotObject);
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {  // ascending key order
    // Example: a google object that holds thought_signature "A" accepts "A" again and gains new
    // sibling keys, but "B" fails with kConflict.
    auto existing = target.find(it.key());
    if (existing == target.end()) {
      target[it.key()] = it.value();
    } else if (existing->is_object() && it->is_object()) {
      auto merged = merge_extra_content(*existing, *it);
      if (!merged) return merged;
    } else if (!strictly_equal(*existing, *it)) {
      return fail(kConflict);
    }
  }
  return {};
}

std::expected<void, std::string> check_replay_metadata(const GoogleReplayState& state) {
  if (!state.message_extra_content.is_object()) return fail(kNotObject);
  for (const auto& e : state.tool_extra_content)
    if (!e.is_object()) return fail(kNotObject);
  // Signatures are looked at only once all entries are known to be objects, so a wrong shape is
  // reported ahead of a bad signature.
  if (auto r = check_one(state.message_extra_content); !r) return r;
  for (const auto& e : state.tool_extra_content)
    if (auto r = check_one(e); !r) return r;
  return {};
}

std::expected<void, std::string> check_tool_signatures(const GoogleReplayState& state, std::size_t call_count) {
  // This has to come first: it proves that google is an object where present, which the signature
  // lookup below relies on.
  if (auto r = check_replay_metadata(state); !r) return r;
  if (call_count != state.tool_extra_content.size()) return fail(kCountMismatch);
  // Only the first call must carry a signature. Two calls with a signature on the first alone
  // pass, and so do zero calls with zero entries.
  if (call_count >= 1) {
    const json& first = state.tool_extra_content.front();
    auto google = first.find("google");
    bool signed_ok = false;
    if (google != first.end()) {
      auto sig = google->find("thought_signature");
      signed_ok = sig != google->end() && sig->is_string() && !sig->get_ref<const std::string&>().empty();
    }
    if (!signed_ok) return fail(kMissingSignature);
  }
  return {};
}

std::expected<std::string, std::string> encode_replay_state(const GoogleReplayState& state) {
  PNK_TRY_VOID(check_replay_metadata(state));
  util::JsonWriter w;
  // The keys are the names read_state looks for. It requires exactly these five, so adding,
  // dropping or renaming one here makes the text unreadable there.
  w.begin_object()
      .field("protocol", state.protocol)
      .field("version", static_cast<std::uint64_t>(state.version))
      .field("model", state.model)
      .field("message_extra_content", state.message_extra_content)
      .key("tool_extra_content")
      .begin_array();
  for (const auto& e : state.tool_extra_content) w.value(e);
  w.end_array().end_object();
  return w.take();
}

std::expected<GoogleReplayState, std::string> decode_replay_state(std::string_view text, std::string_view api_model) {
  auto state = read_state(text);
  if (!state) return fail(kCorrupt);
  // Text that reads well but has version 2, or was stored for another model, gives kMismatch
  // instead of kCorrupt.
  if (state->protocol != kGoogleReplayProtocol || state->version != 1 || state->model != api_model) return fail(kMismatch);
  PNK_TRY_VOID(check_replay_metadata(*state));
  return std::move(*state);
}

}  // namespace pennorak::agent
