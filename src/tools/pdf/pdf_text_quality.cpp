/*
 * Turns raw page texts into clean text and judges from simple counts whether that text can be
 * relied on. The cleaning functions share append_clean_page, which splits a page into lines and
 * hands each non-blank one to append_squeezed_line. The scores and flags work on trimmed text,
 * which count_text walks one character at a time through decode_at. page_quality_stats joins
 * cleaning and scoring, and yields the figures pick_judge_sample_page chooses from. No state is
 * kept between calls.
 */
#include "tools/pdf/pdf_text_quality.h"

#include <algorithm>
#include <array>

#include "util/unicode.h"

namespace pennorak::tools {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One character at `i`; a byte that starts no valid sequence counts as one
// character on its own.
Decoded decode_at(std::string_view s, std::size_t i) {
  // The lead byte gives the length and its low bits start the value: E2 88 91 has length 3 and
  // builds 0x2, 0x88, then 0x2211. A stray continuation byte, a sequence cut off by the end or a
  // wrong following byte gives U+FFFD with length 1, so a caller that steps by len still moves on
  // and tries again at the next byte.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The start of the character that ends at `end` (end > 0).
std::size_t last_char_start(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, then decodes forward to check that the
  // character found ends exactly at `end`. If it does not, the last byte stands as a character of
  // its own, as it does in decode_at.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  if (decode_at(s, i).len != end - i) return end - 1;
  return i;
}

bool is_bad_glyph(char32_t c) { return c == 0xFFFD || c == 0x25A1; }

constexpr std::array<char32_t, 11> kMathChars{0x00B1, 0x03B1, 0x03B2, 0x03B8, 0x03C0, 0x2211,
                                              0x221A, 0x221E, 0x222B, 0x2264, 0x2265};
bool is_math_char(char32_t c) { return std::find(kMathChars.begin(), kMathChars.end(), c) != kMathChars.end(); }

std::size_t count_cid_marks(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = s.find("(cid:"); pos != std::string_view::npos; pos = s.find("(cid:", pos + 5)) ++n;
  return n;
}

struct Counts {
  std::size_t chars = 0;
  std::size_t bad = 0;
  std::size_t math = 0;
  std::size_t words = 0;
  std::size_t short_words = 0;
};

// A word is a run of characters between white space, so a Chinese sentence without spaces is one
// long word. "a of the" gives three words, two of them short.
Counts count_text(std::string_view s) {
  Counts c;
  std::size_t word_len = 0;
  auto end_word = [&] {
    if (word_len == 0) return;
    ++c.words;
    if (word_len < 3) ++c.short_words;
    word_len = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    i += d.len;
    ++c.chars;
    if (is_bad_glyph(d.cp)) ++c.bad;
    if (is_math_char(d.cp)) ++c.math;
    if (util::is_unicode_ws(d.cp))
      end_word();
    else
      ++word_len;
  }
  // Text that does not end in white space leaves its last word open; this counts it.
  end_word();
  return c;
}

bool is_ascii_ws(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Appends a trimmed, non-blank line with each inner run of white space as
// one space. Runs of other ASCII bytes go over in one piece.
void append_squeezed_line(std::string& out, std::string_view line) {
  // A space is owed here and written only before the next visible character, so a run of any
  // length gives one space and a run at the end would give none.
  bool in_space = false;
  std::size_t i = 0;
  while (i < line.size()) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80 && !is_ascii_ws(b)) {
      std::size_t run = i + 1;
      while (run < line.size()) {
        auto c = static_cast<unsigned char>(line[run]);
        if (c >= 0x80 || is_ascii_ws(c)) break;
        ++run;
      }
      if (in_space) out.push_back(' ');
      in_space = false;
      out.append(line.data() + i, run - i);
      i = run;
      continue;
    }
    Decoded d = b < 0x80 ? Decoded{b, 1} : decode_at(line, i);
    if (util::is_unicode_ws(d.cp)) {
      in_space = true;
    } else {
      if (in_space) out.push_back(' ');
      in_space = false;
      out.append(line.substr(i, d.len));
    }
    i += d.len;
  }
}

// Appends the cleaned text of one page, line by line, with no copy of the
// page on the way.
void append_clean_page(std::string& out, std::string_view raw) {
  std::string without_cr;
  bool have_line = false;
  // A blank line is only remembered, and written once another line follows. So "a\n\n\nb" becomes
  // "a\n\nb", and blank lines at the end of the page leave no trace.
  bool blank_pending = false;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t nl = raw.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? raw.size() : nl;
    std::string_view line = raw.substr(start, end - start);
    start = end + 1;
    if (line.find('\r') != std::string_view::npos) {
      without_cr.clear();
      for (char ch : line)
        if (ch != '\r') without_cr.push_back(ch);
      // The view now points into without_cr, which stays unchanged until a later line clears it;
      // by then this line has been appended.
      line = without_cr;
    }
    line = util::trim_ws(line);
    if (line.empty()) {
      blank_pending = have_line;  // leading blank lines go
      continue;
    }
    if (have_line) out.append(blank_pending ? "\n\n" : "\n");
    append_squeezed_line(out, line);
    have_line = true;
    blank_pending = false;
  }
}

}  // namespace

std::string clean_page_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_clean_page(out, raw);
  return out;
}

std::vector<std::string> clean_pages(const std::vector<PageText>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) {
    std::string cleaned = clean_page_text(p.text);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::vector<std::uint32_t> pages_without_text(const std::vector<PageText>& pages) {
  std::vector<std::uint32_t> out;
  for (const auto& p : pages) {
    std::string cleaned;
    append_clean_page(cleaned, p.text);
    if (cleaned.empty()) out.push_back(p.page);
  }
  return out;
}

std::string clean_and_join_pages(const std::vector<PageText>& pages) {
  std::size_t size = 0;
  // Cleaning does not lengthen a page, so its raw size plus two bytes for the separator is room
  // enough.
  for (const auto& p : pages) size += p.text.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& p : pages) {
    // The separator goes in before it is known whether the page has any text, and is cut off again
    // if not. For "a", a blank page and "b", the size goes 1, 3, back to 1, and the result is
    // "a\n\nb".
    std::size_t mark = out.size();
    if (mark) out += "\n\n";
    std::size_t body = out.size();
    append_clean_page(out, p.text);
    if (out.size() == body) out.resize(mark);  // an empty page adds nothing
  }
  return out;
}

float suspicion_score(std::string_view cleaned) {
  std::string_view t = util::trim_ws(cleaned);
  // A blank page scores 0, the same as a clean one; pages_without_text is what finds such pages.
  if (t.empty()) return 0.0f;
  Counts c = count_text(t);
  auto chars = static_cast<float>(std::max<std::size_t>(c.chars, 1));
  float cid = static_cast<float>(count_cid_marks(t));
  // The caps are reached at low densities: one cid mark in 400 characters, one bad glyph in 250,
  // seven math characters in 1000. Two cid marks in 1000 characters add 0.4. Short words add at
  // most 0.25, when each word is short. The capped terms can sum to 1.5, hence the clamp below.
  float score = std::min(cid / chars * 200.0f, 0.5f) + std::min(static_cast<float>(c.bad) / chars * 100.0f, 0.4f) +
                std::min(static_cast<float>(c.math) / chars * 50.0f, 0.35f) +
                (c.words > 0 ? static_cast<float>(c.short_words) / static_cast<float>(c.words) * 0.25f : 0.0f);
  return std::clamp(score, 0.0f, 1.0f);
}

std::vector<PageQuality> page_quality_stats(const std::vector<PageText>& pages) {
  std::vector<PageQuality> out;
  out.reserve(pages.size());
  for (const auto& p : pages) {
    std::string cleaned = clean_page_text(p.text);
    out.push_back({p.page, static_cast<std::uint32_t>(util::char_count(cleaned)), suspicion_score(cleaned)});
  }
  return out;
}

std::optional<std::string> hard_rule_flag(std::string_view text, std::uint32_t page_count) {
  std::string_view t = util::trim_ws(text);
  if (t.empty()) return std::nullopt;
  // The order decides which reason is given: a short text with many bad glyphs is reported for the
  // glyphs, not for its length.
  if (count_cid_marks(t) > 2) return "cid_glyphs";
  Counts c = count_text(t);
  // Whole percent, rounded down: 1 bad in 20 characters is 5 and flags the text, 4 in 81 is 4 and
  // does not.
  if (c.chars > 0 && c.bad * 100 / c.chars >= 5) return "replacement_chars";
  // A page_count of 0 switches this rule off.
  if (c.chars < 50 && page_count != 0) return "suspiciously_short";
  return std::nullopt;
}

std::optional<SamplePick> pick_judge_sample_page(const std::vector<PageQuality>& pages) {
  if (pages.empty()) return std::nullopt;
  if (pages.size() == 1) return SamplePick{"single_page", pages[0].page};

  const PageQuality* worst = nullptr;
  for (const auto& p : pages) {
    // Pages below 0.35 are no candidates, so a document of mildly odd pages goes on to the choice
    // by length below. Equal scores go to the lower page number.
    if (p.suspicion < 0.35f) continue;
    if (!worst || p.suspicion > worst->suspicion || (p.suspicion == worst->suspicion && p.page < worst->page))
      worst = &p;
  }
  if (worst) return SamplePick{"max_suspicion", worst->page};

  const PageQuality& first = pages.front();
  if (first.chars >= 80) return SamplePick{"default_first", first.page};
  // For an even count this is the later of the two middle pages: index 1 of 2, index 2 of 4.
  const PageQuality& middle = pages[pages.size() / 2];
  if (middle.chars >= 80) return SamplePick{"sparse_first_page_middle", middle.page};
  const PageQuality* most = &pages.front();
  for (const auto& p : pages)
    if (p.chars >= most->chars) most = &p;  // the last among equals
  if (most->chars > first.chars) return SamplePick{"sparse_first_page_max_chars", most->page};
  return SamplePick{"default_first", first.page};
}

JudgeVerdict parse_judge_verdict(std::string_view reply) {
  static constexpr std::array<char32_t, 7> kTrailing{U'.', U'!', U'?', U'，', U'。', U'；', U';'};
  bool accepted = false;
  bool demanded = false;
  std::size_t start = 0;
  while (start <= reply.size()) {
    std::size_t nl = reply.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? reply.size() : nl;
    std::string_view line = util::trim_ws(reply.substr(start, end - start));
    while (!line.empty()) {
      // Trailing marks are taken off a whole character at a time, since the full-width ones are
      // three bytes long. "text_ok。" thus still matches after the upper-casing below.
      std::size_t at = last_char_start(line, line.size());
      char32_t cp = decode_at(line, at).cp;
      if (std::find(kTrailing.begin(), kTrailing.end(), cp) == kTrailing.end()) break;
      line = line.substr(0, at);
    }
    if (!line.empty()) {
      std::string upper(line);
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (upper == "TEXT_OK" || upper == "TEXT SUFFICIENT") accepted = true;
      if (upper == "NEED_VISION") demanded = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A demand for vision wins wherever it stands in the reply, and an empty or chatty reply without
  // the exact word also ends in NeedVision.
  return accepted && !demanded ? JudgeVerdict::TextOk : JudgeVerdict::NeedVision;
}

}  // namespace pennorak::tools
