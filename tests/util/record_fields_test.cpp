// One field list gives a record's JSON text and its strict reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/fields.h"
#include "util/record_json.h"

using namespace pennorak::util;

namespace {

// The tests fill this by position, so reordering the members breaks their initializers or changes
// what they mean.
struct Entry {
  std::string id;
  std::optional<std::string> note;   // null when absent
  std::optional<std::string> extra;  // left out when absent
  bool pinned = false;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  std::optional<bool> shared;
  bool operator==(const Entry&) const = default;
};

// The order here is the order of keys in the written JSON. Only extra drops its key when empty;
// the other optionals write null.
constexpr auto kEntryFields =
    fields(field("id", &Entry::id), field("note", &Entry::note), field("extra", &Entry::extra).omit_when_absent(),
           field("pinned", &Entry::pinned), field("count", &Entry::count), field("tags", &Entry::tags),
           field("shared", &Entry::shared));

struct StampedEntry : Entry {
  std::optional<std::string> stamp;
  bool operator==(const StampedEntry&) const = default;
};

constexpr auto kStampedFields = kEntryFields.extended<StampedEntry>(field("stamp", &StampedEntry::stamp));

TEST(RecordFields, WritesInListOrderWithNullsAndOmissions) {
  // With every optional empty, shared must be written as null, not false, and the empty list as
  // [].
  Entry bare{"e1", std::nullopt, std::nullopt, false, 0, {}, std::nullopt};
  EXPECT_EQ(record_json(bare, kEntryFields),
            R"({"id":"e1","note":null,"pinned":false,"count":0,"tags":[],"shared":null})");

  // The quote inside extra checks that string values are escaped on writing.
  Entry full{"e2", "n", "x\"y", true, 7, {"a", "b"}, true};
  EXPECT_EQ(record_json(full, kEntryFields),
            R"({"id":"e2","note":"n","extra":"x\"y","pinned":true,"count":7,"tags":["a","b"],"shared":true})");

  std::vector<Entry> two{bare, full};
  EXPECT_EQ(record_list_json<Entry>(two, kEntryFields),
            "[" + record_json(bare, kEntryFields) + "," + record_json(full, kEntryFields) + "]");
  EXPECT_EQ(record_list_json<Entry>({}, kEntryFields), "[]");
}

TEST(RecordFields, ReadsBackWhatItWrites) {
  static const auto spec = record_spec("Entry", kEntryFields);
  // The first entry covers both forms of absence, a null note and no key for extra, which must
  // read back alike. The second has the largest 32-bit count and non-ASCII text.
  for (const Entry& e : {Entry{"e1", std::nullopt, std::nullopt, false, 0, {}, std::nullopt},
                         Entry{"e2", "n", "x\"y", true, 4294967295u, {"a", "ü"}, false}}) {
    auto back = spec.read_text(record_json(e, kEntryFields));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
  }
  // Unknown keys are skipped; missing optionals, list and flag take their defaults.
  auto sparse = spec.read_text(R"({"other":[1],"id":"e3","count":1})");
  ASSERT_TRUE(sparse) << sparse.error();
  // Only id and count were required in that input.
  EXPECT_EQ(*sparse, (Entry{"e3", std::nullopt, std::nullopt, false, 1, {}, std::nullopt}));
}

TEST(RecordFields, ReaderRefusesWithTheFixedTexts) {
  static const auto spec = record_spec("Entry", kEntryFields);
  struct Case {
    const char* text;
    // A flag may be left out but not null: pinned has a default for a missing key only. Columns
    // mark where reading stopped, so the second id key is refused at its closing quote, column 14.
    const char* want;
  } cases[] = {
      {R"({"count":1})", "missing field `id` at line 1 column 11"},
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","id":"b","count":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":7,"count":1})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"a","count":1,"pinned":null})", "invalid type: null, expected a boolean at line 1 column 33"},
      {"5", "invalid type: integer `5`, expected struct Entry at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = spec.read_text(c.text);
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.text;
  }
}

TEST(RecordFields, ExtendedListKeepsTheBaseFieldsFirst) {
  StampedEntry s;
  s.id = "e";
  s.count = 2;
  s.stamp = "t";
  EXPECT_EQ(record_json(s, kStampedFields),
            R"({"id":"e","note":null,"pinned":false,"count":2,"tags":[],"shared":null,"stamp":"t"})");
  // Checked at compile time: extending adds one field and loses none of the base list.
  static_assert(kStampedFields.size() == kEntryFields.size() + 1);
  auto back = record_spec("StampedEntry", kStampedFields).read_text(record_json(s, kStampedFields));
  ASSERT_TRUE(back) << back.error();
  // The defaulted comparison includes the Entry base, so the inherited fields are checked along
  // with stamp.
  EXPECT_EQ(*back, s);
}

}  // namespace
