#include "tools/pdf/pdf_text_budget.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/file_read.h"
#include "tools/pdf/pdf_ops/document.h"

namespace pennorak::tools {

// A page as the engine finds it: its object and the resources it inherits
// along the path it was found by.
struct WalkedPage {
  QPDFObjectHandle object;
  QPDFObjectHandle resources;
};

struct PageTextMeter::State {
  std::string bytes;  // the file, when small enough to hold
  std::shared_ptr<QPDF> qpdf;
  std::vector<WalkedPage> pages;
  // Text units each font's code may stand for, by font object: fonts are
  // shared by many pages.
  std::map<QPDFObjGen, std::uint64_t> font_units;
};

namespace {

// Forms drawn within forms deeper than this fail the page rather than go
// uncounted; real documents nest a handful.
constexpr int kMaxFormDepth = 64;
// Names are compared on their first bytes, as long names are nowhere used.
constexpr std::size_t kMaxName = 4096;
constexpr std::uint64_t kStreamOverhead = 1024;
constexpr std::uint64_t kHeldFileLimit = 32ull << 20;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max() / 2;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return std::min(kSaturated, a + std::min(b, kSaturated)); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

enum class Over { None, Text, Content, Depth, Cancelled };

// Thrown out of a stream being piped to stop its decoding; the reason is in
// the measure.
struct Stop : std::exception {};

// One page's measure: the budget, what has been decoded so far, and why it stopped.
struct Measure {
  const TextBudget& budget;
  const util::CancelFlag& cancel;
  std::map<QPDFObjGen, std::uint64_t>& font_units;
  std::uint64_t decoded = 0;
  Over over = Over::None;
  [[noreturn]] void stop(Over why) {
    over = why;
    throw Stop{};
  }
};

// The forms and tiling patterns a content stream can draw by name, and the
// fonts it can show text in: indices into the scope's lists.
using FormNames = std::map<std::string, std::size_t, std::less<>>;

// A font is not known in a form that inherits it, nor after a state
// parameter dictionary may have set one.
constexpr int kUnknownFont = -1;
// No font at the start of a page: the engine shows nothing.
constexpr int kNoFont = -2;

// What a scan tells about the content it read.
struct ScanNames {
  const FormNames& forms;      // /XObject forms, by name
  const FormNames& patterns;   // tiling patterns, by name; same index space as forms
  const FormNames& fonts;      // by name
  const std::vector<std::uint64_t>& units;  // per font: text units one shown byte may become
  std::uint64_t unknown_units;  // what a byte shown in an unknown font may become
  int initial_font;
  // Per tiling pattern (0 for forms): the area of its cell in the default
  // space of this content, where areas painted are measured too.
  const std::vector<double>& cell_area;
  double clip_area;  // the most this content can paint: its page, box or cell
};

// The engine draws a tiling pattern cell by cell over the area painted,
// keeping some bytes for each, however small the cell: each cell costs the
// measure as many bytes of content.
constexpr double kCellCost = 32;

bool is_space(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A content stream lexer fed as the stream decodes: it holds no more than
// one token, adds the bytes of the strings that Tj, TJ, ' and " show, and
// counts each use of a form by Do.
class ContentScan final : public Pipeline {
 public:
  ContentScan(Measure& measure, const ScanNames& names, std::vector<std::uint64_t>& uses,
              std::vector<std::uint64_t>& font_bytes)
      : Pipeline("text measure", nullptr),
        measure_(measure),
        names_(names),
        uses_(uses),
        font_bytes_(font_bytes),
        font_(names.initial_font) {}

  // Bytes of content the painted cells of tiling patterns stand for.
  std::uint64_t cell_cost() const {
    return cells_ >= static_cast<double>(kSaturated) ? kSaturated : static_cast<std::uint64_t>(cells_);
  }

  std::uint64_t shown() const { return shown_; }
  // String bytes shown while no font the scan could name was set.
  std::uint64_t unknown_font_bytes() const { return unknown_bytes_; }

  void write(unsigned char const* data, size_t len) override {
    if (measure_.cancel && measure_.cancel->is_cancelled()) measure_.stop(Over::Cancelled);
    measure_.decoded += len;
    if (measure_.decoded > measure_.budget.content_bytes) measure_.stop(Over::Content);
    for (std::size_t i = 0; i < len;) {
      if (step(data[i])) ++i;
    }
  }

  // Streams of one page or form run on into each other.
  void finish() override {
    if (measure_.over == Over::None) step(' ');
  }

 private:
  enum class St { Space, Token, Comment, Literal, Escape, Octal, Lt, Hex, InlineData };

  // Takes one byte; false to be given the same byte again.
  bool step(unsigned char c) {
    switch (st_) {
      case St::Space:
      case St::Token:
        if (is_space(c) || is_delimiter(c)) {
          end_token();
          if (st_ == St::InlineData) return true;  // the byte after ID
          st_ = St::Space;
          if (c == '%') st_ = St::Comment;
          if (c == '(') {
            st_ = St::Literal;
            depth_ = 1;
            string_ = 0;
          }
          if (c == '<') st_ = St::Lt;
          if (c == '/') {
            token_ = "/";
            st_ = St::Token;
          }
          return true;
        }
        if (token_.size() < kMaxName) token_.push_back(static_cast<char>(c));
        st_ = St::Token;
        return true;
      case St::Comment:
        if (c == '\r' || c == '\n') st_ = St::Space;
        return true;
      case St::Literal:
        if (c == '\\') {
          st_ = St::Escape;
        } else if (c == ')' && --depth_ == 0) {
          pending_ = sat_add(pending_, string_);
          st_ = St::Space;
        } else {
          if (c == '(') ++depth_;
          ++string_;
        }
        return true;
      case St::Escape:
        if (c >= '0' && c <= '7') {
          octal_ = 1;
          st_ = St::Octal;
          return true;
        }
        if (c != '\r' && c != '\n') ++string_;  // an escaped line end is no byte
        st_ = St::Literal;
        return true;
      case St::Octal:
        if (c >= '0' && c <= '7' && octal_ < 3) {
          ++octal_;
          return true;
        }
        ++string_;
        st_ = St::Literal;
        return false;
      case St::Lt:
        if (c == '<') {
          st_ = St::Space;  // a dictionary opens
          return true;
        }
        st_ = St::Hex;
        digits_ = 0;
        return false;
      case St::Hex:
        if (c == '>') {
          pending_ = sat_add(pending_, (digits_ + 1) / 2);
          st_ = St::Space;
        } else if (hex_value(c) >= 0) {
          ++digits_;
        }
        return true;
      case St::InlineData:
        // An image's bytes run to "EI" between white space (or a delimiter
        // after it), as the engine finds its end.
        if (image_ == 3 && (is_space(c) || is_delimiter(c))) {
          st_ = St::Space;
          image_ = 0;
          return false;
        }
        if (is_space(c))
          image_ = 1;
        else if (image_ == 1 && c == 'E')
          image_ = 2;
        else if (image_ == 2 && c == 'I')
          image_ = 3;
        else
          image_ = 0;
        return true;
    }
    return true;
  }

  void end_token() {
    if (token_.empty()) return;
    std::string token = std::move(token_);
    token_.clear();
    const char first = token[0];
    if (first == '/') {
      name_ = decode_name(std::string_view(token).substr(1));
      have_name_ = true;
      if (name_ == "ActualText") actual_text_ = true;
      return;
    }
    if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {  // a number
      double value = 0;
      std::from_chars(token.data() + (first == '+'), token.data() + token.size(), value);
      if (!std::isfinite(value)) value = 0;
      numbers_[count_ % 6] = value;
      ++count_;
      return;
    }
    operate(token);
    pending_ = 0;
    have_name_ = false;
    actual_text_ = false;
    count_ = 0;
  }

  // The n-th of the last k numbers before the operator, or 0.
  double operand(std::size_t n, std::size_t k) const {
    if (count_ < k) return 0;
    return numbers_[(count_ - k + n) % 6];
  }

  // A point of the path being built, in the content's default space.
  void point(double x, double y) {
    const double dx = ctm_[0] * x + ctm_[2] * y + ctm_[4], dy = ctm_[1] * x + ctm_[3] * y + ctm_[5];
    if (!have_path_) {
      x0_ = x1_ = dx;
      y0_ = y1_ = dy;
      have_path_ = true;
    }
    x0_ = std::min(x0_, dx);
    x1_ = std::max(x1_, dx);
    y0_ = std::min(y0_, dy);
    y1_ = std::max(y1_, dy);
  }

  // A tiling pattern painted once more, over the path's box (widened by
  // the line for a stroke) or, for text, over all it may paint.
  void paint(int pattern, bool stroke = false, bool text = false) {
    if (pattern < 0) return;
    const auto i = static_cast<std::size_t>(pattern);
    uses_[i] = sat_add(uses_[i], 1);
    double area = names_.clip_area;
    if (!text) {
      area = 0;
      if (have_path_) {
        const double scale = std::sqrt(std::fabs(ctm_[0] * ctm_[3] - ctm_[1] * ctm_[2]));
        const double pad = stroke ? std::fabs(line_width_) * scale : 0;
        area = (x1_ - x0_ + 2 * pad) * (y1_ - y0_ + 2 * pad);
      }
      area = std::min(area, names_.clip_area);
    }
    const double cells = std::max(1.0, area / std::max(names_.cell_area[i], 1e-300));
    cells_ = std::min(cells_ + cells * kCellCost, static_cast<double>(kSaturated));
    if (cells_ > static_cast<double>(measure_.budget.content_bytes)) measure_.stop(Over::Content);
  }

  void operate(std::string_view op) {
    if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
      // Each byte becomes as many text units as its font maps a code to.
      std::uint64_t units = 1;
      if (font_ >= 0) {
        units = names_.units[static_cast<std::size_t>(font_)];
        font_bytes_[static_cast<std::size_t>(font_)] = sat_add(font_bytes_[static_cast<std::size_t>(font_)], pending_);
      } else if (font_ == kUnknownFont) {
        units = names_.unknown_units;
        unknown_bytes_ = sat_add(unknown_bytes_, pending_);
      }
      shown_ = sat_add(shown_, sat_mul(pending_, units));
      if (shown_ > measure_.budget.shown_bytes) measure_.stop(Over::Text);
      // Text in a pattern is painted with it once its text object ends.
      if (fill_ >= 0) text_pattern_ = fill_;
    } else if (op == "ET") {
      paint(text_pattern_, false, true);
      text_pattern_ = -1;
    } else if (op == "BDC") {
      // The engine's text takes a span's replacement text in place of its glyphs.
      if (actual_text_) {
        shown_ = sat_add(shown_, pending_);
        if (shown_ > measure_.budget.shown_bytes) measure_.stop(Over::Text);
      }
    } else if (op == "Do") {
      if (!have_name_) return;
      if (auto it = names_.forms.find(name_); it != names_.forms.end())
        uses_[it->second] = sat_add(uses_[it->second], 1);
    } else if (op == "Tf") {
      font_ = kUnknownFont;
      if (!have_name_) return;
      if (auto it = names_.fonts.find(name_); it != names_.fonts.end()) font_ = static_cast<int>(it->second);
    } else if (op == "gs") {
      font_ = kUnknownFont;
    } else if (op == "scn" || op == "SCN") {
      int& which = op == "scn" ? fill_ : stroke_;
      which = -1;
      if (!have_name_) return;
      if (auto it = names_.patterns.find(name_); it != names_.patterns.end()) which = static_cast<int>(it->second);
    } else if (op == "f" || op == "F" || op == "f*") {
      paint(fill_);
      have_path_ = false;
    } else if (op == "S" || op == "s") {
      paint(stroke_, true);
      have_path_ = false;
    } else if (op == "B" || op == "B*" || op == "b" || op == "b*") {
      paint(fill_);
      paint(stroke_, true);
      have_path_ = false;
    } else if (op == "n") {
      have_path_ = false;
    } else if (op == "m" || op == "l") {
      point(operand(0, 2), operand(1, 2));
    } else if (op == "c") {
      for (std::size_t i = 0; i < 3; ++i) point(operand(2 * i, 6), operand(2 * i + 1, 6));
    } else if (op == "v" || op == "y") {
      for (std::size_t i = 0; i < 2; ++i) point(operand(2 * i, 4), operand(2 * i + 1, 4));
    } else if (op == "re") {
      const double x = operand(0, 4), y = operand(1, 4), w = operand(2, 4), h = operand(3, 4);
      point(x, y);
      point(x + w, y);
      point(x, y + h);
      point(x + w, y + h);
    } else if (op == "w") {
      line_width_ = operand(0, 1);
    } else if (op == "cm") {
      if (count_ < 6) return;
      double m[6];
      for (std::size_t i = 0; i < 6; ++i) m[i] = operand(i, 6);
      const double c[6] = {m[0] * ctm_[0] + m[1] * ctm_[2],           m[0] * ctm_[1] + m[1] * ctm_[3],
                           m[2] * ctm_[0] + m[3] * ctm_[2],           m[2] * ctm_[1] + m[3] * ctm_[3],
                           m[4] * ctm_[0] + m[5] * ctm_[2] + ctm_[4], m[4] * ctm_[1] + m[5] * ctm_[3] + ctm_[5]};
      std::copy(c, c + 6, ctm_);
    } else if (op == "q") {
      if (saved_.size() < kMaxSavedStates) {
        Saved state{font_, fill_, stroke_, line_width_, {}};
        std::copy(ctm_, ctm_ + 6, state.ctm);
        saved_.push_back(state);
      }
    } else if (op == "Q") {
      if (!saved_.empty()) {
        font_ = saved_.back().font;
        fill_ = saved_.back().fill;
        stroke_ = saved_.back().stroke;
        line_width_ = saved_.back().line_width;
        std::copy(saved_.back().ctm, saved_.back().ctm + 6, ctm_);
        saved_.pop_back();
      }
    } else if (op == "ID") {
      st_ = St::InlineData;
      image_ = 1;
    }
  }

  static std::string decode_name(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '#' && i + 2 < raw.size()) {
        int hi = hex_value(static_cast<unsigned char>(raw[i + 1])), lo = hex_value(static_cast<unsigned char>(raw[i + 2]));
        if (hi >= 0 && lo >= 0) {
          out.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      out.push_back(raw[i]);
    }
    return out;
  }

  // The engine keeps far fewer saved states than this.
  static constexpr std::size_t kMaxSavedStates = 1u << 16;
  struct Saved {
    int font, fill, stroke;
    double line_width;
    double ctm[6];
  };

  Measure& measure_;
  const ScanNames& names_;
  std::vector<std::uint64_t>& uses_;
  std::vector<std::uint64_t>& font_bytes_;
  int font_;
  int fill_ = -1, stroke_ = -1;  // the tiling pattern each paints with, if any
  int text_pattern_ = -1;         // the one the text object's text is in
  std::vector<Saved> saved_;
  double numbers_[6] = {};
  std::size_t count_ = 0;  // numbers since the last operator
  double ctm_[6] = {1, 0, 0, 1, 0, 0};  // to the content's default space
  double line_width_ = 1;
  bool have_path_ = false;
  double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;  // the path's box
  double cells_ = 0;
  bool actual_text_ = false;
  std::uint64_t unknown_bytes_ = 0;
  St st_ = St::Space;
  std::string token_;
  std::string name_;
  bool have_name_ = false;
  int depth_ = 0;
  int octal_ = 0;
  int image_ = 0;
  std::uint64_t digits_ = 0;
  std::uint64_t string_ = 0;
  std::uint64_t pending_ = 0;  // string bytes since the last operator
  std::uint64_t shown_ = 0;
};

// What a page or form costs: shown string bytes and content bytes parsed,
// the forms it draws included as often as they are drawn.
struct Cost {
  std::uint64_t shown = 0;
  std::uint64_t content = 0;
};

bool is_form(QPDFObjectHandle o) {
  return o.isStream() && o.getDict().getKey("/Subtype").isNameAndEquals("/Form");
}
bool is_tiling_pattern(QPDFObjectHandle o) {
  QPDFObjectHandle type = o.isStream() ? o.getDict().getKey("/PatternType") : QPDFObjectHandle::newNull();
  return type.isInteger() && type.getIntValue() == 1;
}
// What a content without a box of its own may paint: more than any page.
constexpr double kUnboundedArea = 1e30;

// The area of a rectangle array, or `otherwise` when it is none.
double box_area(QPDFObjectHandle box, double otherwise) {
  if (!box.isArray() || box.getArrayNItems() != 4) return otherwise;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle n = box.getArrayItem(i);
    if (!n.isNumber()) return otherwise;
    v[i] = n.getNumericValue();
  }
  const double area = std::fabs((v[2] - v[0]) * (v[3] - v[1]));
  return std::isfinite(area) ? area : otherwise;
}

// The area of a tiling pattern's cell in the default space of what paints
// with it.
double cell_area(QPDFObjectHandle pattern) {
  QPDFObjectHandle dict = pattern.getDict();
  auto number = [&](const char* key, double otherwise) {
    QPDFObjectHandle n = dict.getKey(key);
    return n.isNumber() ? n.getNumericValue() : otherwise;
  };
  double det = 1;
  if (QPDFObjectHandle m = dict.getKey("/Matrix"); m.isArray() && m.getArrayNItems() == 6) {
    double v[4];
    for (int i = 0; i < 4; ++i) v[i] = m.getArrayItem(i).isNumber() ? m.getArrayItem(i).getNumericValue() : 0;
    det = v[0] * v[3] - v[1] * v[2];
  }
  const double area = std::fabs(number("/XStep", 0) * number("/YStep", 0) * det);
  return std::isfinite(area) ? area : 0;
}

bool is_type3(QPDFObjectHandle font) {
  return font.isDictionary() && font.getKey("/Subtype").isNameAndEquals("/Type3");
}

// The longest hex string of a character map: a code's text is one such
// string, four digits to a UTF-16 unit.
class HexScan final : public Pipeline {
 public:
  explicit HexScan(Measure& measure) : Pipeline("text map measure", nullptr), measure_(measure) {}
  std::uint64_t longest() const { return longest_; }

  void write(unsigned char const* data, size_t len) override {
    if (measure_.cancel && measure_.cancel->is_cancelled()) measure_.stop(Over::Cancelled);
    measure_.decoded += len;
    if (measure_.decoded > measure_.budget.content_bytes) measure_.stop(Over::Content);
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned char c = data[i];
      if (lt_) {
        lt_ = false;
        if (c == '<') continue;  // a dictionary opens
        in_hex_ = true;
        digits_ = 0;
      }
      if (in_hex_) {
        if (c == '>') {
          in_hex_ = false;
          longest_ = std::max(longest_, digits_);
        } else if (hex_value(c) >= 0) {
          digits_ = sat_add(digits_, 1);
        }
        if (in_hex_) continue;
      } else if (c == '<') {
        lt_ = true;
      }
    }
  }
  void finish() override {}

 private:
  Measure& measure_;
  bool lt_ = false, in_hex_ = false;
  std::uint64_t digits_ = 0, longest_ = 0;
};

// The text units a glyph name stands for: "f_f_i" three, "uni00410042" two.
std::uint64_t glyph_name_units(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  name = name.substr(0, name.find('.'));
  std::uint64_t units = 0;
  while (true) {
    const std::size_t cut = name.find('_');
    std::string_view part = name.substr(0, cut);
    if (part.size() > 3 && part.starts_with("uni") && (part.size() - 3) % 4 == 0)
      units = sat_add(units, (part.size() - 3) / 4);
    else if (part.size() > 5 && part.front() == 'u')
      units = sat_add(units, 2);
    else
      units = sat_add(units, 1);
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return std::max<std::uint64_t>(units, 1);
}

// The names a content stream can draw and show by: its own resources
// first, then those of whatever draws it, as the engine looks names up.
struct Scope {
  FormNames names;     // forms
  FormNames patterns;  // tiling patterns
  std::vector<QPDFObjectHandle> forms;  // forms and tiling patterns
  FormNames font_names;
  std::vector<QPDFObjectHandle> fonts;
  std::vector<std::uint64_t> units;
};

class PageMeasure {
 public:
  explicit PageMeasure(Measure& measure) : measure_(measure) {}

  // `owner` is the page or form whose content this is.
  // `clip_area` is the most it can paint, in its own default space.
  Cost content(const std::vector<QPDFObjectHandle>& streams, QPDFObjectHandle resources, const Scope& outer,
               QPDFObjGen owner, int depth, double clip_area, int initial_font = kUnknownFont) {
    if (depth > kMaxFormDepth) measure_.stop(Over::Depth);
    // Resolved before any stream is piped: qpdf reads the file at one
    // position at a time.
    Scope scope;
    auto own = [&](const char* key) {
      QPDFObjectHandle d = resources.isDictionary() ? resources.getKey(key) : QPDFObjectHandle::newNull();
      return d.isDictionary() ? d.getDictAsMap() : std::map<std::string, QPDFObjectHandle>{};
    };
    for (auto& [key, value] : own("/XObject")) {
      if (!is_form(value)) continue;
      if (scope.names.emplace(key.substr(1, kMaxName), scope.forms.size()).second) scope.forms.push_back(value);
    }
    for (auto& [key, value] : own("/Pattern")) {
      if (!is_tiling_pattern(value)) continue;
      if (scope.patterns.emplace(key.substr(1, kMaxName), scope.forms.size()).second) scope.forms.push_back(value);
    }
    for (const auto& [name, i] : outer.names)
      if (scope.names.emplace(name, scope.forms.size()).second) scope.forms.push_back(outer.forms[i]);
    for (const auto& [name, i] : outer.patterns)
      if (scope.patterns.emplace(name, scope.forms.size()).second) scope.forms.push_back(outer.forms[i]);
    for (auto& [key, value] : own("/Font")) {
      if (!value.isDictionary()) continue;
      if (scope.font_names.emplace(key.substr(1, kMaxName), scope.fonts.size()).second) {
        scope.fonts.push_back(value);
        scope.units.push_back(font_units(value));
      }
    }
    for (const auto& [name, i] : outer.font_names) {
      if (scope.font_names.emplace(name, scope.fonts.size()).second) {
        scope.fonts.push_back(outer.fonts[i]);
        scope.units.push_back(outer.units[i]);
      }
    }
    std::uint64_t unknown_units = 1;
    for (std::uint64_t u : scope.units) unknown_units = std::max(unknown_units, u);
    std::vector<double> cells(scope.forms.size(), 0);
    for (const auto& [name, i] : scope.patterns) cells[i] = cell_area(scope.forms[i]);
    const ScanNames names{scope.names,   scope.patterns, scope.font_names, scope.units,
                          unknown_units, initial_font,   cells,            clip_area};
    std::vector<std::uint64_t> uses(scope.forms.size(), 0);
    std::vector<std::uint64_t> font_bytes(scope.fonts.size(), 0);
    ContentScan scan(measure_, names, uses, font_bytes);
    Cost cost;
    // Each stream costs the measure a little beyond its bytes, so that
    // endless tiny forms also end it.
    measure_.decoded += kStreamOverhead;
    if (measure_.decoded > measure_.budget.content_bytes) measure_.stop(Over::Content);
    const std::uint64_t decoded_before = measure_.decoded;
    for (QPDFObjectHandle stream : streams) {
      if (!stream.isStream()) continue;
      // A stream that fails to decode shows what decoded; a budget passed
      // stops here.
      stream.pipeStreamData(&scan, nullptr, 0, qpdf_dl_specialized, true, false);
      if (measure_.over != Over::None) throw Stop{};
    }
    scan.finish();
    cost.shown = scan.shown();
    cost.content = sat_add(measure_.decoded - decoded_before, scan.cell_cost());
    auto add = [&](std::uint64_t times, const Cost& one) {
      cost.shown = sat_add(cost.shown, sat_mul(times, one.shown));
      cost.content = sat_add(cost.content, sat_mul(times, one.content));
      check(cost);
    };
    for (std::size_t i = 0; i < scope.forms.size(); ++i) {
      if (!uses[i]) continue;
      QPDFObjectHandle drawn = scope.forms[i];
      add(uses[i], this->drawn(drawn, drawn.getDict().getKey("/Resources"), scope, owner, depth + 1,
                               box_area(drawn.getDict().getKey("/BBox"), kUnboundedArea)));
    }
    // Drawing runs a Type 3 font's glyph procedure for each code shown;
    // text shown in a font the scan could not name may be in any of them.
    Cost worst_type3;
    for (std::size_t i = 0; i < scope.fonts.size(); ++i) {
      if (!is_type3(scope.fonts[i]) || (!font_bytes[i] && !scan.unknown_font_bytes())) continue;
      Cost one = glyphs(scope.fonts[i], scope, owner, depth + 1);
      add(font_bytes[i], one);
      worst_type3.shown = std::max(worst_type3.shown, one.shown);
      worst_type3.content = std::max(worst_type3.content, one.content);
    }
    add(scan.unknown_font_bytes(), worst_type3);
    check(cost);
    return cost;
  }

  // A form's, pattern's or glyph's cost is remembered per caller, whose
  // names it may use.
  Cost drawn(QPDFObjectHandle stream, QPDFObjectHandle resources, const Scope& caller, QPDFObjGen caller_owner,
             int depth, double clip_area) {
    const auto key = std::make_pair(stream.getObjGen(), caller_owner);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // The engine draws no form inside itself; what was counted with such
    // a form left out holds only for this path and is not remembered.
    if (!drawing_.insert(stream.getObjGen()).second) {
      cut_ = true;
      return {};
    }
    const bool cut_before = std::exchange(cut_, false);
    Cost cost = content({stream}, resources, caller, stream.getObjGen(), depth, clip_area);
    drawing_.erase(stream.getObjGen());
    if (!cut_) memo_.emplace(key, cost);
    cut_ = cut_ || cut_before;
    return cost;
  }

  Cost form(QPDFObjectHandle form, const Scope& caller, QPDFObjGen caller_owner, int depth) {
    return drawn(form, form.getDict().getKey("/Resources"), caller, caller_owner, depth,
                 box_area(form.getDict().getKey("/BBox"), kUnboundedArea));
  }

  // What one glyph of a Type 3 font costs at most.
  Cost glyphs(QPDFObjectHandle font, const Scope& caller, QPDFObjGen caller_owner, int depth) {
    Cost worst;
    QPDFObjectHandle procs = font.getKey("/CharProcs");
    if (!procs.isDictionary()) return worst;
    QPDFObjectHandle resources = font.getKey("/Resources");
    for (auto& [name, proc] : procs.ditems()) {
      if (!proc.isStream()) continue;
      Cost one = drawn(proc, resources, caller, caller_owner, depth, kUnboundedArea);
      worst.shown = std::max(worst.shown, one.shown);
      worst.content = std::max(worst.content, one.content);
    }
    return worst;
  }

  // The text units one shown byte of `font` may become: the longest text
  // its character map gives a code, or that of its glyph names.
  std::uint64_t font_units(QPDFObjectHandle font) {
    const QPDFObjGen id = font.getObjGen();
    if (font.isIndirect()) {
      if (auto it = measure_.font_units.find(id); it != measure_.font_units.end()) return it->second;
    }
    std::uint64_t units = 1;
    QPDFObjectHandle map = font.getKey("/ToUnicode");
    if (map.isStream()) {
      HexScan scan(measure_);
      map.pipeStreamData(&scan, nullptr, 0, qpdf_dl_specialized, true, false);
      if (measure_.over != Over::None) throw Stop{};
      units = std::max(units, (scan.longest() + 3) / 4);
    }
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle differences =
        encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle::newNull();
    if (differences.isArray()) {
      for (QPDFObjectHandle item : differences.aitems())
        if (item.isName()) units = std::max(units, glyph_name_units(item.getName()));
    }
    if (font.isIndirect()) measure_.font_units.emplace(id, units);
    return units;
  }

  void check(const Cost& cost) {
    if (cost.shown > measure_.budget.shown_bytes) measure_.stop(Over::Text);
    if (cost.content > measure_.budget.content_bytes) measure_.stop(Over::Content);
  }

 private:
  Measure& measure_;
  std::map<std::pair<QPDFObjGen, QPDFObjGen>, Cost> memo_;
  std::set<QPDFObjGen> drawing_;
  bool cut_ = false;
};

// The appearance each annotation shows, drawn with the page.
std::vector<QPDFObjectHandle> annotation_appearances(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return out;
  for (QPDFObjectHandle annot : annots.aitems()) {
    if (!annot.isDictionary()) continue;
    QPDFObjectHandle ap = annot.getKey("/AP");
    if (!ap.isDictionary()) continue;
    QPDFObjectHandle normal = ap.getKey("/N");
    if (normal.isDictionary() && !normal.isStream()) {
      QPDFObjectHandle state = annot.getKey("/AS");
      normal = state.isName() ? normal.getKey(state.getName()) : QPDFObjectHandle::newNull();
    }
    if (is_form(normal)) out.push_back(normal);
  }
  return out;
}

// The pages in the order the engine numbers them, which differs from
// qpdf's where the tree is damaged: depth first through the kids, a kid
// that is no dictionary or part of a loop skipped, a kid that is no
// indirect object ending the tree, and no more pages than the root's
// /Count when the file has that many objects. A page's resources are
// inherited along the path it was found by, not by its /Parent.
std::vector<WalkedPage> engine_page_order(QPDF& q) {
  std::vector<WalkedPage> out;
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle top = root.getKey("/Pages");
  if (!top.isIndirect() || !top.isDictionary()) return out;
  std::uint64_t count = 0;
  if (QPDFObjectHandle c = top.getKey("/Count"); c.isNumber()) {
    const double n = c.getNumericValue();
    if (n >= 1 && n <= static_cast<double>(q.getObjectCount())) count = static_cast<std::uint64_t>(n);
  } else if (top.getKey("/Type").isNameAndEquals("/Page")) {
    count = 1;
  }
  struct Node {
    QPDFObjectHandle node;
    QPDFObjectHandle resources;
    int next = 0;
  };
  auto resources_of = [](QPDFObjectHandle dict, QPDFObjectHandle inherited) {
    QPDFObjectHandle own = dict.getKey("/Resources");
    return own.isDictionary() ? own : inherited;
  };
  std::vector<Node> path{{top, resources_of(top, QPDFObjectHandle::newNull())}};
  std::set<QPDFObjGen> on_path{top.getObjGen()};
  while (!path.empty() && out.size() < count) {
    Node& at = path.back();
    QPDFObjectHandle kids = at.node.getKey("/Kids");
    if (!kids.isArray()) break;
    if (at.next >= kids.getArrayNItems()) {
      on_path.erase(at.node.getObjGen());
      path.pop_back();
      if (!path.empty()) ++path.back().next;
      continue;
    }
    QPDFObjectHandle kid = kids.getArrayItem(at.next);
    if (!kid.isIndirect()) break;
    if (on_path.contains(kid.getObjGen()) || !kid.isDictionary()) {
      ++at.next;
      continue;
    }
    if (kid.getKey("/Type").isNameAndEquals("/Page") || !kid.hasKey("/Kids")) {
      out.push_back({kid, resources_of(kid, at.resources)});
      ++at.next;
      continue;
    }
    QPDFObjectHandle inherited = resources_of(kid, at.resources);
    on_path.insert(kid.getObjGen());
    path.push_back({kid, inherited});
  }
  return out;
}

}  // namespace

TextResult<PageTextMeter> PageTextMeter::open(const std::filesystem::path& path) {
  auto fd = core::open_regular_file(path);
  if (!fd) return std::unexpected(fmt::format("PDF 打开失败: {}", fd.error()));
  auto size = core::checked_file_size(fd->get(), core::kNoWholeReadLimit);
  if (!size) return std::unexpected(fmt::format("PDF 打开失败: {}", size.error()));
  auto state = std::make_shared<State>();
  FILE* file = nullptr;
  // A small file is read whole: qpdf seeks before every read of a file.
  // A large one is read through, as each text worker has a measure.
  if (*size <= kHeldFileLimit) {
    auto bytes = core::read_fd_to_end(fd->release(), kHeldFileLimit);
    if (!bytes) return std::unexpected(fmt::format("PDF 打开失败: {}", bytes.error()));
    state->bytes = std::move(*bytes);
  } else {
    file = ::fdopen(fd->get(), "rb");
    if (!file) return std::unexpected(fmt::format("PDF 打开失败: {}", core::os_error_text(errno)));
    fd->release();
  }
  try {
    state->qpdf = std::make_shared<QPDF>();
    state->qpdf->setSuppressWarnings(true);
    state->qpdf->setAttemptRecovery(*size <= pdf_ops::kRepairLimit);
    if (file)
      state->qpdf->processFile("", std::exchange(file, nullptr), true);
    else
      state->qpdf->processMemoryFile("", state->bytes.data(), state->bytes.size());
    state->pages = engine_page_order(*state->qpdf);
  } catch (const std::exception& e) {
    if (file) std::fclose(file);
    return std::unexpected(fmt::format("PDF 打开失败: {}", e.what()));
  }
  PageTextMeter meter;
  meter.state_ = std::move(state);
  return meter;
}

TextResult<void> PageTextMeter::check(std::uint32_t page, const TextBudget& budget, const util::CancelFlag& cancel,
                                      std::string_view failure) const {
  if (page == 0 || page > state_->pages.size())
    return std::unexpected(
        fmt::format("PDF 第 {} 页读取失败: {}", page, "the document's page tree is damaged and holds no such page"));
  Measure measure{budget, cancel, state_->font_units};
  try {
    const WalkedPage& walked = state_->pages[page - 1];
    QPDFObjectHandle object = walked.object;
    QPDFPageObjectHelper helper(object);
    PageMeasure pm(measure);
    const Scope none;
    Cost cost = pm.content(helper.getPageContents(), walked.resources, none, object.getObjGen(), 0,
                           box_area(helper.getAttribute("/MediaBox", false), kUnboundedArea), kNoFont);
    // Appearances draw with their own resources only.
    for (QPDFObjectHandle appearance : annotation_appearances(object)) {
      Cost one = pm.form(appearance, none, QPDFObjGen(), 1);
      cost.shown = sat_add(cost.shown, one.shown);
      cost.content = sat_add(cost.content, one.content);
      pm.check(cost);
    }
  } catch (const Stop&) {
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", page, e.what()));
  }
  auto fail = [&](std::string why) {
    return std::unexpected(fmt::format("PDF 第 {} 页{}: {}", page, failure, why));
  };
  auto size = [](std::uint64_t bytes) {
    return bytes % (1u << 20) == 0 ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} bytes", bytes);
  };
  switch (measure.over) {
    case Over::None:
      return {};
    case Over::Text:
      return fail(fmt::format("the page shows more than {} of text; select the other pages with pages",
                              size(budget.shown_bytes)));
    case Over::Content:
      return fail(fmt::format("the page's content is more than {}; select the other pages with pages",
                              size(budget.content_bytes)));
    case Over::Depth:
      return fail(fmt::format("the page's forms are nested more than {} deep", kMaxFormDepth));
    case Over::Cancelled:
      return std::unexpected(std::string("cancelled"));
  }
  return {};
}

}  // namespace pennorak::tools
