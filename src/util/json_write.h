#pragma once
// Compact JSON writing with the program's own rules: records keep their
// declared field order (the caller writes keys in order), dynamic values
// (nlohmann::json) list object keys in ascending byte order, text is
// escaped minimally and written as UTF-8, and numbers use the shortest
// round-trip form (whole floats keep ".0"; non-finite floats are null).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::util {

// Appends s as a JSON string literal. Invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

// The shortest decimal form that reads back to the same double;
// "null" when not finite.
std::string format_f64(double v);

// A JSON text already written, carried inside a dynamic value as it is
// and copied out unchanged by append_json_value: for an answer too large
// to build as a tree first. The text must be valid JSON.
nlohmann::json raw_json(std::string_view text);
// The text of a value made by raw_json; nothing for any other value.
std::optional<std::string_view> raw_json_text(const nlohmann::json& v);

// A dynamic value in compact form, keys sorted by byte order.
void append_json_value(std::string& out, const nlohmann::json& v);
std::string to_json_text(const nlohmann::json& v);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(std::uint64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(unsigned n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(double d);
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& null();
  // Already-serialised JSON, inserted as is.
  JsonWriter& raw(std::string_view json);
  JsonWriter& value(const std::vector<std::string>& list);

  // field(k, v): key then value. Optional fields are the caller's choice:
  // field_opt leaves an absent value out, field_or_null writes null.
  template <class V>
  JsonWriter& field(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }
  template <class V>
  JsonWriter& field_opt(std::string_view k, const std::optional<V>& v) {
    if (v) field(k, *v);
    return *this;
  }
  template <class V>
  JsonWriter& field_or_null(std::string_view k, const std::optional<V>& v) {
    key(k);
    return v ? value(*v) : null();
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace pennorak::util
