// `pennorak invoke --list` and `invoke NAME --help` follow the command table.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/mod.h"
#include "shell/invoke_carrier.h"

namespace pennorak::shell {
namespace {

// Checks the command table itself: its argument texts are templates with <...> placeholders, which
// have to become valid JSON objects once filled in.
TEST(InvokeHelp, EveryCommandHasASummaryAndAnArgumentObjectThatReadsAsJson) {
  const auto commands = ipc::command_table();
  ASSERT_FALSE(commands.empty());
  for (const auto& c : commands) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(c.summary.empty());
    // The list prints one line a command, so a line break in a summary would split an entry.
    EXPECT_EQ(c.summary.find('\n'), std::string_view::npos);
    // Placeholders filled in, the text is a JSON object.
    std::string filled = std::regex_replace(std::string(c.arguments), std::regex(R"("<[^>]*>")"), "\"x\"");
    // Quoted placeholders are already "x"; the bare ones become true, which JSON allows wherever a
    // value may stand. For example, `{"a": "<b>", "n": <c>}` ends as `{"a": "x", "n": true}`.
    // Value types are not checked.
    filled = std::regex_replace(filled, std::regex("<[^>]*>"), "true");
    // With exceptions off, bad text gives a discarded value, so the check below can print the
    // offending template.
    auto parsed = nlohmann::json::parse(filled, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.arguments;
    EXPECT_TRUE(parsed.is_object());
  }
}

TEST(InvokeHelp, ListHelpAndMisuse) {
  struct Case {
    std::vector<std::string> args;
    // Empty means the arguments are no help request and are left to the caller. A "--help" inside
    // the JSON text does not count as one.
    std::optional<int> status;
    // An empty string is found in any output, so those cases check no text here.
    std::string out_has;
  };
  const Case cases[] = {
      {{"--list"}, 0, "list_messages"},
      {{"--help"}, 0, "用法：pennorak invoke 命令名 ['JSON']"},
      {{"set_api_key", "--help"}, 0, R"({"provider": "<服务 ID，如 deepseek>", "apiKey": "<密钥>"})"},
      {{"send_message", "-h"}, 0, "这条命令在工作结束后才回答。"},
      {{"nope", "--help"}, 1, "Command nope not found\n"},
      {{"--list", "x"}, 2, ""},
      {{"set_api_key", "{}", "--help"}, 2, ""},
      {{"list_projects"}, std::nullopt, ""},
      {{"set_api_key", R"({"provider":"deepseek","apiKey":"--help"})"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::ostringstream out, err;
    EXPECT_EQ(run_invoke_help(c.args, out, err), c.status);
    EXPECT_NE(out.str().find(c.out_has), std::string::npos) << out.str();
    if (c.status == 2) {
      EXPECT_EQ(err.str(), std::string(kInvokeUsage) + "\n");
    }
  }
  // One line a command, in the table's order, each led by its name.
  std::ostringstream out, err;
  ASSERT_EQ(run_invoke_help(std::vector<std::string>{"--list"}, out, err), 0);
  std::istringstream lines(out.str());
  std::vector<std::string> listed;
  // Without a space find gives npos, and substr then keeps the whole line.
  for (std::string line; std::getline(lines, line);) listed.push_back(line.substr(0, line.find(' ')));
  std::vector<std::string> names;
  for (const auto& c : ipc::command_table()) names.emplace_back(c.name);
  EXPECT_EQ(listed, names);
}

}  // namespace
}  // namespace pennorak::shell
