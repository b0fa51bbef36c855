/*
 * Checks that service keys are looked up in the keychain first and in config.toml second, and that
 * saving a key takes the file's copy out. SecretsTest gives each test a fresh data folder and an
 * in-memory keychain, joined in store_; tests edit the file through write_config, call the public
 * functions and look in both places. BrokenKeychain stands in where keychain failures matter.
 * WebSearchTest adds a database in the same folder, because web search depends on a stored switch
 * as well as on one service's key.
 */
#include "core/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "core/data_dir.h"
#include "core/keychain.h"
#include "core/store/schema.h"
#include "core/store/settings.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;
using Keys = std::map<std::string, std::string>;

// A keychain whose every call fails the same way.
class BrokenKeychain final : public Keychain {
 public:
  // The error is passed in, so one class plays both an unavailable keychain and a failing one,
  // which the store treats differently: on a lookup the first falls back to the file, the second
  // does not.
  explicit BrokenKeychain(KeychainError error) : error_(std::move(error)) {}
  std::expected<std::optional<std::string>, KeychainError> get(const std::string&) override {
    return std::unexpected(error_);
  }
  std::expected<void, KeychainError> set(const std::string&, const std::string&) override {
    return std::unexpected(error_);
  }
  std::expected<void, KeychainError> remove(const std::string&) override { return std::unexpected(error_); }

 private:
  KeychainError error_;
};

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps runs apart, and the data folder is left for open_secrets_store to
    // create, which a test checks.
    dir_ = fs::temp_directory_path() / ("pennorak-secrets-" + util::new_uuid_v4());
    keychain_ = new_memory_keychain();
    auto store = open_secrets_store(dir_ / "data", keychain_);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = std::move(store).value();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write_config(const std::string& text) {
    std::ofstream out(store_.config_path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read_config() {
    std::ifstream in(store_.config_path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  Keys config_keys() {
    auto config = load_secrets_config(store_);
    EXPECT_TRUE(config.has_value()) << config.error().text();
    return config ? config->api_keys : Keys{};
  }
  // ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded with
  // EXPECT and nullopt is returned. A test may then report a missing key on top of the error.
  std::optional<std::string> key_of(const std::string& service) {
    auto key = get_api_key(store_, service);
    EXPECT_TRUE(key.has_value()) << key.error().text();
    return key ? *key : std::nullopt;
  }
  SecretsStore store_with(std::shared_ptr<Keychain> keychain) {
    return SecretsStore{std::move(keychain), store_.config_path};
  }

  fs::path dir_;
  std::shared_ptr<Keychain> keychain_;
  SecretsStore store_;
};

TEST_F(SecretsTest, OpenCreatesTheFolderButNotTheFile) {
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  EXPECT_EQ(store_.config_path, dir_ / "data" / "config.toml");
  EXPECT_FALSE(fs::exists(store_.config_path));
  EXPECT_EQ(config_keys(), Keys{});
  EXPECT_EQ(key_of("deepseek"), std::nullopt);

  write_config("x");
  auto blocked = open_secrets_store(store_.config_path / "sub", keychain_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), SecretsError::Kind::Io);
  EXPECT_EQ(blocked.error().text().rfind("io error: ", 0), 0u);
}

TEST_F(SecretsTest, ConfigFileReading) {
  struct Case {
    const char* name;
    std::string text;
    // Having no value marks a row that must fail; an empty map is a success without keys.
    std::optional<Keys> keys;    // nullopt: an error
    const char* error_prefix = nullptr;
  };
  const Case cases[] = {
      {"empty file", "", Keys{}},
      {"no api_keys table", "other = 1\n[window]\nwidth = 3\n", Keys{}},
      {"keys and other tables", "top = true\n[api_keys]\ndeepseek = \"d\"\n'my svc' = \"\"\n[more]\nx = 1\n",
       Keys{{"deepseek", "d"}, {"my svc", ""}}},
      {"dotted keys", "api_keys.kimi = \"k\"\n", Keys{{"kimi", "k"}}},
      {"a number", "[api_keys]\ndeepseek = 5\n", std::nullopt, "toml error: "},
      {"a nested table", "[api_keys.deepseek]\nkey = \"d\"\n", std::nullopt, "toml error: "},
      {"api_keys not a table", "api_keys = \"d\"\n", std::nullopt, "toml error: "},
      {"two api_keys tables", "[api_keys]\na = \"1\"\n[api_keys]\nb = \"2\"\n", std::nullopt, "toml error: "},
      {"not TOML", "[api_keys\n", std::nullopt, "toml error: "},
      {"not UTF-8", "[api_keys]\na = \"\xff\"\n", std::nullopt, "io error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.text);
    auto config = load_secrets_config(store_);
    if (c.keys) {
      ASSERT_TRUE(config.has_value()) << config.error().text();
      EXPECT_EQ(config->api_keys, *c.keys);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().text().rfind(c.error_prefix, 0), 0u) << config.error().text();
      // The text names the file to mend.
      EXPECT_NE(config.error().text().find(store_.config_path.string() + ": "), std::string::npos)
          << config.error().text();
      // A lookup of a service without a keychain entry fails the same way.
      auto key = get_api_key(store_, "deepseek");
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().text(), config.error().text());
    }
  }
}

TEST_F(SecretsTest, TypeErrorsNameTheServiceButNeverTheKey) {
  write_config("[api_keys]\ndeepseek = [\"sk-secret-value\"]\n");
  auto config = load_secrets_config(store_);
  ASSERT_FALSE(config.has_value());
  // The key sits in an array, which is the wrong type, and a message quoting the offending value
  // would reveal it.
  EXPECT_EQ(config.error().text().find("sk-secret-value"), std::string::npos) << config.error().text();
}

TEST_F(SecretsTest, KeychainEntryWinsAndAnEmptyKeyCountsAsPresent) {
  write_config("[api_keys]\ndeepseek = \"file\"\nkimi = \"\"\n");
  ASSERT_TRUE(keychain_->set("deepseek", "chain").has_value());
  EXPECT_EQ(key_of("deepseek"), "chain");
  EXPECT_EQ(key_of("kimi"), "");
  EXPECT_EQ(key_of("mimo"), std::nullopt);

  // A keychain hit does not need a readable file.
  write_config("[api_keys]\nkimi = 1\n");
  EXPECT_EQ(key_of("deepseek"), "chain");
}

TEST_F(SecretsTest, SaveTrimsWhiteSpaceAndRefusesABlankKey) {
  // The white space goes beyond ASCII: E3 80 80 is the ideographic space U+3000 and C2 A0 the
  // no-break space U+00A0, both in UTF-8.
  ASSERT_TRUE(save_api_key(store_, "any service id", " \t\xE3\x80\x80sk-1\xC2\xA0\n").has_value());
  EXPECT_EQ(key_of("any service id"), "sk-1");

  write_config("[api_keys]\nzhipu = \"z\"\n");
  for (const std::string blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    auto saved = save_api_key(store_, "zhipu", blank);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), SecretsError::Kind::Config);
    EXPECT_EQ(saved.error().text(), "config error: api key is empty");
  }
  EXPECT_EQ(*keychain_->get("zhipu"), std::nullopt);
  EXPECT_EQ(read_config(), "[api_keys]\nzhipu = \"z\"\n");
}

TEST_F(SecretsTest, SaveMovesAFileKeyIntoTheKeychain) {
  write_config("title = \"dropped on rewrite\"\n[api_keys]\ndeepseek = \"old\"\nkimi = \"k\"\n"
               "\"a.b\" = \"q\\\"uote\\\\ \\n\"\n\"\xE4\xB8\xAD\" = \"\xE6\x96\x87\"\n");
  EXPECT_EQ(key_of("deepseek"), "old");

  // The service is listed in the file, so saving it rewrites the file. Its old entry is taken out
  // and the other keys are written anew, so quotes, backslashes, line ends and non-ASCII names
  // must survive the round trip, while title, which is not a key, is lost.
  ASSERT_TRUE(save_api_key(store_, "deepseek", "new").has_value());
  EXPECT_EQ(*keychain_->get("deepseek"), std::optional<std::string>("new"));
  EXPECT_EQ(key_of("deepseek"), "new");
  EXPECT_EQ(config_keys(), (Keys{{"kimi", "k"}, {"a.b", "q\"uote\\ \n"}, {"\xE4\xB8\xAD", "\xE6\x96\x87"}}));
  EXPECT_EQ(read_config().find("dropped on rewrite"), std::string::npos);

  // Written privately and atomically: no temporary file stays behind.
  struct stat st {};
  ASSERT_EQ(::stat(store_.config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_.config_path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(SecretsTest, RemoveClearsBothPlacesAndLeavesOtherFilesAlone) {
  ASSERT_TRUE(keychain_->set("kimi", "chain").has_value());
  write_config("[api_keys]\nkimi = \"file\"\n");
  // Both copies have to go: with the keychain entry alone removed, the lookup would fall back to
  // the file and still find the key.
  ASSERT_TRUE(remove_api_key(store_, "kimi").has_value());
  EXPECT_EQ(*keychain_->get("kimi"), std::nullopt);
  EXPECT_EQ(key_of("kimi"), std::nullopt);
  EXPECT_EQ(config_keys(), Keys{});

  // Nothing anywhere: success, and the file keeps its very bytes.
  const std::string text = "# my keys\n[api_keys]\ndeepseek   =   'd'  # main\n";
  write_config(text);
  ASSERT_TRUE(remove_api_key(store_, "tavily").has_value());
  // Neither this service nor the one removed above is in the file, so neither call rewrites it; a
  // rewrite would not keep the comments and the odd spacing.
  ASSERT_TRUE(save_api_key(store_, "google", "g").has_value());
  EXPECT_EQ(read_config(), text);

  // Nor is a missing file created.
  fs::remove(store_.config_path);
  ASSERT_TRUE(remove_api_key(store_, "deepseek").has_value());
  ASSERT_TRUE(save_api_key(store_, "deepseek", "d").has_value());
  EXPECT_FALSE(fs::exists(store_.config_path));
}

TEST_F(SecretsTest, AnUnreadableFileFailsTheSaveAfterTheKeychainWrite) {
  write_config("[api_keys]\ndeepseek = 5\n");
  auto saved = save_api_key(store_, "deepseek", "k");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), SecretsError::Kind::Toml);
  // The keychain is written first and the file is dealt with afterwards, so a failed save can
  // still have stored the key, and the lookup finds it.
  EXPECT_EQ(key_of("deepseek"), "k");
}

TEST_F(SecretsTest, UnavailableKeychainFallsBackToTheFileAndRefusesWrites) {
  auto store = store_with(std::make_shared<BrokenKeychain>(KeychainError::unavailable("no D-Bus session bus")));
  const std::string text = "[api_keys]\ndeepseek = \"by-hand\"\n";
  write_config(text);
  EXPECT_EQ(*get_api_key(store, "deepseek"), std::optional<std::string>("by-hand"));
  EXPECT_EQ(*get_api_key(store, "kimi"), std::nullopt);

  // Both calls run before the loop starts, as the list is built first. The file holds this
  // service, yet the save must not change its entry and the remove must not clear it while the
  // keychain is out of reach.
  for (auto result : {save_api_key(store, "deepseek", "k"), remove_api_key(store, "deepseek")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SecretsError::Kind::Keychain);
    // In Chinese, with the cause and the file the key can go into instead.
    const std::string text = result.error().text();
    EXPECT_EQ(text.rfind("系统钥匙串不可用（no D-Bus session bus）。", 0), 0u) << text;
    // The message names config.toml in the app's data folder, not the store's own config_path,
    // which here lies in the test folder.
    EXPECT_NE(text.find((*resolve_app_data_dir() / "config.toml").string()), std::string::npos) << text;
  }
  EXPECT_EQ(read_config(), text);
}

TEST_F(SecretsTest, FailingKeychainFailsLookupsWithItsMessage) {
  auto store = store_with(std::make_shared<BrokenKeychain>(KeychainError::failed("collection is locked")));
  write_config("[api_keys]\ndeepseek = \"by-hand\"\n");
  // The file holds a usable key, and still the lookup reports the keychain's error instead of
  // falling back: the keychain might hold a different key.
  auto key = get_api_key(store, "deepseek");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "keychain error: collection is locked");
}

class WebSearchTest : public SecretsTest {
 protected:
  void SetUp() override {
    // The base has to run first: it sets dir_ and has the data folder created, in which the
    // database is opened.
    SecretsTest::SetUp();
    auto db = open_database(dir_ / "data" / "pennorak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(db).value();
  }
  void put_setting(const std::string& value) {
    // Plain SQL can store texts such as TRUE or 1; store_web_search_enabled is called with a bool
    // and offers no such choice.
    auto st = db_.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('web_search_enabled', ?1)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, value);
    ASSERT_TRUE(st->run().has_value());
  }
  Db db_;
};

// Web search needs a key and a switch that is not off. A missing switch counts as on, and a stored
// one must be exactly true, so TRUE and 1 turn it off. Without a key the switch has no effect; the
// key may lie in the keychain or the file, and an empty one in the file counts.
TEST_F(WebSearchTest, FollowsTheTavilyKeyAndTheStoredSwitch) {
  struct Case {
    const char* name;
    std::optional<std::string> chain_key;
    std::optional<std::string> file_key;
    std::optional<std::string> setting;
    bool expected;
  };
  const Case cases[] = {
      {"no key, switch on", std::nullopt, std::nullopt, "true", false},
      {"no key, no switch", std::nullopt, std::nullopt, std::nullopt, false},
      {"key, no switch", "t", std::nullopt, std::nullopt, true},
      {"key, switch off", "t", std::nullopt, "false", false},
      {"key, switch on", "t", std::nullopt, "true", true},
      {"key, switch TRUE", "t", std::nullopt, "TRUE", false},
      {"key, switch 1", "t", std::nullopt, "1", false},
      {"key only in the file", std::nullopt, "t", "true", true},
      {"empty key in the file", std::nullopt, "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one database and keychain, so what the row before left behind is cleared
    // first; write_config replaces the whole file.
    ASSERT_TRUE(db_.execute("DELETE FROM settings").has_value());
    ASSERT_TRUE(keychain_->remove("tavily").has_value());
    if (c.chain_key) {
      ASSERT_TRUE(keychain_->set("tavily", *c.chain_key).has_value());
    }
    write_config(c.file_key ? "[api_keys]\ntavily = \"" + *c.file_key + "\"\n" : "");
    if (c.setting) put_setting(*c.setting);
    auto enabled = effective_web_search_enabled(store_, db_);
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    EXPECT_EQ(*enabled, c.expected);
  }
}

TEST_F(WebSearchTest, SavingTavilyThenClearingIt) {
  ASSERT_TRUE(store_web_search_enabled(db_, false).has_value());
  ASSERT_TRUE(save_api_key(store_, "tavily", "  tv-1  ").has_value());
  ASSERT_TRUE(store_web_search_enabled(db_, true).has_value());
  EXPECT_EQ(*effective_web_search_enabled(store_, db_), true);

  ASSERT_TRUE(remove_api_key(store_, "tavily").has_value());
  EXPECT_EQ(*effective_web_search_enabled(store_, db_), false);
  // Removing the key leaves the switch as stored, so saving a key later would turn web search on
  // again.
  EXPECT_EQ(*get_setting(db_, kWebSearchEnabledKey), std::optional<std::string>("true"));
}

TEST_F(WebSearchTest, AnUnreadableFileIsTheErrorWithoutAKeychainEntry) {
  write_config("[api_keys]\ntavily = 1\n");
  auto enabled = effective_web_search_enabled(store_, db_);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().rfind("toml error: ", 0), 0u) << enabled.error();

  // With a keychain entry the broken file no longer matters, so the same call now succeeds; no
  // switch is stored, which counts as on.
  ASSERT_TRUE(keychain_->set("tavily", "t").has_value());
  EXPECT_EQ(*effective_web_search_enabled(store_, db_), true);
}

}  // namespace
}  // namespace pennorak::core
