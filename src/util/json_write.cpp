/*
 * Turns values into compact JSON text by appending to a caller's string, either from a dynamic
 * value in one go or piece by piece through JsonWriter. Both routes share the same string escaping
 * and float formatting, so a value reads the same whichever way it is written. The dynamic route
 * recurses through arrays and objects, and copies marked binary values out as finished JSON.
 * JsonWriter keeps a stack with one flag per open container, plus a flag for a key awaiting its
 * value, and places commas from these. It doesn't check nesting, so the caller must pair each
 * begin with its end and follow each key with one value.
 */
#include "util/json_write.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace pennorak::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    // The second byte is narrowed after E0 to refuse overlong forms, and after ED to refuse the
    // surrogates U+D800 to U+DFFF.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // The same narrowing for four bytes: F0 refuses overlong forms, F4 refuses code points above
    // U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_seq_len(s, i);
      if (len == 0) {
        // Only one byte is skipped, so valid text right after a bad byte survives. A cut-off
        // sequence E2 82 at the end therefore gives two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // value = 0.d1d2... * 10^kk
  int length = static_cast<int>(digits.size());
  // kk is where the decimal point falls, counted from the first digit. For 1500 the digits are
  // "15" and exp10 is 3, so kk is 4 and k is 2: two zeros are appended, giving "1500.0".
  int kk = exp10 + 1;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out.push_back('.');
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {
// The binary subtype that marks a written JSON text.
constexpr std::uint64_t kRawJsonSubtype = 0x4A53;
}  // namespace

nlohmann::json raw_json(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

// The view points into v's own bytes, so it is usable only while v lives and is not modified.
std::optional<std::string_view> raw_json_text(const nlohmann::json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawJsonSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void append_json_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += format_f64(v.get<double>()); break;
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case T::binary:
      // Binary data without the mark has no JSON form here and becomes null.
      if (auto raw = raw_json_text(v)) out += *raw;
      else out += "null";
      break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      // nlohmann::json keeps object keys in std::map order: ascending bytes.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        append_json_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_json_text(const nlohmann::json& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

// Runs before every key and value. A value straight after a key takes no comma, because the key
// already placed the one for the pair; at top level the stack is empty and nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  // Popping returns to the enclosing container, whose flag was already cleared when this object
  // began, so its next element gets a comma. Calling this with nothing open is undefined
  // behaviour.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}
JsonWriter& JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::value(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}
JsonWriter& JsonWriter::value(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}
JsonWriter& JsonWriter::value(double d) {
  before_value();
  out_ += format_f64(d);
  return *this;
}
JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  before_value();
  append_json_value(out_, v);
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}
// The text is neither checked nor escaped, so it must be exactly one complete JSON value; it still
// gets its comma like any other.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}
// An empty list gives "[]", and the list counts as a single value, so it can follow a key.
JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) value(std::string_view(s));
  return end_array();
}

}  // namespace pennorak::util
