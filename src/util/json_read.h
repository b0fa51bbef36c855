#pragma once
// Strict reading of JSON records.
//
// A record type is described once by a RecordSpec (its name and its fields
// in declaration order) and can then be read
//  - from a parsed value (command arguments): an object is visited in
//    ascending key order, an array gives the fields by position;
//  - from JSON text (stored records): keys are taken in text order, a
//    repeated field is refused, and every message ends with
//    " at line L column C".
// Unknown keys are skipped. The failure texts follow one fixed
// vocabulary ("missing field `f`", "invalid type: integer `7`, expected
// a string", ...) that the page and stored data rely on.
//
//   struct Cancel { std::string session_id; };
//   const auto spec = RecordSpec<Cancel>("CancelTurnRequest").text("session_id", &Cancel::session_id);
//   TextResult<Cancel> r = spec.read(args.at("req"));
//
// A record that is also written out takes its spec from its field list
// (record_spec in util/record_json.h) instead.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace pennorak::util {

// A syntax or data error met while reading JSON text. line is 1-based;
// column counts the bytes of the line consumed when the error was found.
struct JsonTextError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // message + " at line L column C" (the message alone when line is 0).
  std::string text() const;
};

// Parses exactly one JSON value (surrounding whitespace allowed), with
// nesting limited to 127 levels. Repeated keys: the last one counts.
// Never throws.
std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text);

// parse_json_text with the error flattened to its text.
TextResult<nlohmann::json> parse_json(std::string_view text);

// How an unexpected value is named in "invalid type: {}, expected {}":
// null, boolean `true`, integer `5`, floating point `1.5`, string "a",
// sequence, map.
std::string describe_unexpected(const nlohmann::json& v);

namespace json_read_detail {

enum class FieldKind {
  text,           // std::string, required
  opt_text,       // std::optional<std::string>, null = none
  opt_bool,       // std::optional<bool>, null = none
  boolean,        // bool, defaulted
  text_list,      // std::vector<std::string>, defaulted to empty
  uint,           // std::uint32_t / std::uint64_t, required
  opt_uint,       // std::optional<std::uint32_t / std::uint64_t>, null = none
  opt_value,      // std::optional<nlohmann::json>, null = none
  record,         // nested record, required
  record_list,    // std::vector<record>, defaulted to empty
};

struct RecordCore;

struct FieldDesc {
  std::string name;
  FieldKind kind;
  bool bool_default = false;
  bool u32 = false;  // uint kinds: 32-bit target
  std::shared_ptr<const RecordCore> sub;  // record kinds
  // Address of the member inside the record object.
  std::function<void*(void*)> member;
  // record_list: appends a default element to the vector, returns it;
  // empties the vector.
  std::function<void*(void*)> append;
  std::function<void(void*)> clear;
};

struct RecordCore {
  std::string name;
  std::vector<FieldDesc> fields;
};

TextResult<void> read_value(const RecordCore& core, const nlohmann::json& v, void* out);
TextResult<void> read_text(const RecordCore& core, std::string_view text, void* out);
// A JSON text holding an array of records.
TextResult<void> read_list_text(const RecordCore& core, std::string_view text, void* out_vec,
                                const std::function<void*(void*)>& append);

}  // namespace json_read_detail

template <class T>
class RecordSpec {
 public:
  using Kind = json_read_detail::FieldKind;

  // `name` is the record's name in messages ("struct {name}").
  explicit RecordSpec(std::string name) : core_(std::make_shared<json_read_detail::RecordCore>()) {
    core_->name = std::move(name);
  }

  // Required text.
  RecordSpec& text(std::string key, std::string T::*m) { return add(std::move(key), Kind::text, m); }
  // Optional text: missing or null is none.
  RecordSpec& opt_text(std::string key, std::optional<std::string> T::*m) {
    return add(std::move(key), Kind::opt_text, m);
  }
  // Optional boolean: missing or null is none.
  RecordSpec& opt_bool(std::string key, std::optional<bool> T::*m) { return add(std::move(key), Kind::opt_bool, m); }
  // Boolean with a default for a missing key (null is a type error).
  RecordSpec& boolean(std::string key, bool T::*m, bool def = false) {
    add(std::move(key), Kind::boolean, m);
    core_->fields.back().bool_default = def;
    return *this;
  }
  // List of texts, empty when missing (null is a type error).
  RecordSpec& text_list(std::string key, std::vector<std::string> T::*m) {
    return add(std::move(key), Kind::text_list, m);
  }
  // Required unsigned integer (u32 or u64 by the member's type).
  template <class U>
    requires(std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>)
  RecordSpec& uint(std::string key, U T::*m) {
    add(std::move(key), Kind::uint, m);
    core_->fields.back().u32 = std::is_same_v<U, std::uint32_t>;
    return *this;
  }
  // Optional unsigned integer: missing or null is none.
  template <class U>
    requires(std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>)
  RecordSpec& opt_uint(std::string key, std::optional<U> T::*m) {
    add(std::move(key), Kind::opt_uint, m);
    core_->fields.back().u32 = std::is_same_v<U, std::uint32_t>;
    return *this;
  }
  // Any JSON value, kept parsed; missing or null is none.
  RecordSpec& opt_value(std::string key, std::optional<nlohmann::json> T::*m) {
    return add(std::move(key), Kind::opt_value, m);
  }
  // Required nested record.
  template <class U>
  RecordSpec& record(std::string key, U T::*m, const RecordSpec<U>& spec) {
    add(std::move(key), Kind::record, m);
    core_->fields.back().sub = spec.core();
    return *this;
  }
  // List of nested records, empty when missing (null is a type error).
  template <class U>
  RecordSpec& record_list(std::string key, std::vector<U> T::*m, const RecordSpec<U>& spec) {
    add(std::move(key), Kind::record_list, m);
    auto& f = core_->fields.back();
    f.sub = spec.core();
    f.append = [](void* vec) -> void* { return &static_cast<std::vector<U>*>(vec)->emplace_back(); };
    f.clear = [](void* vec) { static_cast<std::vector<U>*>(vec)->clear(); };
    return *this;
  }

  // From a parsed value: object or positional array. Messages carry no
  // position.
  TextResult<T> read(const nlohmann::json& v) const {
    T out{};
    PNK_TRY_VOID(json_read_detail::read_value(*core_, v, &out));
    return out;
  }

  // From JSON text holding one record (whitespace may surround it).
  TextResult<T> read_text(std::string_view text) const {
    T out{};
    PNK_TRY_VOID(json_read_detail::read_text(*core_, text, &out));
    return out;
  }

  // From JSON text holding an array of records.
  TextResult<std::vector<T>> read_list_text(std::string_view text) const {
    std::vector<T> out;
    PNK_TRY_VOID(json_read_detail::read_list_text(
        *core_, text, &out, [](void* vec) -> void* { return &static_cast<std::vector<T>*>(vec)->emplace_back(); }));
    return out;
  }

  const std::string& name() const { return core_->name; }
  std::shared_ptr<const json_read_detail::RecordCore> core() const { return core_; }

 private:
  template <class M>
  RecordSpec& add(std::string key, Kind kind, M T::*m) {
    json_read_detail::FieldDesc f;
    f.name = std::move(key);
    f.kind = kind;
    f.member = [m](void* rec) -> void* { return &(static_cast<T*>(rec)->*m); };
    core_->fields.push_back(std::move(f));
    return *this;
  }

  std::shared_ptr<json_read_detail::RecordCore> core_;
};

}  // namespace pennorak::util
