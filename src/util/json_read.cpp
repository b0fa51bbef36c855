/*
 * Fills C++ records from JSON, guided by tables of field descriptions, and words what went wrong
 * when the input does not fit. There are two routes: value_record walks an already parsed value,
 * while text_record drives a Cursor over raw text and fills the members without building a value
 * tree first. Both share the reset, field lookup, range checks and type descriptions, so they
 * accept nearly the same shapes. On the text route a failure travels as a Fail, gains its line and
 * column from the Cursor, and becomes a sentence at the entry points. parse_any serves callers
 * that want a plain JSON value.
 */
#include "util/json_read.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "util/unicode.h"

namespace pennorak::util {

std::string JsonTextError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace json_read_detail {
namespace {

using json = nlohmann::json;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicode = "invalid unicode code point";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Cursor::enter counts down from this and refuses at zero, so 127 nested containers are read and
// the 128th fails.
constexpr int kMaxDepth = 128;

// A failure while reading. Data errors (wrong type, missing field) are
// raised without a position; the enclosing container places them where
// the reader stands once the container has been closed.
struct Fail {
  std::string msg;
  // Counts from 1 once placed; 0 means not placed yet, which is what Cursor::fix tests.
  std::size_t line = 0;
  // Counts bytes since the last newline, so a two-byte UTF-8 character moves it by two.
  std::size_t column = 0;
};

template <class T>
using R = std::expected<T, Fail>;
using Void = R<void>;

Fail data_fail(std::string msg) { return Fail{std::move(msg), 0, 0}; }

// ---------------------------------------------------------------------------
// Descriptions of unexpected values.

// Shortest round-trip digits laid out without an exponent, with ".0"
// added to whole numbers: 1.5, 2.0, 0.0000001.
std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = std::signbit(d) ? "-" : "";
  d = std::fabs(d);
  if (d == 0) return out + "0.0";
  char buf[64];
  // The scientific form gives the digits and the exponent separately: 1234.5 becomes 1.2345e+03,
  // hence digits 12345 and exp10 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  // std::from_chars does not accept a leading plus, though it does accept a minus, so the plus has
  // to go first.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  if (exp10 >= 0) {
    auto int_len = static_cast<std::size_t>(exp10) + 1;
    // No fraction is left: 1500 has digits 15 and int_len 4, so two zeros are added and the result
    // is 1500.0.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12345 with int_len 4 gives 1234.5.
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // The first digit stands at place -exp10 after the point: 0.0025 has exp10 -3 and digits 25,
    // so two zeros come before them.
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe_string(std::string_view raw) { return "string " + quoted_text(raw); }

// A number with its kind; the kind says which of the three values counts and the other two stay
// zero. Text yields i for negative integers alone, but a parsed value may hold a non-negative
// number there too.
struct Num {
  enum Kind { u, i, f } kind;
  std::uint64_t uv = 0;
  std::int64_t iv = 0;
  double fv = 0;
};

std::string describe_num(const Num& n) {
  switch (n.kind) {
    case Num::u: return "integer `" + std::to_string(n.uv) + "`";
    case Num::i: return "integer `" + std::to_string(n.iv) + "`";
    case Num::f: break;
  }
  return "floating point `" + float_display(n.fv) + "`";
}

std::string invalid_type(const std::string& desc, std::string_view expected) {
  return "invalid type: " + desc + ", expected " + std::string(expected);
}

std::string struct_expected(const RecordCore& core) { return "struct " + core.name; }

// The index of the first absent field equals the number of elements found: one element for a
// record of three fields reports "invalid length 1" and "with 3 elements".
std::string invalid_length_struct(std::size_t i, const RecordCore& core) {
  std::size_t n = core.fields.size();
  return "invalid length " + std::to_string(i) + ", expected struct " + core.name + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Used for parsed values, where the full length is known. The text route has not counted the
// surplus and leaves it to end_seq.
std::string fewer_elements(std::size_t len) {
  return "invalid length " + std::to_string(len) + ", expected fewer elements in array";
}

// The kinds whose absence from an object is an error. Optional kinds are neither required nor
// defaulted: an object may omit them, but an array that ends before one of them fails with an
// invalid length.
bool is_required(FieldKind k) { return k == FieldKind::text || k == FieldKind::uint || k == FieldKind::record; }
// The kinds that an array may leave off its end; they keep the value that reset_fields gave them.
bool is_defaulted(FieldKind k) {
  return k == FieldKind::boolean || k == FieldKind::text_list || k == FieldKind::record_list;
}

const char* uint_name(const FieldDesc& f) { return f.u32 ? "u32" : "u64"; }

// Range check of a number read for an unsigned field.
R<std::uint64_t> number_to_uint(const Num& n, const FieldDesc& f) {
  // The bound comes from the field's width, and the kind decides how to compare with it, so that a
  // negative number is never converted to unsigned before its sign was tested.
  std::uint64_t max = f.u32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
  switch (n.kind) {
    case Num::u:
      if (n.uv <= max) return n.uv;
      return std::unexpected(data_fail("invalid value: " + describe_num(n) + ", expected " + uint_name(f)));
    case Num::i:
      // A parsed value can store a non-negative number as signed, so the kind alone does not rule
      // it out.
      if (n.iv >= 0 && static_cast<std::uint64_t>(n.iv) <= max) return static_cast<std::uint64_t>(n.iv);
      return std::unexpected(data_fail("invalid value: " + describe_num(n) + ", expected " + uint_name(f)));
    case Num::f: break;
  }
  // Any floating point number is a wrong type, even a whole one: 3.0 is refused. So is -0 read
  // from text, which parse_number returns as floating point to keep its sign.
  return std::unexpected(data_fail(invalid_type(describe_num(n), uint_name(f))));
}

// The member's real type must agree with both f.u32 and optional, since the cast from void* cannot
// check it. The value must already fit the width, as number_to_uint ensures; a larger one would
// lose its upper bits in the narrowing cast.
void store_uint(const FieldDesc& f, void* member, std::uint64_t v, bool optional) {
  if (f.u32) {
    auto x = static_cast<std::uint32_t>(v);
    if (optional)
      *static_cast<std::optional<std::uint32_t>*>(member) = x;
    else
      *static_cast<std::uint32_t*>(member) = x;
  } else {
    if (optional)
      *static_cast<std::optional<std::uint64_t>*>(member) = v;
    else
      *static_cast<std::uint64_t*>(member) = v;
  }
}

// Gives every field its value for "not given": defaults, none, empty.
void reset_fields(const RecordCore& core, void* rec) {
  for (const auto& f : core.fields) {
    // The kind is the only record of what the untyped pointer refers to, so each case must cast to
    // exactly the type that the value and text readers use for that kind.
    void* m = f.member(rec);
    switch (f.kind) {
      case FieldKind::text: static_cast<std::string*>(m)->clear(); break;
      case FieldKind::opt_text: static_cast<std::optional<std::string>*>(m)->reset(); break;
      case FieldKind::opt_bool: static_cast<std::optional<bool>*>(m)->reset(); break;
      case FieldKind::boolean: *static_cast<bool*>(m) = f.bool_default; break;
      case FieldKind::text_list: static_cast<std::vector<std::string>*>(m)->clear(); break;
      case FieldKind::uint: store_uint(f, m, 0, false); break;
      case FieldKind::opt_uint:
        if (f.u32)
          static_cast<std::optional<std::uint32_t>*>(m)->reset();
        else
          static_cast<std::optional<std::uint64_t>*>(m)->reset();
        break;
      case FieldKind::opt_value: static_cast<std::optional<json>*>(m)->reset(); break;
      case FieldKind::record: break;  // reset when it is read
      // The element type is unknown here, so the descriptor supplies the operation. The readers of
      // a record list do not clear it themselves and rely on this call.
      case FieldKind::record_list: f.clear(m); break;
    }
  }
}

// Writes idx on a match alone, so a caller must test the returned pointer before it uses the
// index. Names are compared byte for byte, and the first match wins.
const FieldDesc* find_field(const RecordCore& core, std::string_view key, std::size_t& idx) {
  for (std::size_t i = 0; i < core.fields.size(); ++i) {
    if (core.fields[i].name == key) {
      idx = i;
      return &core.fields[i];
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reading from a parsed value.

std::expected<void, std::string> value_record(const RecordCore& core, const json& v, void* rec);

std::expected<void, std::string> value_string(const json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe_unexpected(v), "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

// Reads one value into the member that f describes. Null is taken by the optional kinds as "none",
// while for the others it is a type error. Messages have no position, because a parsed value no
// longer knows where it stood in a text.
std::expected<void, std::string> value_field(const FieldDesc& f, const json& v, void* rec) {
  void* m = f.member(rec);
  switch (f.kind) {
    case FieldKind::text: return value_string(v, *static_cast<std::string*>(m));
    case FieldKind::opt_text: {
      auto& o = *static_cast<std::optional<std::string>*>(m);
      if (v.is_null()) {
        o.reset();
        return {};
      }
      // Read into a local string first, so a value of the wrong type leaves the optional as it
      // was.
      std::string s;
      if (auto r = value_string(v, s); !r) return r;
      o = std::move(s);
      return {};
    }
    case FieldKind::opt_bool:
    case FieldKind::boolean: {
      if (f.kind == FieldKind::opt_bool && v.is_null()) {
        static_cast<std::optional<bool>*>(m)->reset();
        return {};
      }
      if (!v.is_boolean()) return std::unexpected(invalid_type(describe_unexpected(v), "a boolean"));
      if (f.kind == FieldKind::opt_bool)
        *static_cast<std::optional<bool>*>(m) = v.get<bool>();
      else
        *static_cast<bool*>(m) = v.get<bool>();
      return {};
    }
    case FieldKind::text_list: {
      if (!v.is_array()) return std::unexpected(invalid_type(describe_unexpected(v), "a sequence"));
      auto& list = *static_cast<std::vector<std::string>*>(m);
      list.clear();
      for (const auto& e : v) {
        std::string s;
        if (auto r = value_string(e, s); !r) return r;
        list.push_back(std::move(s));
      }
      return {};
    }
    case FieldKind::uint:
    case FieldKind::opt_uint: {
      bool optional = f.kind == FieldKind::opt_uint;
      if (optional && v.is_null()) {
        // A core with this one field reuses the reset code, which already picks the optional's
        // type by the field's width.
        reset_fields(RecordCore{"", {f}}, rec);
        return {};
      }
      Num n{};
      // Must come before the integer test: is_number_integer is also true for unsigned values, and
      // reading those as signed would break numbers above the int64 maximum.
      if (v.is_number_unsigned()) {
        n = Num{Num::u, v.get<std::uint64_t>()};
      } else if (v.is_number_integer()) {
        n = Num{Num::i, 0, v.get<std::int64_t>()};
      } else if (v.is_number_float()) {
        n = Num{Num::f, 0, 0, v.get<double>()};
      } else {
        return std::unexpected(invalid_type(describe_unexpected(v), uint_name(f)));
      }
      auto u = number_to_uint(n, f);
      if (!u) return std::unexpected(u.error().msg);
      store_uint(f, m, *u, optional);
      return {};
    }
    case FieldKind::opt_value: {
      auto& o = *static_cast<std::optional<json>*>(m);
      // A null is stored as an empty optional, so afterwards it cannot be told from a key that was
      // not given.
      if (v.is_null())
        o.reset();
      else
        o = v;
      return {};
    }
    case FieldKind::record: return value_record(*f.sub, v, m);
    case FieldKind::record_list: {
      if (!v.is_array()) return std::unexpected(invalid_type(describe_unexpected(v), "a sequence"));
      // The list is not emptied here; value_record did that through reset_fields before it read
      // any field. Each element is read in place, into the record that f.append returns.
      for (const auto& e : v) {
        if (auto r = value_record(*f.sub, e, f.append(m)); !r) return r;
      }
      return {};
    }
  }
  return {};
}

// Accepts a record as an object, matched by name, or as an array, matched by field order. The
// record is filled in place, so after a failure it holds the fields read so far and the reset
// values of the others.
std::expected<void, std::string> value_record(const RecordCore& core, const json& v, void* rec) {
  if (v.is_object()) {
    reset_fields(core, rec);
    // A field that was given its default value looks the same as an absent one, so presence is
    // tracked apart from the record.
    std::vector<bool> seen(core.fields.size(), false);
    // nlohmann keeps object keys in ascending byte order.
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t idx = 0;
      const FieldDesc* f = find_field(core, it.key(), idx);
      // Unknown keys are skipped without any check of their value.
      if (!f) continue;
      if (auto r = value_field(*f, it.value(), rec); !r) return r;
      seen[idx] = true;
    }
    // Runs in field order, so when several required fields are absent, the first in the table is
    // the one reported.
    for (std::size_t i = 0; i < core.fields.size(); ++i)
      if (!seen[i] && is_required(core.fields[i].kind))
        return std::unexpected("missing field `" + core.fields[i].name + "`");
    return {};
  }
  if (v.is_array()) {
    reset_fields(core, rec);
    for (std::size_t i = 0; i < core.fields.size(); ++i) {
      const auto& f = core.fields[i];
      if (i >= v.size()) {
        // The loop goes on past the end of the array, so that every remaining field is checked: a
        // single one that is not defaulted fails the record.
        if (is_defaulted(f.kind)) continue;
        return std::unexpected(invalid_length_struct(i, core));
      }
      if (auto r = value_field(f, v[i], rec); !r) return r;
    }
    // Checked last, so a bad element among the known fields is reported before the surplus.
    if (v.size() > core.fields.size()) return std::unexpected(fewer_elements(v.size()));
    return {};
  }
  return std::unexpected(invalid_type(describe_unexpected(v), struct_expected(core)));
}

// ---------------------------------------------------------------------------
// Reading from text.

class Cursor {
 public:
  // Holds a view, so the text must outlive the cursor and the slices taken from it.
  explicit Cursor(std::string_view s) : s_(s) {}

  // Bytes are returned as unsigned values, which keeps those from 0x80 up clear of the -1 that
  // means the end of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Skips JSON whitespace, then peeks.
  int ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }
  // Has no bounds check: call it after peek has shown a byte. A position past the end would make
  // the subtraction in hex_escape wrap around.
  void eat() { ++i_; }
  int next() {
    int c = peek();
    if (c >= 0) ++i_;
    return c;
  }
  std::size_t pos() const { return i_; }
  std::size_t size() const { return s_.size(); }
  std::string_view slice(std::size_t a, std::size_t b) const { return s_.substr(a, b - a); }
  void jump(std::size_t i) { i_ = i; }

  // The error placed after what has been consumed.
  Fail error(std::string m) const { return place(std::move(m), i_); }
  // The error placed after the byte that is being looked at.
  Fail peek_error(std::string m) const { return place(std::move(m), std::min(s_.size(), i_ + 1)); }
  // Keeps a position that is already set, so the innermost place survives while the failure passes
  // outward through enclosing containers.
  Fail fix(Fail f) const { return f.line == 0 ? error(std::move(f.msg)) : f; }

  // Entering an array or object; false when nested too deep.
  bool enter() { return --depth_ > 0; }
  // Pairs with a successful enter; siblings therefore do not add up, only containers that are open
  // at the same time.
  void leave() { ++depth_; }

 private:
  Fail place(std::string m, std::size_t upto) const {
    Fail f{std::move(m), 1, 0};
    for (std::size_t k = 0; k < upto; ++k) {
      if (s_[k] == '\n') {
        ++f.line;
        f.column = 0;
      } else {
        ++f.column;
      }
    }
    return f;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = kMaxDepth;
};

// The caller has consumed the first letter and passes the rest. A wrong byte is consumed before it
// is compared, so nulx fails at column 4, on the x itself.
Void parse_ident(Cursor& c, std::string_view rest) {
  for (char want : rest) {
    int n = c.next();
    if (n < 0) return std::unexpected(c.error(kEofValue));
    if (n != static_cast<unsigned char>(want)) return std::unexpected(c.error(kExpectedIdent));
  }
  return {};
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

R<unsigned> hex_escape(Cursor& c) {
  // Too few bytes remain for four digits, so the cursor jumps to the end and the error is placed
  // there, as for other unfinished strings.
  if (c.size() - c.pos() < 4) {
    c.jump(c.size());
    return std::unexpected(c.error(kEofString));
  }
  std::string_view h = c.slice(c.pos(), c.pos() + 4);
  // Moves past all four bytes before they are checked, so a bad digit is reported after the group
  // and not at the digit.
  c.jump(c.pos() + 4);
  unsigned v = 0;
  for (char ch : h) {
    int d = hex_val(ch);
    if (d < 0) return std::unexpected(c.error(kInvalidEscape));
    // Each digit shifts the earlier ones by four bits: 00e9 runs through 0, 0, 14 and ends as 14 *
    // 16 + 9 = 233.
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

void push_utf8(std::string& out, unsigned cp) { append_utf8(static_cast<char32_t>(cp), out); }

Void unicode_escape(Cursor& c, std::string& out) {
  auto n = hex_escape(c);
  if (!n) return std::unexpected(n.error());
  // A second surrogate half cannot come first. Refusing it here keeps push_utf8 from being handed
  // a half on its own.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(c.error(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  // After a first half, the other half must follow at once as its own escape. The byte is consumed
  // before the comparison, which places the error after it.
  for (char want : {'\\', 'u'}) {
    int p = c.peek();
    if (p < 0) return std::unexpected(c.error(kEofString));
    c.eat();
    if (p != want) return std::unexpected(c.error(kEndOfHexEscape));
  }
  auto n2 = hex_escape(c);
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(c.error(kLoneSurrogate));
  // Each half carries ten bits: D83D and DE00 give 0x3D and 0x200, combined to 0xF600, and adding
  // 0x10000 yields U+1F600.
  push_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

// The opening quote has been consumed.
R<std::string> parse_str(Cursor& c) {
  std::string out;
  for (;;) {
    int ch = c.peek();
    if (ch < 0) return std::unexpected(c.error(kEofString));
    c.eat();
    if (ch == '"') break;
    if (ch == '\\') {
      int e = c.next();
      if (e < 0) return std::unexpected(c.error(kEofString));
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (auto r = unicode_escape(c, out); !r) return std::unexpected(r.error());
          break;
        default: return std::unexpected(c.error(kInvalidEscape));
      }
      continue;
    }
    // Raw control characters are refused here; their escaped forms were handled above and never
    // reach this test. Bytes from 0x80 up pass through and are judged as a whole after the loop.
    if (ch < 0x20) return std::unexpected(c.error(kControlChar));
    out.push_back(static_cast<char>(ch));
  }
  // The check needs the complete string, since a character can span several bytes. The error
  // therefore stands after the closing quote, not at the bad byte.
  if (!is_valid_utf8(out)) return std::unexpected(c.error(kInvalidUnicode));
  return out;
}

// Decimal magnitude of a number lexeme (position of its first significant
// digit relative to the decimal point); tells overflow from underflow.
long long decimal_magnitude(std::string_view lex) {
  std::size_t e = lex.find_first_of("eE");
  std::string_view mant = lex.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = lex.substr(e + 1);
    bool neg = !es.empty() && es.front() == '-';
    if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
    // The cap keeps an exponent with very many digits from overflowing; one that large decides the
    // sign of the result anyway for a mantissa of ordinary length.
    for (char ch : es) exp = std::min(exp * 10 + (ch - '0'), 1000000000LL);
    if (neg) exp = -exp;
  }
  // Digits before the point count up from the first significant one, and zeros directly after the
  // point count down: 123.4 gives 3 and 0.001 gives -2. The exponent is then added, so 0.001e400
  // gives 398.
  long long mag = 0;
  bool seen_point = false, seen_sig = false;
  for (char ch : mant) {
    if (ch == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_sig && ch == '0') {
      if (seen_point) --mag;
      continue;
    }
    seen_sig = true;
    if (!seen_point) ++mag;
  }
  return mag + exp;
}

// A '-' sign, when there is one, has been consumed. A skipped number is
// only checked for its form, not its range.
R<Num> parse_number(Cursor& c, bool positive, bool skip = false) {
  // Taken after the sign, so the lexeme holds the magnitude alone and the sign is applied to the
  // result.
  std::size_t start = c.pos();
  int ch = c.next();
  if (ch < 0) return std::unexpected(c.error(kEofValue));
  if (ch == '0') {
    // A leading zero must stand alone before the point or exponent: 01 is refused, with the error
    // at the second digit.
    if (is_digit(c.peek())) return std::unexpected(c.peek_error(kInvalidNumber));
  } else if (ch >= '1' && ch <= '9') {
    while (is_digit(c.peek())) c.eat();
  } else {
    return std::unexpected(c.error(kInvalidNumber));
  }
  bool is_float = false;
  if (c.peek() == '.') {
    c.eat();
    std::size_t digits = 0;
    while (is_digit(c.peek())) {
      c.eat();
      ++digits;
    }
    // Tells a text that stops after the point from one that goes on with something other than a
    // digit.
    if (digits == 0) return std::unexpected(c.peek_error(c.peek() >= 0 ? kInvalidNumber : kEofValue));
    is_float = true;
  }
  if (c.peek() == 'e' || c.peek() == 'E') {
    c.eat();
    if (c.peek() == '+' || c.peek() == '-') c.eat();
    int d = c.next();
    if (d < 0) return std::unexpected(c.error(kEofValue));
    if (!is_digit(d)) return std::unexpected(c.error(kInvalidNumber));
    while (is_digit(c.peek())) c.eat();
    is_float = true;
  }
  // The returned value means nothing; ignore_value looks at success alone. A skipped 1e999 thus
  // passes, while reading it would be out of range.
  if (skip) return Num{Num::u};
  std::string_view lex = c.slice(start, c.pos());
  if (!is_float) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(lex.data(), lex.data() + lex.size(), v);
    // An integer too large for 64 bits is not an error: it falls through to the floating point
    // conversion below, so 18446744073709551616 becomes a double.
    if (ec == std::errc{}) {
      if (positive) return Num{Num::u, v};
      // Integers have no negative zero, so -0 is kept as floating point to preserve the sign.
      if (v == 0) return Num{Num::f, 0, 0, -0.0};
      // A magnitude of exactly 2^63 fits as the int64 minimum but not as a positive int64, so it
      // cannot be cast and negated like the smaller ones.
      if (v <= (std::uint64_t{1} << 63))
        return Num{Num::i, 0, v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(v)};
      // Below the int64 minimum the number continues as a double, and may lose precision.
      return Num{Num::f, 0, 0, -static_cast<double>(v)};
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(lex.data(), lex.data() + lex.size(), d);
  // from_chars reports overflow and underflow with the same code and leaves d unchanged, so the
  // lexeme has to tell them apart: 1e400 fails, while 1e-400 has magnitude -399 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(lex) > 0) return std::unexpected(c.error(kNumberOutOfRange));
    d = 0;
  } else if (ec != std::errc{} || std::isinf(d)) {
    return std::unexpected(c.error(kNumberOutOfRange));
  }
  return Num{Num::f, 0, 0, positive ? d : -d};
}

// Keeps the three kinds distinct in the built value, so describe_unexpected can later name the
// number as the text reader would.
json num_to_json(const Num& n) {
  switch (n.kind) {
    case Num::u: return json(n.uv);
    case Num::i: return json(n.iv);
    case Num::f: break;
  }
  return json(n.fv);
}

// Names the value at the cursor for "invalid type"; consumes a scalar.
Fail peek_invalid_type(Cursor& c, std::string_view expected) {
  std::string desc;
  switch (c.peek()) {
    case 'n':
      // Scalars are parsed to their end for two reasons: a malformed one reports its own syntax
      // error, and the type error of a sound one is placed after it.
      c.eat();
      if (auto r = parse_ident(c, "ull"); !r) return r.error();
      desc = "null";
      break;
    case 't':
      c.eat();
      if (auto r = parse_ident(c, "rue"); !r) return r.error();
      desc = "boolean `true`";
      break;
    case 'f':
      c.eat();
      if (auto r = parse_ident(c, "alse"); !r) return r.error();
      desc = "boolean `false`";
      break;
    case '-': {
      c.eat();
      auto n = parse_number(c, false);
      if (!n) return n.error();
      desc = describe_num(*n);
      break;
    }
    case '"': {
      c.eat();
      auto s = parse_str(c);
      if (!s) return s.error();
      desc = describe_string(*s);
      break;
    }
    // Containers are named from their bracket without being read, so the error stands just before
    // them.
    case '[': desc = "sequence"; break;
    case '{': desc = "map"; break;
    default:
      if (is_digit(c.peek())) {
        auto n = parse_number(c, true);
        if (!n) return n.error();
        desc = describe_num(*n);
        break;
      }
      // Nothing that could begin a JSON value: this is a syntax error, not a type error.
      return c.peek_error(kExpectedValue);
  }
  return c.error(invalid_type(desc, expected));
}

// Array element protocol: true when another element follows (the cursor
// is at it), false at the closing bracket (not consumed).
R<bool> next_element(Cursor& c, bool& first) {
  int p = c.ws();
  if (p == ']') return false;
  // The caller keeps the flag, starting at true, for one array. A comma before the first element
  // is not consumed here; it counts as the start of an element, and the element's reader rejects
  // it.
  if (p == ',' && !first) {
    c.eat();
    p = c.ws();
  } else if (p >= 0) {
    if (!first) return std::unexpected(c.peek_error(kExpectedListCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(c.peek_error(kEofList));
  }
  // Reached after a comma alone, because an empty or finished array has returned above.
  if (p == ']') return std::unexpected(c.peek_error(kTrailingComma));
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  return true;
}

Void end_seq(Cursor& c) {
  int p = c.ws();
  if (p == ']') {
    c.eat();
    return {};
  }
  // Matters for records read from arrays, whose reader stops after its last field without looking
  // further. A third element for two fields ends here as trailing characters, while a comma right
  // before the bracket is named as such.
  if (p == ',') {
    c.eat();
    // The argument is evaluated before the error is placed, so the position is that of the next
    // byte after the whitespace.
    return std::unexpected(c.peek_error(c.ws() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  if (p >= 0) return std::unexpected(c.peek_error(kTrailingCharacters));
  return std::unexpected(c.peek_error(kEofList));
}

// Object key protocol: the next key, or none at the closing brace (not
// consumed).
R<std::optional<std::string>> next_key(Cursor& c, bool& first) {
  int p = c.ws();
  // Leaves the brace for end_map, so the caller's loop and the closing step stay separate, as with
  // arrays.
  if (p == '}') return std::nullopt;
  if (p == ',' && !first) {
    c.eat();
    p = c.ws();
  } else if (p >= 0) {
    if (!first) return std::unexpected(c.peek_error(kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(c.peek_error(kEofObject));
  }
  if (p == '"') {
    c.eat();
    auto s = parse_str(c);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  // Reached after a comma alone, since a brace without one has returned above.
  if (p == '}') return std::unexpected(c.peek_error(kTrailingComma));
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  return std::unexpected(c.peek_error(kKeyMustBeString));
}

Void object_colon(Cursor& c) {
  int p = c.ws();
  if (p == ':') {
    c.eat();
    return {};
  }
  return std::unexpected(c.peek_error(p >= 0 ? kExpectedColon : kEofObject));
}

// Unlike end_seq it leaves a comma unconsumed, which affects where a failure without a position is
// placed after the closing attempt.
Void end_map(Cursor& c) {
  int p = c.ws();
  if (p == '}') {
    c.eat();
    return {};
  }
  if (p == ',') return std::unexpected(c.peek_error(kTrailingComma));
  if (p >= 0) return std::unexpected(c.peek_error(kTrailingCharacters));
  return std::unexpected(c.peek_error(kEofObject));
}

// Reads an array or object at the cursor with `body`, then closes it.
// A failure of the body wins over one of the closing, and is placed after
// the closing has been attempted.
template <class Body>
Void container(Cursor& c, bool is_array, Body&& body) {
  // Tested before the bracket is consumed, so the error points at the bracket that went too deep.
  if (!c.enter()) return std::unexpected(c.peek_error(kRecursionLimit));
  c.eat();
  Void ret = body();
  c.leave();
  // Runs even after a failed body, because it moves the cursor to the place where an unplaced
  // failure is reported. When {"a":1} lacks a required field, the closing brace is consumed first
  // and the error reads column 7.
  Void end = is_array ? end_seq(c) : end_map(c);
  if (!ret) return std::unexpected(c.fix(std::move(ret).error()));
  return end;
}

// Any value, built as nlohmann::json.
R<json> parse_any(Cursor& c) {
  int p = c.ws();
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  switch (p) {
    case 'n':
      c.eat();
      if (auto r = parse_ident(c, "ull"); !r) return std::unexpected(r.error());
      return json(nullptr);
    case 't':
      c.eat();
      if (auto r = parse_ident(c, "rue"); !r) return std::unexpected(r.error());
      return json(true);
    case 'f':
      c.eat();
      if (auto r = parse_ident(c, "alse"); !r) return std::unexpected(r.error());
      return json(false);
    case '-': {
      c.eat();
      auto n = parse_number(c, false);
      if (!n) return std::unexpected(n.error());
      return num_to_json(*n);
    }
    case '"': {
      c.eat();
      auto s = parse_str(c);
      if (!s) return std::unexpected(s.error());
      return json(std::move(*s));
    }
    case '[': {
      json arr = json::array();
      // The recursion goes through container, which bounds the nesting and with it the use of the
      // call stack.
      auto r = container(c, true, [&]() -> Void {
        bool first = true;
        for (;;) {
          auto more = next_element(c, first);
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          auto e = parse_any(c);
          if (!e) return std::unexpected(e.error());
          arr.push_back(std::move(*e));
        }
      });
      if (!r) return std::unexpected(r.error());
      return arr;
    }
    case '{': {
      json obj = json::object();
      auto r = container(c, false, [&]() -> Void {
        bool first = true;
        for (;;) {
          auto key = next_key(c, first);
          if (!key) return std::unexpected(key.error());
          if (!*key) return {};
          // The key has been consumed; the colon must be taken before parse_any, which would
          // reject it as a value.
          if (auto col = object_colon(c); !col) return col;
          auto v = parse_any(c);
          if (!v) return std::unexpected(v.error());
          obj[std::move(**key)] = std::move(*v);  // a repeated key: the last wins
        }
      });
      if (!r) return std::unexpected(r.error());
      return obj;
    }
    default:
      if (is_digit(p)) {
        auto n = parse_number(c, true);
        if (!n) return std::unexpected(n.error());
        return num_to_json(*n);
      }
      return std::unexpected(c.peek_error(kExpectedValue));
  }
}

// Skips one value without building it; iterative, so depth is no limit.
Void ignore_value(Cursor& c) {
  // Holds the containers open around the current one, as their opening brackets. For {"a":[1]} it
  // holds the brace and then the square bracket while 1 is read; both are popped as the closing
  // brackets arrive.
  std::vector<char> stack;
  for (;;) {
    int p = c.ws();
    if (p < 0) return std::unexpected(c.peek_error(kEofValue));
    std::optional<char> opened;
    switch (p) {
      case 'n': c.eat(); if (auto r = parse_ident(c, "ull"); !r) return r; break;
      case 't': c.eat(); if (auto r = parse_ident(c, "rue"); !r) return r; break;
      case 'f': c.eat(); if (auto r = parse_ident(c, "alse"); !r) return r; break;
      case '-': {
        c.eat();
        // The last argument asks for a check of the form alone, so a number out of range does not
        // fail a field nobody reads.
        if (auto n = parse_number(c, false, true); !n) return std::unexpected(n.error());
        break;
      }
      case '"': {
        c.eat();
        // A skipped string is still fully parsed, so a bad escape or invalid UTF-8 in an unknown
        // field fails the whole read.
        if (auto s = parse_str(c); !s) return std::unexpected(s.error());
        break;
      }
      case '[':
      case '{':
        c.eat();
        opened = static_cast<char>(p);
        break;
      default:
        if (is_digit(p)) {
          if (auto n = parse_number(c, true, true); !n) return std::unexpected(n.error());
          break;
        }
        return std::unexpected(c.peek_error(kExpectedValue));
    }
    char frame;
    // False directly after an opening bracket, where a comma is not allowed, and true once a value
    // is complete.
    bool accept_comma;
    if (opened) {
      frame = *opened;
      accept_comma = false;
    } else {
      // A finished value outside any container is the whole value to skip.
      if (stack.empty()) return {};
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Close every container that ends here.
    for (;;) {
      int q = c.ws();
      // After the comma the loop expects a value or a key, so a skipped [1,] fails with "expected
      // value" where next_element would name the trailing comma.
      if (q == ',' && accept_comma) {
        c.eat();
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        c.eat();
        // The outermost container has just closed. Otherwise the closed one counts as a finished
        // value of its parent, and the loop checks whether the parent ends here too.
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (q >= 0) {
        if (accept_comma)
          return std::unexpected(
              c.peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        break;
      }
      return std::unexpected(c.peek_error(frame == '[' ? kEofList : kEofObject));
    }
    // Key and colon are taken here, so the outer loop starts at a value for objects and arrays
    // alike.
    if (frame == '{') {
      int q = c.ws();
      if (q == '"') {
        c.eat();
      } else {
        return std::unexpected(c.peek_error(q >= 0 ? kKeyMustBeString : kEofObject));
      }
      if (auto s = parse_str(c); !s) return std::unexpected(s.error());
      if (auto col = object_colon(c); !col) return col;
    }
    // The frame goes back because its next value is still to be read; it was off the stack while
    // the code looked for its end.
    stack.push_back(frame);
  }
}

Void text_record(Cursor& c, const RecordCore& core, void* rec);

R<std::string> text_string(Cursor& c) {
  int p = c.ws();
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  if (p != '"') return std::unexpected(peek_invalid_type(c, "a string"));
  c.eat();
  return parse_str(c);
}

// Whether the value at the cursor is null (then consumed).
R<bool> text_null(Cursor& c) {
  // A value starting with n can be nothing but null, so any other continuation is a syntax error
  // and there is no need to step back.
  if (c.ws() != 'n') return false;
  c.eat();
  if (auto r = parse_ident(c, "ull"); !r) return std::unexpected(r.error());
  return true;
}

R<bool> text_bool(Cursor& c) {
  int p = c.ws();
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  if (p == 't' || p == 'f') {
    c.eat();
    if (auto r = parse_ident(c, p == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return p == 't';
  }
  return std::unexpected(peek_invalid_type(c, "a boolean"));
}

R<std::uint64_t> text_uint(Cursor& c, const FieldDesc& f) {
  int p = c.ws();
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  // A minus is let through so that -5 is reported as an invalid value with its number, not as a
  // syntax error.
  if (p != '-' && !is_digit(p)) return std::unexpected(peek_invalid_type(c, uint_name(f)));
  if (p == '-') c.eat();
  auto n = parse_number(c, p != '-');
  if (!n) return std::unexpected(n.error());
  auto u = number_to_uint(*n, f);
  // The range check knows no position. Placing it here puts the error right after the number
  // instead of after the enclosing container.
  if (!u) return std::unexpected(c.fix(u.error()));
  return *u;
}

// A sequence whose elements are read by `element`.
template <class Element>
Void text_seq(Cursor& c, Element&& element) {
  int p = c.ws();
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  if (p != '[') return std::unexpected(peek_invalid_type(c, "a sequence"));
  return container(c, true, [&]() -> Void {
    bool first = true;
    for (;;) {
      // Consumes the comma between elements and stops at the bracket, which container then takes.
      auto more = next_element(c, first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto r = element(); !r) return r;
    }
  });
}

// The counterpart of value_field on the text route: the same kinds and member types, but it
// consumes the value from the cursor. For optional kinds null is tried first, since the plain
// readers would report it as a wrong type.
Void text_field(Cursor& c, const FieldDesc& f, void* rec) {
  void* m = f.member(rec);
  switch (f.kind) {
    case FieldKind::text: {
      auto s = text_string(c);
      if (!s) return std::unexpected(s.error());
      *static_cast<std::string*>(m) = std::move(*s);
      return {};
    }
    case FieldKind::opt_text: {
      auto& o = *static_cast<std::optional<std::string>*>(m);
      auto null = text_null(c);
      if (!null) return std::unexpected(null.error());
      if (*null) {
        o.reset();
        return {};
      }
      auto s = text_string(c);
      if (!s) return std::unexpected(s.error());
      o = std::move(*s);
      return {};
    }
    case FieldKind::opt_bool:
    case FieldKind::boolean: {
      if (f.kind == FieldKind::opt_bool) {
        auto null = text_null(c);
        if (!null) return std::unexpected(null.error());
        if (*null) {
          static_cast<std::optional<bool>*>(m)->reset();
          return {};
        }
      }
      auto b = text_bool(c);
      if (!b) return std::unexpected(b.error());
      if (f.kind == FieldKind::opt_bool)
        *static_cast<std::optional<bool>*>(m) = *b;
      else
        *static_cast<bool*>(m) = *b;
      return {};
    }
    case FieldKind::text_list: {
      auto& list = *static_cast<std::vector<std::string>*>(m);
      list.clear();
      return text_seq(c, [&]() -> Void {
        auto s = text_string(c);
        if (!s) return std::unexpected(s.error());
        list.push_back(std::move(*s));
        return {};
      });
    }
    case FieldKind::uint:
    case FieldKind::opt_uint: {
      bool optional = f.kind == FieldKind::opt_uint;
      if (optional) {
        auto null = text_null(c);
        if (!null) return std::unexpected(null.error());
        if (*null) {
          // Works on a core of this one field, so the other members of the record are untouched.
          reset_fields(RecordCore{"", {f}}, rec);
          return {};
        }
      }
      auto u = text_uint(c, f);
      if (!u) return std::unexpected(u.error());
      store_uint(f, m, *u, optional);
      return {};
    }
    case FieldKind::opt_value: {
      auto& o = *static_cast<std::optional<json>*>(m);
      auto null = text_null(c);
      if (!null) return std::unexpected(null.error());
      if (*null) {
        o.reset();
        return {};
      }
      auto v = parse_any(c);
      if (!v) return std::unexpected(v.error());
      o = std::move(*v);
      return {};
    }
    case FieldKind::record: return text_record(c, *f.sub, m);
    case FieldKind::record_list: {
      // The record is appended before it is read, so a failing element stays in the list half
      // filled.
      return text_seq(c, [&]() -> Void { return text_record(c, *f.sub, f.append(m)); });
    }
  }
  return {};
}

Void text_record_map(Cursor& c, const RecordCore& core, void* rec) {
  reset_fields(core, rec);
  std::vector<bool> seen(core.fields.size(), false);
  bool first = true;
  for (;;) {
    auto key = next_key(c, first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t idx = 0;
    const FieldDesc* f = find_field(core, **key, idx);
    // A known field given twice is an error here, in contrast to parse_any. The pointer is tested
    // first because idx stays 0 for an unknown key; repeated unknown keys are simply skipped.
    if (f && seen[idx]) return std::unexpected(data_fail("duplicate field `" + f->name + "`"));
    if (auto col = object_colon(c); !col) return col;
    if (!f) {
      if (auto r = ignore_value(c); !r) return r;
      continue;
    }
    seen[idx] = true;
    if (auto r = text_field(c, *f, rec); !r) return r;
  }
  for (std::size_t i = 0; i < core.fields.size(); ++i)
    if (!seen[i] && is_required(core.fields[i].kind))
      return std::unexpected(data_fail("missing field `" + core.fields[i].name + "`"));
  return {};
}

Void text_record_seq(Cursor& c, const RecordCore& core, void* rec) {
  reset_fields(core, rec);
  bool first = true;
  for (std::size_t i = 0; i < core.fields.size(); ++i) {
    auto more = next_element(c, first);
    if (!more) return std::unexpected(more.error());
    // The bracket is not consumed, so each further call gives false again and the remaining fields
    // are checked one by one for a default.
    if (!*more) {
      if (is_defaulted(core.fields[i].kind)) continue;
      return std::unexpected(data_fail(invalid_length_struct(i, core)));
    }
    if (auto r = text_field(c, core.fields[i], rec); !r) return r;
  }
  // Does not look for further elements; end_seq, called by container, reports them.
  return {};
}

Void text_record(Cursor& c, const RecordCore& core, void* rec) {
  int p = c.ws();
  if (p < 0) return std::unexpected(c.peek_error(kEofValue));
  // The brace is still at the cursor: container consumes it, counts the depth, and closes the
  // object after the fields were read.
  if (p == '{') return container(c, false, [&] { return text_record_map(c, core, rec); });
  if (p == '[') return container(c, true, [&] { return text_record_seq(c, core, rec); });
  return std::unexpected(peek_invalid_type(c, struct_expected(core)));
}

Void end_of_text(Cursor& c) {
  // Whitespace after the value is allowed, anything else is not.
  if (c.ws() >= 0) return std::unexpected(c.peek_error(kTrailingCharacters));
  return {};
}

std::string fail_text(const Fail& f) { return JsonTextError{f.msg, f.line, f.column}.text(); }

}  // namespace

// The out pointer must refer to the record type that core describes; nothing here can verify it.
// The same holds for the text entry points below.
TextResult<void> read_value(const RecordCore& core, const nlohmann::json& v, void* out) {
  return value_record(core, v, out);
}

TextResult<void> read_text(const RecordCore& core, std::string_view text, void* out) {
  Cursor c(text);
  if (auto r = text_record(c, core, out); !r) return std::unexpected(fail_text(r.error()));
  // Checked after the record was filled, so trailing text makes the read fail although out already
  // holds every field.
  if (auto r = end_of_text(c); !r) return std::unexpected(fail_text(r.error()));
  return {};
}

TextResult<void> read_list_text(const RecordCore& core, std::string_view text, void* out_vec,
                                const std::function<void*(void*)>& append) {
  Cursor c(text);
  // Nothing here empties the target first: elements are added through append to what it holds, and
  // those read before a failure remain.
  auto r = text_seq(c, [&]() -> Void { return text_record(c, core, append(out_vec)); });
  if (!r) return std::unexpected(fail_text(r.error()));
  if (auto e = end_of_text(c); !e) return std::unexpected(fail_text(e.error()));
  return {};
}

}  // namespace json_read_detail

std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text) {
  using namespace json_read_detail;
  Cursor c(text);
  auto v = parse_any(c);
  if (v) {
    if (auto e = end_of_text(c); !e) v = std::unexpected(e.error());
  }
  if (!v) return std::unexpected(JsonTextError{v.error().msg, v.error().line, v.error().column});
  return std::move(*v);
}

// The same as parse_json_text, with the position folded into the message for callers that just
// show it.
TextResult<nlohmann::json> parse_json(std::string_view text) {
  auto v = parse_json_text(text);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

// Uses the words of peek_invalid_type, so a wrong type reads alike whether it came from a parsed
// value or from text.
std::string describe_unexpected(const nlohmann::json& v) {
  using namespace json_read_detail;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value is what nlohmann returns from a failed parse without exceptions, as
    // JsonLineBuffer::next may pass on; it is described as null.
    case T::discarded: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return describe_num(Num{Num::i, 0, v.get<std::int64_t>()});
    case T::number_unsigned: return describe_num(Num{Num::u, v.get<std::uint64_t>()});
    case T::number_float: return describe_num(Num{Num::f, 0, 0, v.get<double>()});
    case T::string: return describe_string(v.get_ref<const std::string&>());
    case T::binary: return "byte array";
    case T::array: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

}  // namespace pennorak::util
