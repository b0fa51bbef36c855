/*
 * Turns stored messages and tool call rows into the message list of a chat request.
 * build_request_messages converts the history first, puts a system message in front if the history
 * has none, then appends the user's new text and images unless the last message already carries
 * both. That comparison needs the stored attachments converted to data URLs, so the conversion has
 * to come first. A stored image that cannot be loaded is dropped, while a new one that cannot be
 * loaded fails the build.
 */
#include "agent/request_history.h"

#include <fstream>
#include <system_error>
#include <unordered_map>

#include "core/attachments.h"
#include "core/scratch.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPromptIntro =
    "You are pennorak, an office document assistant.\n用户消息中 `@路径` 指代项目内文件，可直接用 fs / office 工具读取。";
constexpr std::string_view kWebSearchNotice =
    "\nWeb 搜索已启用：需要项目外实时信息时用 web_search(query)；已知 URL 需读正文时用 web_extract(urls)。\n";
constexpr std::string_view kRules =
    "需求不明确时（新建或编辑文档均适用），MUST 先 skill_read clarify 按流程澄清；澄清问题 MUST 通过 clarify_ask 工具逐问提出，每轮 assistant 仅一次 clarify_ask 调用，禁止同轮并行多个，禁止以纯文本罗列问题；若 system 含 ## 项目配置（AGENTS.md），须 skill_read clarify 并沿用其中规范、勿重复问已规定项。生成 .docx/.pptx/.xlsx 交付物前，MUST 先 skill_read 对应 skill 获取规范；生成静态 HTML 报告前，MUST 先 skill_read html-report；Markdown 网页交付（slide/report/resume）前，MUST 先 skill_read markdown，再 markdown_list_templates / markdown_read_template / markdown_to_html；html_to_pdf 可单独使用，不要求先生成报告；Typst PDF（新建或大改 .typ）：guide → list → 场景模板 → 写 .typ → typst_to_pdf（完整步骤见 clarify skill 与 typst 工具说明）。不得跳过 guide 或凭记忆臆造 Typst 语法。公式密集文档优先 typst_to_pdf；图文 HTML 报告可用 html_to_pdf。插入网络图片：先用 image_download(urls, dir) 把图片下载到项目目录，再在 skill_run / typst / html 中按返回的本地相对路径引用（skill_run 运行时无法联网取图）。澄清确认后按创作简报中的「交付格式」分支执行（见 clarify skill）。读取 PDF 内容：默认 pdf_read({\"path\":\"...\"})（所有模型；vision 模型内部 Judge，纯文本书快速返回文本）；仅当明确只要 PDFium 纯文本、跳过 Judge 时用 office_read_to_markdown。pdf_read 仅 path/pages/dpi。调用 skill_run 前 MUST 先 skill_read runtime 获取 API 规范；不得凭记忆直接编写 skill_run 代码。多会话并行时：ooxml_unpack 省略 out_dir，必须使用工具返回的 out_dir（.cache/ooxml/ 下短 hash 路径）；skill_run 的 script_path 按 session 隔离（同会话跨 turn 路径不变），失败或修复时用工具返回路径；勿自造共享 unpacked/ 或手写 .cache/ 临时路径。";
constexpr std::string_view kSkillsHeading = "可用 Document Skills（处理复杂文档前先 skill_read 获取全文）：\n";
constexpr std::string_view kAgentsMdHeading = "## 项目配置（AGENTS.md）\n";
constexpr std::string_view kInitBlock =
    "\n用户通过 /init 初始化或更新项目 AGENTS.md。MUST 先 skill_read profile；fs_read AGENTS.md（不存在时 exists:false，非错误）；读项目文件；结合当前会话历史澄清需求；clarify_ask 每轮 assistant 仅调用一次（逐问，禁止同轮并行多个）；含 confirm_agents_md 确认后 fs_write AGENTS.md；结束后用简短文字摘要变更。禁止继续上一文档任务；禁止非 init 流程写 AGENTS.md。\n";

// Closes the bold skill name that build_system_text opens with "- **", so the two have to change
// together.
constexpr std::string_view kSkillLineSeparator = "**: ";

// Reads an attachments_json text; anything unreadable is no attachments.
std::vector<AttachmentRef> read_attachment_list(std::string_view text) {
  if (util::trim_ws(text).empty()) return {};
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  const json& v = *parsed;
  std::vector<AttachmentRef> out;
  for (const auto& e : v) {
    if (!e.is_object()) return {};
    auto path = e.find("path");
    auto mime = e.find("mime");
    // One malformed entry discards the whole list, including the entries already read. Both path
    // and mime must be present as strings.
    if (path == e.end() || mime == e.end() || !path->is_string() || !mime->is_string()) return {};
    out.push_back({path->get<std::string>(), mime->get<std::string>()});
  }
  return out;
}

// Compares the image texts themselves and not the pointers, because the two lists are built
// separately and do not share storage. Order counts, and a null entry equals an empty text.
bool same_images(const std::vector<SharedText>& a, const std::vector<SharedText>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string_view x = a[i] ? std::string_view(*a[i]) : std::string_view{};
    std::string_view y = b[i] ? std::string_view(*b[i]) : std::string_view{};
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Builds the prompt front to back, with the optional parts left out together with their headings.
// The web search notice brings a line break at each end, so the one added after it leaves a blank
// line before the rules. A skill "docx" described as "Word files" becomes the line "- **docx**:
// Word files".
std::string build_system_text(const SystemPromptInputs& inputs, bool web_search_enabled, bool has_project_root,
                              bool init_mode) {
  std::string text(kPromptIntro);
  if (web_search_enabled) text += kWebSearchNotice;
  text += "\n";
  text += kRules;
  text += "\n";
  text += kSkillsHeading;
  for (const auto& skill : inputs.skills) {
    text += "- **";
    text += skill.name;
    text += kSkillLineSeparator;
    text += skill.description;
    text += "\n";
  }
  if (has_project_root && inputs.agents_md_section) {
    text += "\n";
    text += kAgentsMdHeading;
    text += *inputs.agents_md_section;
  }
  if (init_mode) text += kInitBlock;
  return text;
}

std::vector<ChatMessage> history_to_chat_messages(const std::vector<core::Message>& history,
                                                  const std::vector<core::ToolCallRecord>& tool_call_rows,
                                                  const std::optional<fs::path>& project_root) {
  // Groups the calls by owning message up front, so each history row needs one lookup instead of a
  // scan of all calls. Within a message the calls keep the order of tool_call_rows.
  std::unordered_map<std::string, std::vector<ToolCall>> calls_by_message;
  for (const auto& row : tool_call_rows)
    calls_by_message[row.message_id].push_back(ToolCall{row.id, "function", row.name, row.args_json});

  std::vector<ChatMessage> out;
  out.reserve(history.size());
  for (const auto& m : history) {
    ChatMessage msg;
    msg.role = m.role;
    msg.content = m.content;
    msg.reasoning_content = m.reasoning_content;
    msg.tool_call_id = m.tool_call_id;
    msg.provider_state = m.provider_state_json;
    // Calls are attached to assistant messages only; rows that point at a message of another role
    // are ignored.
    if (m.role == "assistant") {
      if (auto it = calls_by_message.find(m.id); it != calls_by_message.end()) msg.tool_calls = it->second;
    }
    if (m.role == "user" && project_root && m.attachments_json) {
      for (const auto& a : read_attachment_list(*m.attachments_json)) {
        if (!core::is_attachment_path(a.path)) continue;
        // A stored image that no longer loads is left out and the message keeps its text, so one
        // lost file does not block later calls in the session.
        if (auto url = core::attachment_data_url(*project_root, a.path, a.mime)) msg.images.push_back(make_shared_text(std::move(*url)));
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

TextResult<std::vector<ChatMessage>> build_request_messages(const std::vector<core::Message>& history,
                                                            const std::vector<core::ToolCallRecord>& tool_call_rows,
                                                            const std::optional<std::string>& new_text,
                                                            const std::vector<AttachmentRef>& new_attachments,
                                                            bool web_search_enabled,
                                                            const std::optional<fs::path>& project_root,
                                                            bool init_mode, const SystemPromptInputs& prompt_inputs) {
  std::vector<ChatMessage> messages = history_to_chat_messages(history, tool_call_rows, project_root);
  // A system message anywhere in the history suppresses the built one, and then the prompt inputs,
  // the web search flag and init_mode have no effect.
  bool has_system = false;
  for (const auto& m : messages) has_system = has_system || m.role == "system";
  if (!has_system) {
    ChatMessage system;
    system.role = "system";
    system.content = build_system_text(prompt_inputs, web_search_enabled, project_root.has_value(), init_mode);
    messages.insert(messages.begin(), std::move(system));
  }
  // Without new text the history is the whole request, and new_attachments are not looked at.
  if (!new_text) return messages;

  std::vector<SharedText> images;
  if (!new_attachments.empty()) {
    if (!project_root) return std::unexpected("attachments require project sandbox");
    for (const auto& a : new_attachments) {
      // Unlike stored images, a new one that fails to load ends the build with its error, so the
      // user's message is not sent without it.
      PNK_TRY(std::string url, core::attachment_data_url(*project_root, a.path, a.mime));
      images.push_back(make_shared_text(std::move(url)));
    }
  }
  if (!messages.empty()) {
    const ChatMessage& last = messages.back();
    // The new message may already be stored as the last history row, and appending it again would
    // send it twice. If the history ends with user text "Summarise" and no images, a new
    // "Summarise" without images adds nothing, but the same text with an image is appended. Only
    // the last message is checked, so repeating an older question still works.
    if (last.role == "user" && last.content && *last.content == *new_text && same_images(last.images, images))
      return messages;
  }
  ChatMessage user;
  user.role = "user";
  user.content = *new_text;
  user.images = std::move(images);
  messages.push_back(std::move(user));
  return messages;
}

}  // namespace pennorak::agent
