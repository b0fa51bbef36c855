// `pennorak tool --list` and `tool NAME --help` follow the registry.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/tool_carrier.h"
#include "shell/tools_loader.h"
#include "tools/registry.h"

namespace pennorak::shell {
namespace {

// Runs the help side of the tool command in process and compares its text with the registry it is
// built from. The help function passes the arguments to run_tool_help with two string streams and
// gathers status, output and errors in one value. The tests then cover the list, the help of each
// tool, and arguments that are no help request or are misused.
struct Answer {
  // Empty when the arguments are not a help request, which differs from status 0, where help was
  // printed.
  std::optional<int> status;
  std::string out, err;
};

Answer help(std::vector<std::string> args) {
  std::ostringstream out, err;
  Answer a;
  a.status = run_tool_help(args, tool_registry_builder(), out, err);
  a.out = out.str();
  a.err = err.str();
  return a;
}

TEST(ToolHelp, ListsEveryToolOfTheRegistryWithItsFirstSentence) {
  auto registry = tool_registry_builder()();
  ASSERT_TRUE(registry);
  auto listed = help({"--list"});
  ASSERT_EQ(listed.status, 0);
  std::istringstream lines(listed.out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Stops before the index below would pass the end if the list has more lines than the registry
    // has tools.
    ASSERT_LT(i, registry->specs.size()) << line;
    const auto& spec = registry->specs[i];
    EXPECT_TRUE(line.starts_with(std::string(spec.name) + "  ")) << line;
    // The search starts just past the name, so padding of any width is skipped.
    auto summary = line.substr(line.find_first_not_of(' ', spec.name.size()));
    EXPECT_FALSE(summary.empty()) << line;
    EXPECT_TRUE(std::string_view(spec.description.empty() ? spec.turn_description_text : spec.description)
                    .starts_with(summary))
        << line;
  }
  // Catches a list that ends early, which the check inside the loop cannot see.
  EXPECT_EQ(i, registry->specs.size());
  // A summary is whole sentences: never cut inside brackets or after an abbreviation.
  EXPECT_NE(listed.out.find("  Read built-in Typst syntax guide (syntax/typst-guide) or scene "
                            "template source (e.g. report/report-zh).\n"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("(e.g.\n"), std::string::npos) << listed.out;
  auto fs_read = listed.out.find("fs_read ");
  ASSERT_NE(fs_read, std::string::npos);
  // The sentence has 42 characters and the line break is the 43rd, so this also proves that the
  // summary ends there.
  EXPECT_EQ(listed.out.substr(listed.out.find("Read", fs_read), 43), "Read a UTF-8 text file inside the project.\n");
}

TEST(ToolHelp, EachToolsHelpIsItsDescriptionAndArgumentSchema) {
  auto registry = tool_registry_builder()();
  ASSERT_TRUE(registry);
  for (const auto& spec : registry->specs) {
    auto h = help({std::string(spec.name), "--help"});
    ASSERT_EQ(h.status, 0) << spec.name;
    EXPECT_TRUE(h.out.starts_with(std::string(spec.name) + " (" + std::string(spec.label) + ")\n")) << h.out;
    std::string_view description = spec.description.empty() ? spec.turn_description_text : spec.description;
    EXPECT_NE(h.out.find(description), std::string::npos) << spec.name;
    EXPECT_NE(h.out.find("参数（JSON Schema）：\n" + spec.parameters.dump(2) + "\n"), std::string::npos) << spec.name;
  }
}

TEST(ToolHelp, OtherArgumentsAreNotHelpAndMisuseShowsTheUsage) {
  // An ordinary call with JSON arguments yields no status at all.
  EXPECT_FALSE(help({"fs_read", "{}", "--project", "/tmp"}).status);
  auto unknown = help({"no_such_tool", "--help"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown tool is reported on the normal output with status 1, while misuse below goes to the
  // error stream with status 2.
  EXPECT_EQ(unknown.out, "unknown tool: no_such_tool\n");
  auto bare = help({"--help"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, std::string(kToolUsage) + "\n");
  for (std::vector<std::string> bad : {std::vector<std::string>{"--list", "fs_read"},
                                       {"fs_read", "fs_list", "--help"}, {"fs_read", "{}", "--help"}}) {
    auto h = help(bad);
    EXPECT_EQ(h.status, 2) << bad[0];
    EXPECT_EQ(h.err, std::string(kToolUsage) + "\n");
  }
}

}  // namespace
}  // namespace pennorak::shell
