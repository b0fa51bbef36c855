#include "tools/pdf/pdf_text_budget.h"

#include <cerrno>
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

struct PageTextMeter::State {
  std::string bytes;  // the file, when small enough to hold
  std::shared_ptr<QPDF> qpdf;
  std::vector<QPDFObjectHandle> pages;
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
  std::uint64_t decoded = 0;
  Over over = Over::None;
  [[noreturn]] void stop(Over why) {
    over = why;
    throw Stop{};
  }
};

// The forms a content stream can draw by name: indices into `forms`.
using FormNames = std::map<std::string, std::size_t, std::less<>>;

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
  ContentScan(Measure& measure, const FormNames& names, std::vector<std::uint64_t>& uses)
      : Pipeline("text measure", nullptr), measure_(measure), names_(names), uses_(uses) {}

  std::uint64_t shown() const { return shown_; }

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
      return;
    }
    if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') return;  // a number
    operate(token);
    pending_ = 0;
    have_name_ = false;
  }

  void operate(std::string_view op) {
    if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
      shown_ = sat_add(shown_, pending_);
      if (shown_ > measure_.budget.shown_bytes) measure_.stop(Over::Text);
    } else if (op == "Do") {
      if (!have_name_) return;
      if (auto it = names_.find(name_); it != names_.end()) uses_[it->second] = sat_add(uses_[it->second], 1);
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

  Measure& measure_;
  const FormNames& names_;
  std::vector<std::uint64_t>& uses_;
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

// The forms a content stream can draw by name: its own resources first,
// then those of whatever draws it, as the engine looks names up.
struct Scope {
  FormNames names;
  std::vector<QPDFObjectHandle> forms;
};

class PageMeasure {
 public:
  explicit PageMeasure(Measure& measure) : measure_(measure) {}

  // `owner` is the page or form whose content this is.
  Cost content(const std::vector<QPDFObjectHandle>& streams, QPDFObjectHandle resources, const Scope& outer,
               QPDFObjGen owner, int depth) {
    if (depth > kMaxFormDepth) measure_.stop(Over::Depth);
    // Resolved before any stream is piped: qpdf reads the file at one
    // position at a time.
    Scope scope;
    QPDFObjectHandle xobjects = resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle::newNull();
    if (xobjects.isDictionary()) {
      for (auto& [key, value] : xobjects.ditems()) {
        if (!is_form(value)) continue;
        if (scope.names.emplace(key.substr(1, kMaxName), scope.forms.size()).second) scope.forms.push_back(value);
      }
    }
    for (const auto& [name, i] : outer.names)
      if (scope.names.emplace(name, scope.forms.size()).second) scope.forms.push_back(outer.forms[i]);
    std::vector<std::uint64_t> uses(scope.forms.size(), 0);
    ContentScan scan(measure_, scope.names, uses);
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
    cost.content = measure_.decoded - decoded_before;
    for (std::size_t i = 0; i < scope.forms.size(); ++i) {
      if (!uses[i]) continue;
      Cost one = form(scope.forms[i], scope, owner, depth + 1);
      cost.shown = sat_add(cost.shown, sat_mul(uses[i], one.shown));
      cost.content = sat_add(cost.content, sat_mul(uses[i], one.content));
      check(cost);
    }
    check(cost);
    return cost;
  }

  // A form's cost is remembered per caller, whose names it may use.
  Cost form(QPDFObjectHandle form, const Scope& caller, QPDFObjGen caller_owner, int depth) {
    const auto key = std::make_pair(form.getObjGen(), caller_owner);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // The engine draws no form inside itself; what was counted with such
    // a form left out holds only for this path and is not remembered.
    if (!drawing_.insert(form.getObjGen()).second) {
      cut_ = true;
      return {};
    }
    const bool cut_before = std::exchange(cut_, false);
    Cost cost = content({form}, form.getDict().getKey("/Resources"), caller, form.getObjGen(), depth);
    drawing_.erase(form.getObjGen());
    if (!cut_) memo_.emplace(key, cost);
    cut_ = cut_ || cut_before;
    return cost;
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
    state->pages = state->qpdf->getAllPages();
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
    return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", page, "page index out of range"));
  Measure measure{budget, cancel};
  try {
    QPDFObjectHandle object = state_->pages[page - 1];
    QPDFPageObjectHelper helper(object);
    PageMeasure pm(measure);
    const Scope none;
    Cost cost =
        pm.content(helper.getPageContents(), helper.getAttribute("/Resources", false), none, object.getObjGen(), 0);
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
