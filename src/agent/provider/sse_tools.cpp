/*
 * Folds parsed stream chunks into a StreamAccumulator and turns that into the final response. For
 * each chunk, apply_stream_chunk updates usage, finish reason, text and tool calls, and returns
 * just what was new. After the last chunk, flush_stream must run before finish_stream, which
 * consumes the accumulator. An optional dialect in the accumulator takes over or adds to single
 * steps; without it the plain OpenAI-style fields are read.
 */
#include "agent/provider/sse_tools.h"

// g++ 12 at -O2 and above takes the moved-from alternatives of a failure's
// variant, inlined into every early return, for uninitialised strings; the
// values are always built before they are moved.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdint>
#include <limits>

#include "util/result.h"
#include "util/uuid.h"

namespace pennorak::agent {
namespace {

using json = nlohmann::json;

// Gives null for a missing key and also when obj is not an object, so lookups can be chained on
// unchecked JSON. The pointer refers into obj and lives no longer than it.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const json& obj, const char* name) {
  const json* m = member(obj, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer from 0 to max, else nothing.
std::optional<std::uint64_t> unsigned_member(const json& obj, const char* name, std::uint64_t max) {
  const json* m = member(obj, name);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    if (v <= max) return v;
    return std::nullopt;
  }
  // Signed values can be negative, so the sign is tested before the cast; -1 would otherwise
  // become a huge number.
  auto v = m->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

void apply_usage(StreamAccumulator& acc, const json& chunk) {
  const json* usage = member(chunk, "usage");
  if (!usage) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto prompt = unsigned_member(*usage, "prompt_tokens", kMax);
  auto completion = unsigned_member(*usage, "completion_tokens", kMax);
  // Both counts are required. A usage of null or one lacking a count leaves the earlier value,
  // while a later complete one replaces it.
  if (!prompt || !completion) return;
  std::uint64_t total = 0;
  if (auto t = unsigned_member(*usage, "total_tokens", kMax)) {
    total = *t;
  } else {
    // Counts of 120 and 30 give 150. The 64-bit sum of two 32-bit values cannot wrap, and the cap
    // keeps the cast below lossless: 3,000,000,000 plus 2,000,000,000 becomes 4,294,967,295.
    total = std::min(*prompt + *completion, kMax);
  }
  std::uint64_t done = acc.dialect ? acc.dialect->completion_tokens(*prompt, *completion, total) : *completion;
  acc.usage = TokenUsage{static_cast<std::uint32_t>(*prompt), static_cast<std::uint32_t>(done),
                         static_cast<std::uint32_t>(total)};
}

ToolCall new_tool_call() {
  ToolCall call;
  // A generated id stands until a fragment brings the service's own, so a call never ends up
  // without one.
  call.id = "call_" + util::new_uuid_v4();
  call.type = "function";
  return call;
}

std::expected<void, ProviderError> apply_tool_fragment(StreamAccumulator& acc, const json& fragment,
                                                       StreamDeltas& deltas) {
  std::optional<std::string> id;
  // An empty id counts as absent and so does not overwrite the id already held.
  if (const std::string* s = string_member(fragment, "id"); s && !s->empty()) id = *s;

  // The slot comes from the index, else from the id, else it is 0. With calls "a" and "b" held and
  // no index, id "b" gives 1 and a new id "c" gives 2, the next free slot. With neither, the
  // fragment is accepted only while fewer than two calls exist, since it could otherwise belong to
  // either.
  std::uint64_t position = 0;
  if (auto index = unsigned_member(fragment, "index", std::numeric_limits<std::uint64_t>::max())) {
    position = *index;
  } else if (id) {
    position = acc.tool_calls.size();
    for (std::size_t i = 0; i < acc.tool_calls.size(); ++i) {
      if (acc.tool_calls[i].id == *id) {
        position = i;
        break;
      }
    }
  } else if (acc.tool_calls.size() >= 2) {
    return std::unexpected(ProviderError::parse("ambiguous tool delta without index or id"));
  }
  // Must come before the loop below, which would otherwise create a call for every position up to
  // a huge index.
  if (position > kMaxToolIndex) return std::unexpected(ProviderError::parse("tool index too large"));

  // Gaps are filled: index 2 on an empty list creates calls 0, 1 and 2. Both vectors grow together
  // so that one position addresses a call and its extras.
  while (acc.tool_calls.size() <= position) {
    acc.tool_calls.push_back(new_tool_call());
    acc.tool_extras.push_back(json::object());
  }
  // Taken after the growth, because push_back may move the elements.
  ToolCall& call = acc.tool_calls[position];
  if (id) call.id = *id;
  if (const std::string* type = string_member(fragment, "type")) call.type = *type;
  const json* function = member(fragment, "function");
  if (function) {
    if (const std::string* name = string_member(*function, "name")) call.name = *name;
    // Id, type and name replace the old value, but arguments arrive in pieces and are joined:
    // {"a": followed by 1} gives {"a":1}.
    if (const std::string* args = string_member(*function, "arguments")) call.arguments += *args;
  }
  if (acc.dialect) {
    PNK_TRY_VOID(acc.dialect->apply_tool_fragment(acc, position, fragment));
  }
  json record = json::object();
  // The resolved slot is recorded, not the fragment's own index, so progress is counted for the
  // right call even when the service sent only an id.
  record["index"] = position;
  record["function"] = function ? *function : json(nullptr);
  deltas.tool_progress.push_back(std::move(record));
  return {};
}

}  // namespace

std::expected<StreamDeltas, ProviderError> apply_stream_chunk(StreamAccumulator& acc, const json& chunk) {
  if (member(chunk, "error")) {
    return std::unexpected(
        ProviderError::failure(acc.dialect ? acc.dialect->stream_error(chunk) : failure_from_stream_error(chunk)));
  }

  // Done before the choices are examined, because the chunk that carries the usage can have an
  // empty choices array.
  apply_usage(acc, chunk);

  StreamDeltas deltas;
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return deltas;
  const json& choice = (*choices)[0];

  // A null reason, usual until the last chunk, is not a string and leaves the stored one alone.
  if (const std::string* reason = string_member(choice, "finish_reason")) acc.finish_reason = *reason;

  // Static, so that delta can refer to it when the choice has no delta object.
  static const json kEmpty = json::object();
  const json* delta_ptr = member(choice, "delta");
  const json& delta = delta_ptr ? *delta_ptr : kEmpty;
  const std::string* content_ptr = string_member(delta, "content");
  std::string_view content = content_ptr ? std::string_view(*content_ptr) : std::string_view();

  if (acc.dialect) {
    // The dialect decides what counts as reasoning and what as content, and may hold text back
    // until flush_stream.
    PNK_TRY_VOID(acc.dialect->apply_delta_text(delta, content, deltas));
  } else {
    if (const std::string* r = string_member(delta, "reasoning_content")) deltas.reasoning = *r;
    deltas.content = std::string(content);
  }

  if (const json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
    for (const json& fragment : *calls) {
      PNK_TRY_VOID(apply_tool_fragment(acc, fragment, deltas));
    }
  }

  // Text is taken from deltas, not from the chunk, so the final reply matches what the sink
  // received. A failing tool fragment returns before this point, leaving acc partly updated; the
  // caller drops it then.
  acc.content += deltas.content;
  acc.reasoning += deltas.reasoning;
  return deltas;
}

// The remaining text is both stored and returned, so the caller has to emit the result as well.
StreamDeltas flush_stream(StreamAccumulator& acc) {
  if (!acc.dialect) return {};
  StreamDeltas deltas = acc.dialect->flush();
  acc.content += deltas.content;
  acc.reasoning += deltas.reasoning;
  return deltas;
}

ChatResult finish_stream(StreamAccumulator acc) {
  // The finish reason is the sign of a complete reply; a body that ends without one fails here
  // even if all its frames were well formed.
  if (!acc.finish_reason) {
    ProviderFailure f;
    f.kind = ProviderFailureKind::StreamIncomplete;
    f.message = "模型响应未正常结束";
    return std::unexpected(ProviderError::failure(std::move(f)));
  }

  ChatResponse response;
  if (acc.dialect) {
    // Runs while acc is still whole, since the moves below empty it. The five fields assigned
    // afterwards replace whatever finish wrote to them in response.
    PNK_TRY_VOID(acc.dialect->finish(acc, response));
  }
  response.content = std::move(acc.content);
  response.reasoning_content = std::move(acc.reasoning);
  response.tool_calls = std::move(acc.tool_calls);
  response.finish_reason = std::move(acc.finish_reason);
  response.usage = acc.usage;
  return response;
}

}  // namespace pennorak::agent
