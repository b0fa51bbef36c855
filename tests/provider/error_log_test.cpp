/*
 * Checks how provider failures are written to disk and how the retry setting is read. The log
 * tests pass append_provider_error_log a base path inside a temporary folder owned by the fixture,
 * then read the resulting JSON Lines file back byte for byte or compare file sizes to detect a
 * rotation. The retry tests need no files: they feed text straight to the parser, then go through
 * the environment variable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/provider/provider_error_log.h"
#include "support/temp_dir.h"
#include "util/time.h"

using namespace pennorak::agent;
namespace fs = std::filesystem;

namespace {

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = dir_.path() / "data"; }  // not there yet: the append makes it

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Appends go to this file; once it has passed the size limit, the next append moves it to old()
  // and starts a new one.
  fs::path log() const { return base_ / "logs" / "provider-errors.jsonl"; }
  fs::path old() const { return base_ / "logs" / "provider-errors.1.jsonl"; }

  pennorak::testing::TempDir dir_;
  fs::path base_;
};

ProviderFailure gemini_429() {
  ProviderFailure f;
  f.kind = ProviderFailureKind::RateLimit;
  f.status = 429;
  f.message = "Gemini 请求过于频繁或配额不足 (429)";
  return f;
}

}  // namespace

TEST_F(ErrorLogTest, FirstFailureCreatesTheLog) {
  auto f = gemini_429();
  // The entry is filled by position: timestamp, session, turn, model, attempts, failure. Unset
  // optional members are written as null, not left out.
  ASSERT_TRUE(append_provider_error_log(base_, {"2026-01-02T03:04:05+00:00", "s1", "t1", "gemini-3.8-flash", 0, f}));
  EXPECT_EQ(read(log()),
            "{\"ts\":\"2026-01-02T03:04:05+00:00\",\"session_id\":\"s1\",\"turn_id\":\"t1\","
            "\"model\":\"gemini-3.8-flash\",\"attempts\":0,\"kind\":\"rate_limit\",\"status\":429,"
            "\"provider_code\":null,\"message\":\"Gemini 请求过于频繁或配额不足 (429)\",\"detail\":null,"
            "\"retry_after_ms\":null}\n");

  ProviderFailure g;
  g.kind = ProviderFailureKind::Server;
  g.status = 500;
  g.provider_code = "E1";
  g.message = "line\n\"quoted\"";
  g.detail = "<html>";
  g.retry_after_ms = 7000;
  auto ts = pennorak::util::now_rfc3339();
  ASSERT_TRUE(append_provider_error_log(base_, {ts, "s1", "t1", "deepseek-flash", 2, g}));
  std::string text = read(log());
  // The newline inside the message is escaped in the JSON, so the first real newline in the file
  // is the end of the first record.
  auto second = text.substr(text.find('\n') + 1);
  EXPECT_EQ(second, "{\"ts\":\"" + ts +
                        "\",\"session_id\":\"s1\",\"turn_id\":\"t1\",\"model\":\"deepseek-flash\",\"attempts\":2,"
                        "\"kind\":\"server\",\"status\":500,\"provider_code\":\"E1\","
                        "\"message\":\"line\\n\\\"quoted\\\"\",\"detail\":\"<html>\",\"retry_after_ms\":7000}\n");
  EXPECT_TRUE(ts.ends_with("+00:00"));
}

TEST_F(ErrorLogTest, RotatesPastOneMillionBytes) {
  auto f = gemini_429();
  fs::create_directories(log().parent_path());
  {
    // The unnamed stream closes at the end of the statement, so all 1,000,000 bytes are on disk
    // before the append looks at the size.
    std::ofstream(log(), std::ios::binary) << std::string(1'000'000, 'a');
  }
  ASSERT_TRUE(append_provider_error_log(base_, {"ts", "s", "t", "m", 0, f}));
  EXPECT_FALSE(fs::exists(old()));  // exactly 1,000,000 bytes: appended to
  EXPECT_GT(fs::file_size(log()), 1'000'000u);

  {
    std::ofstream(old(), std::ios::binary) << "older generation";
  }
  // The file now holds 1,000,000 bytes plus one record, so it is past the limit before the next
  // append. Finding exactly this size in old() shows that the file was moved first and the new
  // record went into a fresh one.
  auto big = fs::file_size(log());
  ASSERT_TRUE(append_provider_error_log(base_, {"ts2", "s", "t", "m", 1, f}));
  EXPECT_EQ(fs::file_size(old()), big);  // replaced the older generation
  std::string fresh = read(log());
  EXPECT_TRUE(fresh.starts_with("{\"ts\":\"ts2\""));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST_F(ErrorLogTest, FolderErrorIsReturned) {
  // Only the base folder is made. The plain file named logs then blocks the log folder, and the
  // error must come back in the result.
  fs::create_directories(base_);
  { std::ofstream(base_ / "logs") << "a file where the folder should be"; }
  auto f = gemini_429();
  auto r = append_provider_error_log(base_, {"ts", "s", "t", "m", 0, f});
  EXPECT_FALSE(r.has_value());
}

TEST(RetryPolicy, FromEnvironmentValue) {
  // Accepted are decimal digits with an optional plus sign that fit 32 bits: 4294967295 is kept,
  // 4294967296 falls back to the default of 2. Surrounding spaces are not trimmed, so they fall
  // back too.
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t retries;
  } cases[] = {{std::nullopt, 2}, {"0", 0},  {"5", 5},  {"+5", 5},          {" 5", 2},          {"5 ", 2},
               {"-1", 2},         {"1.5", 2}, {"", 2},  {"+", 2},           {"4294967296", 2}, {"4294967295", 4294967295u},
               {"\xFF", 2}};
  for (const auto& c : cases) {
    auto p = retry_policy_from(c.value);
    EXPECT_EQ(p.max_retries, c.retries) << (c.value ? std::string(*c.value) : "<unset>");
    EXPECT_EQ(p.base_delay_ms, 1000u);
    EXPECT_EQ(p.max_delay_ms, 10000u);
  }
  ::setenv("PENNORAK_PROVIDER_RETRIES", "7", 1);
  EXPECT_EQ(read_provider_retries().max_retries, 7u);
  ::unsetenv("PENNORAK_PROVIDER_RETRIES");
  // The default is back once the variable is gone, so the value is read on each call and not kept
  // from the first one.
  EXPECT_EQ(read_provider_retries().max_retries, 2u);
}
