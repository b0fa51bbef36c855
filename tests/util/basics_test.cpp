/*
 * Pins the exact output of small helpers for hashing, time text, random ids, JSON text and a lock
 * that remembers a failure. The tests share no state, and most compare whole strings, so even a
 * small change of format fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "util/json_write.h"
#include "util/poison_mutex.h"
#include "util/siphash.h"
#include "util/time.h"
#include "util/uuid.h"

using namespace pennorak::util;

TEST(SipHash13, ZeroKeyKnownValue) {
  SipHasher13 h;
  h.write("abc");
  h.write_byte(0xFF);
  // The cast keeps only the low 32 bits of the hash.
  EXPECT_EQ(static_cast<std::uint32_t>(h.finish()), 0x895a251du);
}

TEST(SipHash13, IncrementalEqualsWhole) {
  std::string s = "the quick brown fox jumps over the lazy dog";
  SipHasher13 whole;
  whole.write(s);
  SipHasher13 parts;
  // One byte per call makes the hasher carry unfinished 8-byte words between writes; the 43 bytes
  // make five full words and a tail of three.
  for (char c : s) parts.write(&c, 1);
  EXPECT_EQ(whole.finish(), parts.finish());
}

TEST(Rfc3339, FractionDigits) {
  using namespace std::chrono;
  sys_time<nanoseconds> base = sys_days{year{2026} / 12 / 17} + hours{19} + minutes{5} + seconds{7};
  // The fraction has no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 120ms gives .120 and 5us gives .000005.
  struct Case {
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {0ns, "2026-12-17T19:05:07+00:00"},
      {120ms, "2026-12-17T19:05:07.120+00:00"},
      {5us, "2026-12-17T19:05:07.000005+00:00"},
      {7ns, "2026-12-17T19:05:07.000000007+00:00"},
  };
  for (const auto& c : cases) {
    // The 7ns case needs a system clock that counts nanoseconds; a coarser one would lose it in
    // this cast.
    auto t = time_point_cast<system_clock::duration>(base + c.extra);
    EXPECT_EQ(format_rfc3339_utc(t), c.want);
  }
}

TEST(Uuid, Version4Shape) {
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  // Stops the test before a shorter string could be indexed. Position 14, after the second dash,
  // holds the version digit.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(JsonWrite, Floats) {
  // The shortest digits that read back as the same double, with ".0" added to whole numbers.
  // Exponents start at 1e16 on the large side, while 1e15 is written out; on the small side
  // 0.00001 is plain and 1e-7 is not.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},       {0.5, "0.5"},     {1e-7, "1e-7"},           {0.00001, "0.00001"},
      {1e16, "1e16"},     {1e15, "1000000000000000.0"},               {123.456, "123.456"},
      {-2.5, "-2.5"},     {0.0, "0.0"},     {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.want) << c.v;
  // JSON has no NaN or infinity, so both are written as null.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(json_string("a\"b\\c\n\t\x01/é中"), "\"a\\\"b\\\\c\\n\\t\\u0001/é中\"");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the output stays valid.
  EXPECT_EQ(json_string("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

TEST(JsonWrite, RecordOrderAndDynamicSortedKeys) {
  JsonWriter w;
  auto dyn = nlohmann::json::parse(R"({"b":1,"a":{"d":2.0,"c":[true,null]}})");
  // Fields appear in call order, while keys inside a parsed value are sorted. An empty optional
  // vanishes with field_opt but is written as null by field_or_null.
  w.begin_object()
      .field("kind", "x")
      .field("zeta", std::int64_t{-3})
      .field_opt("skip", std::optional<std::string>{})
      .field_or_null("nothing", std::optional<std::string>{})
      .field("value", dyn)
      .end_object();
  EXPECT_EQ(w.str(), R"({"kind":"x","zeta":-3,"nothing":null,"value":{"a":{"c":[true,null],"d":2.0},"b":1}})");
}

TEST(JsonWrite, WrittenTextIsCopiedOutAsItIs) {
  // The raw text is copied in without being parsed or reformatted. An ordinary binary value is not
  // mistaken for it: it is written as null and has no raw text.
  const nlohmann::json v{{"rows", raw_json(R"([["1","x"],[]])")}, {"a", 1}, {"bin", nlohmann::json::binary({1, 2})}};
  EXPECT_EQ(to_json_text(v), R"({"a":1,"bin":null,"rows":[["1","x"],[]]})");
  EXPECT_EQ(raw_json_text(v["bin"]), std::nullopt);
}

TEST(PoisonMutex, ExceptionWhileHeldPoisons) {
  PoisonMutex<int> m(1);
  try {
    // The guard lives inside the try block, so the exception destroys it while unwinding, and that
    // is what marks the lock. Later calls get an error instead of a guard.
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}
