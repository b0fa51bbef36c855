// The Secret Service backend against a real gnome-keyring-daemon (started
// by run_with_keyring.sh), and the fall-back when no keychain is reachable.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "core/keychain.h"
#include "core/secrets.h"
#include "util/uuid.h"
#include "support/read_file.h"

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;

using pennorak::testing::read_file;

// Replaces the whole file, so a test sets config.toml to exactly the given text. The parent folder
// must exist, as a failed open goes unnoticed.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using pennorak::testing::TempDir;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Stores the pointer, not a copy, so the name must outlive the object; string literals do. The
  // change affects the whole process.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because the pointer from getenv may stop being valid
    // once the variable is set or unset.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from set to an empty string; the
  // destructor unsets it in the first case and restores it in the second.
  std::optional<std::string> old_;
};

// Runs against the shared daemon. A random service id per test keeps entries from colliding with
// those of other tests or earlier runs.
class SecretServiceKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable means the wrapper script was not used, and a value other than "running"
    // means the daemon did not start. Both skip the test, each with its own reason.
    const char* daemon = std::getenv("PENNORAK_KEYRING_DAEMON");
    if (!daemon) GTEST_SKIP() << "run through tests/keyring/run_with_keyring.sh";
    if (std::string(daemon) != "running") GTEST_SKIP() << "gnome-keyring-daemon could not be started here";
    keychain_ = new_secret_service_keychain();
    service_ = "test-" + util::new_uuid_v4();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skips, when keychain_ is still null. The result
    // is ignored because this is best-effort cleanup, and the test may already have removed the
    // entry.
    if (keychain_) (void)keychain_->remove(service_);
  }
  std::shared_ptr<Keychain> keychain_;
  std::string service_;
};

TEST_F(SecretServiceKeychain, StoresReplacesAndDeletesAnEntry) {
  // An absent entry is a success holding an empty optional; an error is kept for a keychain that
  // could not answer.
  auto missing = keychain_->get(service_);
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  // Any bytes survive, embedded NUL and non-ASCII included.
  const std::string key = std::string("sk-\xE5\xAF\x86\xE9\x92\xA5", 9) + std::string("\0tail", 5);
  // The key is 9 + 5 = 14 bytes: "sk-" plus six non-ASCII bytes, then a NUL and "tail". The
  // explicit lengths matter, as building from a plain C string would stop at the NUL.
  ASSERT_TRUE(keychain_->set(service_, key).has_value());
  auto got = keychain_->get(service_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>(key));

  ASSERT_TRUE(keychain_->set(service_, "second").has_value());
  EXPECT_EQ(*keychain_->get(service_), std::optional<std::string>("second"));

  // Another service id is another entry.
  EXPECT_FALSE(keychain_->get(service_ + "-other")->has_value());

  ASSERT_TRUE(keychain_->remove(service_).has_value());
  EXPECT_FALSE(keychain_->get(service_)->has_value());
  // Removing an entry that is already gone succeeds, so callers need not look it up first.
  auto again = keychain_->remove(service_);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST_F(SecretServiceKeychain, EntryCarriesApplicationIdServiceIdAndLabel) {
  ASSERT_TRUE(keychain_->set(service_, "k").has_value());

  // DONT_MATCH_NAME makes the search compare attributes alone, so the entry is found whatever
  // schema name it was stored under.
  static const SecretSchema any_schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  // Attributes are passed as name and value pairs ended by a null. SECRET_SEARCH_ALL asks for
  // every match, without which the count of one below could not reveal duplicates.
  GList* items = secret_password_search_sync(&any_schema, SECRET_SEARCH_ALL, nullptr, &error, "application",
                                             kKeychainApplicationId, "service", service_.c_str(), nullptr);
  // The message is evaluated only when the assertion fails, and error is non-null then, so the
  // dereference holds.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretRetrievable*>(items->data);
  gchar* label = secret_retrievable_get_label(item);
  // A non-fatal check, so the label and the list, both owned by the caller, are still freed after
  // a mismatch.
  EXPECT_STREQ(label, ("Pennorak API key (" + service_ + ")").c_str());
  g_free(label);
  g_list_free_full(items, g_object_unref);
}

TEST_F(SecretServiceKeychain, KeyStoreSavesIntoKeychainAndShrinksConfig) {
  TempDir dir;
  auto store = open_secrets_store(dir.path(), keychain_);
  ASSERT_TRUE(store.has_value());
  // Written directly to the file so that the key starts out in config.toml and not in the
  // keychain; the first lookup then has to fall through to the file.
  write_file(store->config_path, "[api_keys]\n\"" + service_ + "\" = \"from-file\"\nkimi = \"k\"\n");

  EXPECT_EQ(*get_api_key(*store, service_), std::optional<std::string>("from-file"));
  // The value is trimmed before storing: "  from-keychain \n" comes back as "from-keychain".
  ASSERT_TRUE(save_api_key(*store, service_, "  from-keychain \n").has_value());
  EXPECT_EQ(*keychain_->get(service_), std::optional<std::string>("from-keychain"));
  EXPECT_EQ(*get_api_key(*store, service_), std::optional<std::string>("from-keychain"));
  auto config = load_secrets_config(*store);
  ASSERT_TRUE(config.has_value());
  // Saving also drops this service's entry from the file, so no outdated copy stays behind, while
  // the unrelated kimi entry is kept.
  EXPECT_EQ(config->api_keys, (std::map<std::string, std::string>{{"kimi", "k"}}));

  ASSERT_TRUE(remove_api_key(*store, service_).has_value());
  EXPECT_FALSE(get_api_key(*store, service_)->has_value());
}

// Turns read keys on worker threads while commands write them.
TEST_F(SecretServiceKeychain, ServesSeveralThreadsAtOnce) {
  ASSERT_TRUE(keychain_->set(service_, "shared").has_value());
  // One slot per thread, so the counters need no lock. Together the threads make 4 * 25 = 100
  // reads.
  std::vector<int> wrong(4, 0);
  {
    // The enclosing block ends before the check: the jthread destructors join there, so every
    // count is final when it is compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          auto got = keychain_->get(service_);
          if (!got || *got != std::optional<std::string>("shared")) ++wrong[t];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// No session bus at all: the keychain is unavailable, lookups go on to
// config.toml and writes fail with the "unavailable" text.
TEST(NoSessionBus, LookupsFallBackToConfigAndWritesFail) {
  TempDir dir;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  fs::create_directories(dir.path() / "run");
  // Clearing the address is not enough, since D-Bus clients can also find a user bus through a
  // socket in the runtime directory. An empty folder rules that out. setenv copies the text, so
  // the temporary path may go away.
  ScopedEnv no_user_bus("XDG_RUNTIME_DIR", (dir.path() / "run").c_str());

  // Creating the keychain succeeds without a bus; the failure appears at the first operation.
  auto keychain = new_secret_service_keychain();
  auto got = keychain->get("deepseek");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_unavailable());

  auto store = open_secrets_store(dir.path() / "data", keychain);
  ASSERT_TRUE(store.has_value());
  const std::string config_text = "[api_keys]\ndeepseek = \"by-hand\"\n";
  write_file(store->config_path, config_text);

  EXPECT_EQ(*get_api_key(*store, "deepseek"), std::optional<std::string>("by-hand"));
  // A key found in neither place is an empty result, not an error, even though the keychain could
  // not be asked.
  EXPECT_FALSE(get_api_key(*store, "kimi")->has_value());

  auto saved = save_api_key(*store, "deepseek", "new");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), SecretsError::Kind::Keychain);
  // rfind with position 0 matches at the start alone, so this tests for a prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(saved.error().text().rfind(kKeychainUnavailablePrefix, 0), 0u) << saved.error().text();
  auto removed = remove_api_key(*store, "deepseek");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text().rfind(kKeychainUnavailablePrefix, 0), 0u) << removed.error().text();
  // Neither failed write may touch the file: the hand-written key stays, and the new one is not
  // saved there as a substitute.
  EXPECT_EQ(read_file(store->config_path), config_text);
}

// A session bus on which no Secret Service exists or can be activated
// (run under dbus-run-session with bare_session.conf).
TEST(NoSecretService, KeychainIsUnavailable) {
  const char* bare = std::getenv("PENNORAK_BARE_BUS");
  // Just the presence of the variable is tested, not its value.
  if (!bare) GTEST_SKIP() << "run under dbus-run-session --config-file=tests/keyring/bare_session.conf";
  auto keychain = new_secret_service_keychain();
  auto got = keychain->get("deepseek");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_unavailable()) << got.error().text();
  // Writes must report the same condition as reads, recognised here by the shared message prefix.
  auto set = keychain->set("deepseek", "k");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text().rfind(kKeychainUnavailablePrefix, 0), 0u) << set.error().text();
}

}  // namespace
}  // namespace pennorak::core
