/*
 * Turns the records that commands answer with into JSON text. The write functions put one record
 * into a JsonWriter the caller has open, so the same function serves a lone answer, a list and the
 * nested lists of a message listing. The functions ending in _json create the writer, run a write
 * function or a field table over the data, and take the finished text out at the end. Most plain
 * records go through tables that pair keys with members; the model entry is written out by hand.
 */
#include "ipc/results.h"

#include "util/record_json.h"

namespace pennorak::ipc {

using util::JsonWriter;

void write_project(JsonWriter& w, const core::Project& p) { util::write_record(w, p, core::kProjectFields); }

void write_session(JsonWriter& w, const core::Session& s) { util::write_record(w, s, core::kSessionFields); }

void write_tool_call_record(JsonWriter& w, const core::ToolCallRecord& t) {
  util::write_record(w, t, core::kToolCallFields);
}

void write_clarify_pending(JsonWriter& w, const core::ClarifyPendingRecord& c) {
  util::write_record(w, c, core::kClarifyPendingFields);
}

// Provider, availability and effort are enums in the catalogue and go out as the text their core
// functions give, so a change in those texts changes what the page receives.
void write_model_info(JsonWriter& w, const core::ModelCatalogEntry& e) {
  w.begin_object()
      .field("id", e.id)
      .field("label", e.label)
      .field("provider", core::model_provider_text(e.provider))
      .field("api_model", e.api_model)
      .field("supports_vision", e.supports_vision)
      .field("supports_effort", e.supports_effort)
      .field("selectable", e.selectable)
      .field("availability", core::availability_text(e.availability))
      .field("supports_thinking_toggle", e.supports_thinking_toggle);
  // The chain is broken for the loop, which adds one string per effort; end_array() must close the
  // array before the next field. With no efforts the array stays empty.
  w.key("thinking_efforts").begin_array();
  for (auto effort : e.thinking_efforts) w.value(core::thinking_effort_text(effort));
  w.end_array()
      .field("default_thinking_enabled", e.default_thinking_enabled)
      .field("default_thinking_effort", core::thinking_effort_text(e.default_thinking_effort))
      .field("max_context", e.max_context)
      .field_opt("max_output_tokens", e.max_output_tokens)
      .end_object();
}

namespace {

// T is deduced from a span, so callers must hold a std::span already; a std::vector would not
// convert during deduction. An empty span skips the loop and gives an empty array.
template <class T, class F>
std::string list_json(std::span<const T> list, F write_one) {
  JsonWriter w;
  w.begin_array();
  for (const auto& item : list) write_one(w, item);
  w.end_array();
  return w.take();
}

template <class T, class F>
std::string one_json(const T& v, F write_one) {
  JsonWriter w;
  write_one(w, v);
  return w.take();
}

}  // namespace

std::string project_json(const core::Project& p) { return one_json(p, write_project); }
std::string project_list_json(std::span<const core::Project> list) { return list_json(list, write_project); }
std::string session_json(const core::Session& s) { return one_json(s, write_session); }
std::string session_list_json(std::span<const core::Session> list) { return list_json(list, write_session); }
std::string tool_call_record_json(const core::ToolCallRecord& t) { return one_json(t, write_tool_call_record); }
std::string clarify_pending_json(const core::ClarifyPendingRecord& c) { return one_json(c, write_clarify_pending); }
std::string model_info_json(const core::ModelCatalogEntry& e) { return one_json(e, write_model_info); }
std::string model_list_json() { return list_json(core::listed_models(), write_model_info); }

// All three keys share one writer, so each array has to be closed before the next key is opened.
// Tool calls stand in a list of their own beside the messages, not inside them.
std::string message_list_json(const MessageList& l) {
  JsonWriter w;
  w.begin_object().key("messages").begin_array();
  for (const auto& m : l.messages) write_message_record(w, m);
  w.end_array().key("tool_calls").begin_array();
  for (const auto& t : l.tool_calls) write_tool_call_record(w, t);
  w.end_array().key("clarify_pending");
  // The key is already written at this point, so one of the two branches must supply a value.
  // Without a waiting question that is an explicit null, and the key stays present.
  if (l.clarify_pending)
    write_clarify_pending(w, *l.clarify_pending);
  else
    w.null();
  w.end_object();
  return w.take();
}

namespace {

using util::field;

constexpr auto kContextUsageFields =
    util::fields(field("used_tokens", &ContextUsage::used_tokens), field("max_tokens", &ContextUsage::max_tokens),
                 field("ratio", &ContextUsage::ratio));
constexpr auto kFileEntryFields = util::fields(field("path", &ProjectFileEntry::path),
                                               field("is_dir", &ProjectFileEntry::is_dir),
                                               field("modified_ms", &ProjectFileEntry::modified_ms));
constexpr auto kDirEntryFields =
    util::fields(field("name", &ProjectDirEntry::name), field("is_dir", &ProjectDirEntry::is_dir));
constexpr auto kImportResultFields =
    util::fields(field("path", &ImportResult::path), field("renamed", &ImportResult::renamed));
// reason is the optional member here and is marked omit_when_absent: a result without it carries
// no reason key, unlike clarify_pending above, which becomes null.
constexpr auto kCompactResultFields =
    util::fields(field("compacted", &CompactResult::compacted), field("before_tokens", &CompactResult::before_tokens),
                 field("after_tokens", &CompactResult::after_tokens),
                 field("reason", &CompactResult::reason).omit_when_absent());
constexpr auto kProviderBalanceFields =
    util::fields(field("provider", &ProviderBalance::provider), field("display", &ProviderBalance::display));

}  // namespace

std::string context_usage_json(const ContextUsage& u) { return util::record_json(u, kContextUsageFields); }

std::string project_file_index_json(const ProjectFileIndex& i) {
  JsonWriter w;
  w.begin_object().key("entries").begin_array();
  for (const auto& e : i.entries) util::write_record(w, e, kFileEntryFields);
  w.end_array().field("truncated", i.truncated).end_object();
  return w.take();
}

std::string project_dir_listing_json(const ProjectDirListing& l) {
  JsonWriter w;
  w.begin_object().field("path", l.path).key("entries").begin_array();
  for (const auto& e : l.entries) util::write_record(w, e, kDirEntryFields);
  w.end_array().end_object();
  return w.take();
}

std::string import_result_json(const ImportResult& r) { return util::record_json(r, kImportResultFields); }

// SaveUploadResult is an alias of MessageAttachment, so the attachment table from agent applies as
// it is, and a field added to that table shows up in this answer too.
std::string save_upload_result_json(const SaveUploadResult& r) {
  return util::record_json(r, agent::kMessageAttachmentFields);
}

std::string compact_result_json(const CompactResult& r) { return util::record_json(r, kCompactResultFields); }

std::string provider_balance_list_json(std::span<const ProviderBalance> list) {
  return util::record_list_json(list, kProviderBalanceFields);
}

std::string string_list_json(std::span<const std::string> list) {
  return list_json(list, [](JsonWriter& w, const std::string& s) { w.value(s); });
}

}  // namespace pennorak::ipc
