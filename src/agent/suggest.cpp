/*
 * Asks a DeepSeek model for short suggested questions and returns a cleaned list.
 * generate_suggestions builds one of two prompts: starter questions from the project's files and
 * excerpts, or follow-ups from the recent conversation and tool names. The reply then passes
 * through parse_suggestions, which copes with several shapes of answer, and keep_suggestions,
 * which trims and limits the list. A missing key, a store error or an unknown kind is reported as
 * an error text, while a missing provider or a failed model call gives an empty list.
 */
#include "agent/suggest.h"

#include <algorithm>
#include <cctype>

#include "agent/session_rows.h"
#include "agent/title_gen.h"
#include "core/file_read.h"
#include "core/model_catalog.h"
#include "core/project_files.h"
#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/sessions.h"
#include "core/store/tool_calls.h"
#include "core/store_access.h"
#include "util/json_read.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;

constexpr std::size_t kStarterCount = 4;
constexpr std::size_t kFollowupCount = 3;
// Stated to the model in both prompts and enforced again by keep_suggestions, since a model may
// overrun it.
constexpr std::size_t kSuggestionMaxChars = 80;
constexpr std::size_t kListingEntries = 50;
constexpr std::size_t kDocumentsExcerpted = 3;
constexpr std::size_t kExcerptMaxChars = 2000;
constexpr std::size_t kConversationMessages = 6;
constexpr std::size_t kMessageMaxChars = 1000;
constexpr std::uint32_t kSuggestionOutputBudget = 512;

constexpr std::string_view kJsonExample = R"({"suggestions":["问题1","问题2"]})";
constexpr std::string_view kSuggestionSystemPrompt =
    R"(你是办公文档助手的推荐问生成器。必须输出合法 json。JSON 格式示例：{"suggestions":["分析 @报告.docx 的结构", "汇总 @数据.xlsx 的关键指标"]}。不要输出除 JSON 对象以外的任何文字。)";
constexpr std::string_view kNoDeepseekKey = "suggestions disabled: DeepSeek API key not configured";

// Gives the path as the prompt shows it: without the root and with forward slashes. A path that
// does not start with the root is kept whole.
std::string relative_name(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::string full = path.string();
  std::string prefix = root.string();
  std::string rel = full;
  if (!prefix.empty() && full.starts_with(prefix)) {
    rel = full.substr(prefix.size());
    while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Strict reading: a single element that is not a string rejects the array. extract_suggestion_list
// is the lenient counterpart that skips such elements.
std::optional<std::vector<std::string>> array_of_texts(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Steps 2 and 3 of the reading: a bare array of texts, else any value
// that holds a list.
std::optional<std::vector<std::string>> read_candidate(std::string_view text) {
  auto value = util::parse_json(text);
  if (!value) return std::nullopt;
  // An array such as ["a", 1] fails here but still gives "a" through the lenient reading below. An
  // empty array counts as a list, so it ends the search.
  if (auto texts = array_of_texts(*value)) return texts;
  return extract_suggestion_list(*value);
}

// The first '[' and its matching ']', with brackets inside strings passed
// over; none without a '[' or a closing ']'.
std::optional<std::string_view> first_bracketed(std::string_view t) {
  std::size_t open = t.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      // The scan starts on the opening bracket, so depth is 1 while inside the outer array. For x
      // ["a]b", [1]] y the quoted bracket is passed over, the inner array returns depth to 1, and
      // the next bracket closes the result.
      if (depth <= 1) return t.substr(open, i - open + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> keep_suggestions(const std::vector<std::string>& parsed, std::size_t wanted) {
  std::vector<std::string> out;
  for (const auto& s : parsed) {
    // Counts only what was kept, so blank suggestions do not use up places: with three wanted,
    // "a", "", "b", "c" still gives three.
    if (out.size() >= wanted) break;
    std::string kept = util::truncate_chars(util::trim_ws(s), kSuggestionMaxChars);
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_plain_document(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The cast matters because tolower is undefined for a negative char, which bytes of non-ASCII
  // names can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".csv" && ext != ".txt" && ext != ".md") return std::unexpected("no converter for " + ext);
  // Without blocking and only a regular file of bounded size.
  auto read = core::read_whole_file(path);
  if (!read) return std::unexpected("cannot read " + path.string() + ": " + read.error());
  return util::to_utf8_lossy(*read);
}

std::string build_project_suggestion_prompt(const std::filesystem::path& root, const DocumentReader& read_document) {
  auto index = core::walk_project_files(root);
  std::string files;
  for (std::size_t i = 0; i < index.entries.size() && i < kListingEntries; ++i) {
    if (i) files += '\n';
    files += index.entries[i].path;
  }
  std::string excerpts;
  for (const auto& doc : core::list_project_documents(root, kDocumentsExcerpted)) {
    // The configured reader is used if there is one, otherwise the plain text reader. A document
    // that fails to read is skipped, so the prompt can go out with few excerpts or none.
    auto text = read_document ? read_document(doc) : read_plain_document(doc);
    if (!text) continue;
    excerpts += "\n\n### " + relative_name(doc, root) + "\n" + util::truncate_chars(*text, kExcerptMaxChars);
  }
  return "基于以下项目文件清单与文档内容摘要，生成 " + std::to_string(kStarterCount) +
         " 条用户最可能提出的、围绕 Word/Excel/PPT/PDF 文档分析或生成的具体问题。\n要求：每条须可直接执行、尽量提及具体文件名；每条不超过 " +
         std::to_string(kSuggestionMaxChars) + " 个字符（含标点与空格），超出须压缩表述；必须输出 json 对象，格式为 " +
         std::string(kJsonExample) + "。\n\n文件清单（最多 " + std::to_string(kListingEntries) + " 条）：\n" + files +
         "\n\n文档摘要：" + excerpts;
}

std::expected<std::string, std::string> build_followup_suggestion_prompt(core::Db& db, const std::string& session_id) {
  PNK_TRY(StoredHistory history, read_active_history(db, session_id));
  // Collects from the newest message backwards until six user or assistant messages are found;
  // other roles do not count towards the six. The pointers refer into history.messages, which must
  // stay unchanged until the conversation text is built.
  std::vector<const core::Message*> recent;
  for (auto it = history.messages.rbegin(); it != history.messages.rend() && recent.size() < kConversationMessages;
       ++it)
    if (it->role == "user" || it->role == "assistant") recent.push_back(&*it);
  std::string conversation;
  // Walks the newest-first selection in reverse, so the prompt reads oldest to newest. Messages
  // without content show only their role.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    conversation += "\n[" + (*it)->role + "] " + util::truncate_chars((*it)->content.value_or(""), kMessageMaxChars);

  std::vector<std::string> names;
  // Takes the names of all tool calls read for the session, not just those of the six messages,
  // and keeps repeats.
  for (const auto& c : history.tool_calls) names.push_back(c.name);

  return "基于以下对话与工具调用足迹，生成 " + std::to_string(kFollowupCount) +
         " 条用户最可能继续追问的「下一步」问题。\n要求：与当前上下文相关、可直接执行；每条不超过 " +
         std::to_string(kSuggestionMaxChars) + " 个字符（含标点与空格），超出须压缩表述；必须输出 json 对象，格式为 " +
         std::string(kJsonExample) + "。\n\n对话：" + conversation + "\n\n工具：" + quoted_list(names);
}

std::optional<std::vector<std::string>> extract_suggestion_list(const json& value) {
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  // The first of these keys that holds an array wins, even if that array is empty:
  // {"suggestions":[],"items":["a"]} gives an empty list. Inside such an array an object with a
  // string "text" counts as well, while a bare top-level array yields only its strings.
  for (const char* key : {"suggestions", "questions", "items"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) continue;
    std::vector<std::string> out;
    for (const auto& v : *it) {
      if (v.is_string()) {
        out.push_back(v.get<std::string>());
      } else if (v.is_object()) {
        auto text = v.find("text");
        if (text != v.end() && text->is_string()) out.push_back(text->get<std::string>());
      }
    }
    return out;
  }
  return std::nullopt;
}

// Tries the whole reply as JSON, then the first fenced block, then the first bracketed array. A
// reading that parses to a list ends the search, even an empty one. An object wrapped in prose,
// such as Sure: {"suggestions":["a"]}, fails the first step and is rescued by the last, which
// finds ["a"].
std::vector<std::string> parse_suggestions(std::string_view reply) {
  std::string_view t = util::trim_ws(reply);
  if (auto list = read_candidate(t)) return *list;

  constexpr std::string_view kFence = "```";
  if (std::size_t open = t.find(kFence); open != std::string_view::npos) {
    std::string_view rest = t.substr(open + kFence.size());
    // Drops a language tag of any case after the fence. Without this the tag would make the block
    // invalid JSON.
    if (rest.size() >= 4 && util::to_lower_full(rest.substr(0, 4)) == "json") rest.remove_prefix(4);
    if (std::size_t close = rest.find(kFence); close != std::string_view::npos) {
      if (auto list = read_candidate(util::trim_ws(rest.substr(0, close)))) return *list;
    }
  }

  if (auto bracketed = first_bracketed(t)) {
    auto value = util::parse_json(*bracketed);
    // The strict reading applies here, because a bracket found in free text may not belong to a
    // suggestion list at all.
    if (value)
      if (auto texts = array_of_texts(*value)) return *texts;
    return {};
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> generate_suggestions(const std::shared_ptr<core::AppState>& state,
                                                                          const EngineSettings& settings,
                                                                          const std::string& session_id,
                                                                          const std::string& kind) {
  // The key is checked first, so without one neither the store nor the project files are read.
  PNK_TRY(auto key, core::as_text(core::get_api_key(state->secrets, "deepseek")));
  if (!key) return std::unexpected(std::string(kNoDeepseekKey));

  std::size_t wanted = 0;
  std::string prompt;
  std::optional<std::filesystem::path> starter_root;
  PNK_TRY_VOID(core::with_store(*state, [&](core::Db& db) -> TextResult<void> {
    PNK_TRY(auto rows, read_session_and_project(db, session_id));
    if (kind == "starter") {
      wanted = kStarterCount;
      // The walk and the document reads happen after the store is free.
      starter_root = rows.project.root_path;
    } else if (kind == "followup") {
      wanted = kFollowupCount;
      // This prompt is built inside the store call because it reads the history through db. It
      // assigns the outer variable, which is used after the store call returns.
      PNK_TRY(prompt, build_followup_suggestion_prompt(db, session_id));
    } else {
      return std::unexpected("unknown suggestion kind: " + kind);
    }
    return {};
  }));
  // starter_root is set only for the starter kind, so a follow-up prompt is not overwritten.
  if (starter_root) prompt = build_project_suggestion_prompt(*starter_root, settings.read_document_markdown);

  ChatRequest request;
  request.session_id = session_id;
  request.turn_id = "suggest-" + kind;
  ChatMessage system;
  system.role = "system";
  system.content = std::string(kSuggestionSystemPrompt);
  ChatMessage user;
  user.role = "user";
  user.content = std::move(prompt);
  request.messages = {std::move(system), std::move(user)};
  request.max_output_tokens = kSuggestionOutputBudget;
  // Asks the service for a JSON object, matching the system prompt and the example both user
  // prompts carry.
  request.response_format = json{{"type", "json_object"}};
  request.thinking_enabled = false;
  request.thinking_effort = core::ThinkingEffort::High;
  request.model = core::ModelId::DeepseekFlash;

  auto provider = settings.provider(core::ModelId::DeepseekFlash);
  if (!provider) return std::vector<std::string>{};
  auto reply = stream_chat_within(*provider, std::move(request), std::move(*key), settings.suggestion_timeout);
  // Both layers of the result must hold a value before the content is read. Suggestions are an
  // extra, so a call that brings no reply ends in an empty list and not in an error.
  if (!reply || !*reply) return std::vector<std::string>{};
  return keep_suggestions(parse_suggestions((*reply)->content), wanted);
}

}  // namespace pennorak::agent
