// `pennorak invoke` refuses what no command should run with: an argument
// that is not an object, a key for a service nothing reads. Run with no
// keychain, so that the refusal, not the missing keychain, is what is said.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "shell/invoke_carrier.h"
#include "support/temp_dir.h"

namespace pennorak::testing {
namespace {

namespace fs = std::filesystem;

TEST(InvokeRefusal, CasesByExitStatusAndText) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  TempDir dir;
  const fs::path data = dir.path() / "data";
  struct Case {
    std::string name, args;
    int status;
    std::string out, err;  // err: its beginning
  };
  const std::string unknown = "。可用的服务：deepseek、mimo、kimi、google、zhipu、tavily\n";
  const Case cases[] = {
      {"set_api_key", R"({"provider":"deepsek","apiKey":"sk-1"})", 1, "", "未知的服务：deepsek" + unknown},
      {"set_api_key", R"({"provider":"","apiKey":"sk-1"})", 1, "", "未知的服务：" + unknown},
      {"set_api_key", R"({"provider":"DeepSeek","apiKey":"sk-1"})", 1, "", "未知的服务：DeepSeek" + unknown},
      // A known service gets as far as the key store, which has no keychain here.
      {"set_api_key", R"({"provider":"deepseek","apiKey":"sk-1"})", 1, "", "系统钥匙串不可用（没有 D-Bus 会话总线）。"},
      {"set_api_key", R"({"provider":"tavily","apiKey":"  "})", 1, "", "config error: api key is empty\n"},
      // The command's own refusal of a missing or mistyped service.
      {"set_api_key", R"({"apiKey":"sk-1"})", 1, "", "invalid args `provider` for command `set_api_key`"},
      {"set_api_key", R"({"provider":7,"apiKey":"sk-1"})", 1, "", "invalid args `provider` for command `set_api_key`"},
      {"has_api_key", R"({"provider":"deepseek"})", 0, "false\n", ""},
      {"list_projects", "[1]", 1, "", "参数必须是 JSON 对象（{…}），收到的是数组。\n"},
      {"list_projects", R"("{}")", 1, "", "参数必须是 JSON 对象（{…}），收到的是字符串。\n"},
      {"list_projects", "3", 1, "", "参数必须是 JSON 对象（{…}），收到的是数字。\n"},
      {"list_projects", "true", 1, "", "参数必须是 JSON 对象（{…}），收到的是布尔值。\n"},
      {"list_projects", "null", 1, "", "参数必须是 JSON 对象（{…}），收到的是空值。\n"},
      {"set_api_key", R"([{"provider":"deepseek","apiKey":"sk-1"}])", 1, "", "参数必须是 JSON 对象（{…}），收到的是数组。\n"},
      {"list_projects", "{", 2, "", "参数不是有效的 JSON："},
      {"list_projects", "", 0, "[]\n", ""},
      // Texts the command table and the store give exactly.
      {"no_such_command", "{}", 1, "", "Command no_such_command not found\n"},
      {"delete_session", R"({"sessionId":"nope"})", 1, "", "session not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    std::ostringstream out, err;
    EXPECT_EQ(shell::run_invoke(data, c.name, c.args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "");
    }
  }
  // Nothing was stored under a mistyped name.
  EXPECT_FALSE(fs::exists(data / "config.toml"));
}

}  // namespace
}  // namespace pennorak::testing
