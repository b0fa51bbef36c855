/*
 * Checks how the balance replies of two services become the text shown to the user, first by
 * handing bodies straight to the formatters, then by running the whole fetch against local fake
 * servers. In the fetch tests the fixture points both endpoints at its fakes; a test stores keys,
 * scripts replies, calls fetch_provider_balances and looks at the rows and the recorded requests.
 * A service with no stored key gets neither a row nor a request, while one whose reply is unusable
 * keeps its row with a dash. A config file that does not parse fails the whole call instead.
 */
#include "core/provider_balance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/keychain.h"
#include "provider/fake_service.h"
#include "support/temp_dir.h"

namespace pennorak::core {
namespace {

using pennorak::testing::FakeReply;
using pennorak::testing::FakeService;
using pennorak::testing::FakeStep;
using namespace std::chrono_literals;

const std::string kDash = "—";

// The amount must be a JSON string that parses as a whole: a bare 110.5, a leading space and "NaN"
// all give the dash, while a sign is accepted. The currency match is case-sensitive, and a
// repeated balance_infos key spoils the record even though its second list is usable. "0.125" is
// exact in binary, so it pins how ties round: to the even digit, 0.12, not up to 0.13.
TEST(FormatDeepSeekBalance, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.5"}]})", "¥110.50"},
      {R"({"balance_infos":[{"currency":"USD","total_balance":"3.00"}]})", kDash},
      {R"({"balance_infos":[{"currency":"USD","total_balance":"3.00"},{"currency":"CNY","total_balance":"110.5"}]})",
       "¥110.50"},
      // The first CNY entry decides, even when it is unreadable.
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"x"},{"currency":"CNY","total_balance":"1"}]})", kDash},
      {R"({"balance_infos":[{"currency":"cny","total_balance":"1"}]})", kDash},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":110.5}]})", kDash},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":" 1.00"}]})", kDash},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"NaN"}]})", kDash},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"-2.5"}]})", "¥-2.50"},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"0.125"}]})", "¥0.12"},
      {R"({"balance_infos":[{"currency":"CNY","total_balance":"+7"}]})", "¥7.00"},
      {R"({"balance_infos":[],"balance_infos":[{"currency":"CNY","total_balance":"1"}]})", kDash},
      {R"({"balance_infos":null})", kDash},
      {R"({})", kDash},
      {"not json", kDash},
  };
  // The body is printed on a mismatch because the cases have no names, and EXPECT lets the
  // remaining ones run.
  for (const auto& [body, want] : cases) EXPECT_EQ(format_deepseek_balance(body), want) << body;
}

// Here the amount must be a JSON number, and code must be present as the integer 0: 0.0 is
// refused. 4294967296 is 2^32, which would pass for 0 if it were cut to 32 bits. Repeating code or
// available_balance gives the dash even when both values agree, but the code keys nested under y
// do not count as repeats.
TEST(FormatKimiBalance, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":0,"data":{"available_balance":49.58,"voucher_balance":0},"scode":"0x0","status":true})", "¥49.58"},
      {R"({"code":0,"data":{"available_balance":12}})", "¥12.00"},
      {R"({"code":1,"data":{"available_balance":49.58}})", kDash},
      {R"({"code":0,"data":null})", kDash},
      {R"({"code":0})", kDash},
      {R"({"data":{"available_balance":1}})", kDash},
      {R"({"code":0.0,"data":{"available_balance":1}})", kDash},
      {R"({"code":4294967296,"data":{"available_balance":1}})", kDash},
      {R"({"code":0,"data":{"available_balance":"1"}})", kDash},
      {R"({"code":0,"code":0,"data":{"available_balance":1}})", kDash},
      {R"({"code":0,"data":{"available_balance":1,"available_balance":2}})", kDash},
      // Repeats of keys the record does not list are ignored.
      {R"({"code":0,"x":1,"x":2,"data":{"available_balance":1,"y":[{"code":1},{"code":2}]}})", "¥1.00"},
      {"[]", kDash},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(format_kimi_balance(body), want) << body;
}

// The whole body goes out as one step without delay; the status can be changed to pair a good body
// with a failure.
FakeReply json_reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.steps = {FakeStep{0ms, std::move(body)}};
  return r;
}

class ProviderBalances : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened on this same keychain object, so keys that set_key adds after SetUp are
    // still found by the fetch.
    keychain_ = new_memory_keychain();
    auto store = open_secrets_store(dir_.path() / "data", keychain_);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unopened
    // store.
    ASSERT_TRUE(store.has_value()) << store.error().text();
    secrets_ = *store;
    endpoints_.deepseek_url = deepseek_.url("/user/balance");
    endpoints_.kimi_url = kimi_.url("/v1/users/me/balance");
  }
  void set_key(const std::string& service, const std::string& key) { ASSERT_TRUE(keychain_->set(service, key)); }

  pennorak::testing::TempDir dir_;
  std::shared_ptr<Keychain> keychain_;
  SecretsStore secrets_;
  FakeService deepseek_;
  FakeService kimi_;
  BalanceEndpoints endpoints_;
};

TEST_F(ProviderBalances, BothServicesAnswerInOrder) {
  set_key("deepseek", "sk-ds");
  set_key("kimi", "sk-kimi");
  deepseek_.script(json_reply(
      R"({"balance_infos":[{"currency":"USD","total_balance":"3"},{"currency":"CNY","total_balance":"110.5"}]})"));
  kimi_.script(json_reply(R"({"code":0,"data":{"available_balance":49.58}})"));
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // The size is asserted before the rows are indexed; the order is deepseek, then kimi.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].provider, "deepseek");
  EXPECT_EQ((*rows)[0].display, "¥110.50");
  EXPECT_EQ((*rows)[1].provider, "kimi");
  EXPECT_EQ((*rows)[1].display, "¥49.58");

  auto ds = deepseek_.requests();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].method, "GET");
  EXPECT_EQ(ds[0].path, "/user/balance");
  // Together with the kimi check below, this shows that each key went to its own service and not
  // to the other.
  EXPECT_EQ(ds[0].headers.find("Authorization")->second, "Bearer sk-ds");
  EXPECT_TRUE(ds[0].body.empty());
  auto km = kimi_.requests();
  ASSERT_EQ(km.size(), 1u);
  EXPECT_EQ(km[0].path, "/v1/users/me/balance");
  EXPECT_EQ(km[0].headers.find("Authorization")->second, "Bearer sk-kimi");
}

// Having no keys is a success with an empty list, not an error.
TEST_F(ProviderBalances, NoKeysMeansNoRowsAndNoRequests) {
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(deepseek_.requests().empty());
  EXPECT_TRUE(kimi_.requests().empty());
}

TEST_F(ProviderBalances, OnlyKimiKeyGivesOneRow) {
  set_key("kimi", "sk-kimi");
  kimi_.script(json_reply(R"({"code":0,"data":{"available_balance":5}})"));
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].provider, "kimi");
  EXPECT_EQ((*rows)[0].display, "¥5.00");
  EXPECT_TRUE(deepseek_.requests().empty());
}

TEST_F(ProviderBalances, FailingServiceShowsDashAndKeepsTheOther) {
  set_key("deepseek", "sk-ds");
  set_key("kimi", "sk-kimi");
  // The body alone would format as ¥1.00, so the dash can come only from the 401 status.
  deepseek_.script(json_reply(R"({"balance_infos":[{"currency":"CNY","total_balance":"1"}]})", 401));
  kimi_.script(json_reply(R"({"code":0,"data":{"available_balance":49.58}})"));
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].display, kDash);
  EXPECT_EQ((*rows)[1].display, "¥49.58");
}

TEST_F(ProviderBalances, SilentServiceShowsDashWithinTheLimit) {
  set_key("deepseek", "sk-ds");
  set_key("kimi", "sk-kimi");
  // A balance the dash can only stand for if the limit cut the wait.
  FakeReply slow = json_reply(R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.5"}]})");
  // The reply's head is held back for 5 s against the 300 ms limit set below; kimi's row must
  // still be filled.
  slow.head_delay = 5s;
  deepseek_.script(slow);
  kimi_.script(json_reply(R"({"code":0,"data":{"available_balance":1}})"));
  endpoints_.timeout = 300ms;
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].display, kDash);
  EXPECT_EQ((*rows)[1].display, "¥1.00");
}

TEST_F(ProviderBalances, NoServiceListeningShowsDash) {
  set_key("deepseek", "sk-ds");
  // This test relies on nothing listening on that local port, so the connection itself fails
  // instead of a reply being judged.
  endpoints_.deepseek_url = "http://127.0.0.1:1/user/balance";
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].display, kDash);
}

TEST_F(ProviderBalances, UnreadableKeyFileFailsTheCommand) {
  set_key("kimi", "sk-kimi");
  // Key and reply are both good, so the failure can come only from the config file.
  kimi_.script(json_reply(R"({"code":0,"data":{"available_balance":1}})"));
  {
    // The inner scope closes the stream, so the text is on disk before the fetch reads it. The
    // table header lacks its closing bracket, which makes it invalid TOML.
    std::ofstream out(secrets_.config_path, std::ios::binary);
    out << "[api_keys\nbroken";
  }
  auto rows = fetch_provider_balances(secrets_, endpoints_);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().starts_with("toml error: ")) << rows.error();
}

}  // namespace
}  // namespace pennorak::core
