/*
 * Names a session from its early messages. update_session_title acts on the user message's
 * ordinal: the first gives a title cleaned from the message text and stored directly, the second
 * hands over to the background title task. The cleaning helpers work on one line, taking off
 * leading marks before inline ones.
 */
#include "agent/session_title.h"

#include <algorithm>

#include "agent/title_gen.h"
#include "core/store/sessions.h"
#include "core/store_access.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

void remove_all(std::string& s, std::string_view what) {
  // Searching resumes at the erased position, so marks that directly follow one another are all
  // found.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// Unwraps [text](target) links, each pass from the start; stops at the
// first '[' that has no "](" and ')' after it.
void unwrap_links(std::string& s) {
  for (;;) {
    std::size_t open = s.find('[');
    if (open == std::string::npos) return;
    std::size_t mid = s.find("](", open);
    if (mid == std::string::npos) return;
    std::size_t close = s.find(')', mid);
    if (close == std::string::npos) return;
    // Each pass drops at least the brackets and parentheses of one link, so the loop ends.
    s = s.substr(0, open) + s.substr(open + 1, mid - open - 1) + s.substr(close + 1);
  }
}

std::string_view first_meaningful_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim_ws(line);
    if (!line.empty()) return line;
    // Steps past the line break; after the last line this exceeds the text size and ends the loop.
    start = end + 1;
  }
  return {};
}

bool is_leading_mark(std::string_view s) {
  return s.starts_with('-') || s.starts_with('*') || s.starts_with('>') || s.starts_with("\u2022");
}

}  // namespace

bool is_default_session_title(std::string_view title) {
  return title == kDefaultSessionTitle || title.starts_with("会话 ");
}

// "## - **Plan** for [Q3](q3.md)" loses the hashes, then the dash, then the asterisks, and the
// link shrinks to its text, giving "Plan for Q3".
std::string clean_session_title(std::string_view text) {
  std::string_view line = first_meaningful_line(text);
  for (;;) {
    line = util::trim_ws(line);
    if (line.empty()) return {};
    if (line.front() != '#') break;
    // A line of hashes only has no other character, so the minimum turns npos into the full length
    // and the line becomes empty.
    line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
  }
  while (is_leading_mark(line)) line.remove_prefix(line.starts_with("\u2022") ? 3 : 1);
  std::string s(util::trim_ws(line));
  // Double marks go before the single asterisk, and emphasis goes before links are unwrapped.
  for (std::string_view mark : {"**", "__", "~~", "`", "*"}) remove_all(s, mark);
  unwrap_links(s);
  return std::string(util::trim_ws(s));
}

std::string limit_session_title(std::string_view text) {
  std::string_view t = util::trim_ws(text);
  if (t.empty()) return std::string(kDefaultSessionTitle);
  return util::truncate_chars(t, kSessionTitleMaxChars);
}

std::expected<void, std::string> update_session_title(core::AppHandle* app,
                                                      const std::shared_ptr<core::AppState>& state,
                                                      const EngineSettings& settings, util::TaskRunner* runner,
                                                      const std::string& session_id, std::uint64_t user_ordinal,
                                                      const std::string& user_text) {
  if (user_ordinal > 2) return {};
  PNK_TRY(core::Session session, core::with_store(*state, [&](core::Db& db) -> TextResult<core::Session> {
    PNK_TRY(auto found, core::as_text(core::get_session(db, session_id)));
    return core::found_or(std::move(found), core::kSessionNotFoundText);
  }));
  if (user_ordinal == 1) {
    // Only a title that still looks like a default one is replaced, so running this again for the
    // first message leaves an earlier result alone.
    if (session.title_user_edited || !is_default_session_title(session.title)) return {};
    std::string candidate = clean_session_title(user_text);
    // A message made only of marks, such as "***", leaves the current title in place.
    if (util::trim_ws(candidate).empty()) return {};
    std::string title = limit_session_title(candidate);
    return core::with_store(*state, [&](core::Db& db) -> TextResult<void> {
      PNK_TRY_VOID(core::as_text(core::set_session_title(db, session_id, title)));
      return {};
    });
  }
  if (user_ordinal == 2 && !session.autotitle_llm_done && !session.title_user_edited)
    start_title_task(app, state, settings, runner, session_id);
  return {};
}

}  // namespace pennorak::agent
