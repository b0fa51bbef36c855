/*
 * Turns the deltas of one stream chunk into sink events. Text is passed on at once, while
 * tool-call records first go through a tracker that lives for the whole stream, sums argument
 * lengths per call and decides whether a report is due.
 */
#include "agent/provider/sse.h"

namespace pennorak::agent {
namespace {

// Counts the UTF-8 bytes that are not continuation bytes (binary 10xxxxxx), so "图片" counts 2
// although it takes 6 bytes.
std::uint64_t count_scalars(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::optional<ToolProgressReport> track_tool_call_progress(ToolProgressTracker& tracker,
                                                           const std::vector<nlohmann::json>& records,
                                                           std::chrono::steady_clock::time_point now) {
  if (records.empty()) return std::nullopt;
  bool name_appeared = false;
  std::size_t last_index = 0;
  for (const auto& record : records) {
    std::size_t index = 0;
    // A missing, non-integer or negative index counts as call 0. Records made by
    // apply_tool_fragment have an index bounded by kMaxToolIndex, which also bounds the resizing
    // below.
    if (auto it = record.find("index"); it != record.end() && it->is_number_integer()) {
      if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) index = it->get<std::size_t>();
    }
    if (tracker.names.size() <= index) tracker.names.resize(index + 1);
    if (tracker.args_chars.size() <= index) tracker.args_chars.resize(index + 1, 0);
    auto fn = record.find("function");
    if (fn != record.end() && fn->is_object()) {
      if (auto name = fn->find("name"); name != fn->end() && name->is_string()) {
        const auto& text = name->get_ref<const std::string&>();
        // Only the step from no name to a name counts, so a service repeating the name in each
        // fragment does not defeat the throttle.
        if (!text.empty() && tracker.names[index].empty()) name_appeared = true;
        tracker.names[index] = text;
      }
      if (auto args = fn->find("arguments"); args != fn->end() && args->is_string()) {
        tracker.args_chars[index] += count_scalars(args->get_ref<const std::string&>());
      }
    }
    last_index = index;
  }
  bool due = !tracker.last_report ||
             std::chrono::duration_cast<std::chrono::milliseconds>(now - *tracker.last_report) >= tracker.min_interval;
  // A new name is reported at once; otherwise the interval decides. With 120 ms and a report at 0,
  // records at 50 and 100 ms are held back and one at 130 ms is reported. The totals were updated
  // above in each case, so that report includes the characters held back.
  if (!name_appeared && !due) return std::nullopt;
  tracker.last_report = now;
  // Only the call of the last record is reported, even when the chunk touched several.
  return ToolProgressReport{last_index, tracker.names[last_index], tracker.args_chars[last_index]};
}

std::optional<ToolProgressReport> track_tool_call_progress(ToolProgressTracker& tracker,
                                                           const std::vector<nlohmann::json>& records) {
  return track_tool_call_progress(tracker, records, std::chrono::steady_clock::now());
}

void emit_stream_deltas(StreamEventContext& ctx, const StreamDeltas& deltas) {
  if (!deltas.reasoning.empty()) {
    ctx.sink(ReasoningTokenEvent{std::string(ctx.session_id), std::string(ctx.turn_id), deltas.reasoning});
  }
  if (!deltas.content.empty()) {
    ctx.sink(ContentTokenEvent{std::string(ctx.session_id), std::string(ctx.turn_id), deltas.content});
  }
  if (!deltas.tool_progress.empty()) {
    if (auto report = track_tool_call_progress(ctx.tracker, deltas.tool_progress)) {
      ctx.sink(ToolCallStreamEvent{std::string(ctx.session_id), std::string(ctx.turn_id), report->index,
                                   std::move(report->name), report->args_chars});
    }
  }
}

}  // namespace pennorak::agent
