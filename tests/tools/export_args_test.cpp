/*
 * Checks how the HTML and Typst exports turn their JSON arguments into resolved paths and print
 * settings, without printing or compiling anything. The fixture builds a small project and a
 * second folder outside it, and the parsers get the project root through the tool context. Tables
 * of argument sets pin the exact error text and, through rows that carry two faults, which check
 * comes first. The other tests read the parsed values, the defaults and the folders that parsing
 * creates for the output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tools/export/html_export/mod.h"
#include "tools/export/typst_export/mod.h"

using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class ExportArgs : public ::testing::Test {
 protected:
  // `root` has to be set before the first touch(), which writes below it. Its canonical form holds
  // no links, so expected paths built from it can equal resolved ones.
  void SetUp() override {
    root = fs::canonical(project.path());
    ctx.project_root = root;
    touch("page.html");
    touch("page.htm");
    touch("site/index.html");
    fs::create_directories(root / "empty");
    touch("doc/main.typ");
    touch("Report.TYP");
    touch("notes.txt");
    // This file really exists, so refusing it has to come from the sandbox check and not from a
    // missing path.
    std::ofstream(outside.path() / "x.html") << "x";
  }
  void touch(const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
  // Some messages quote the resolved absolute path, which changes with the temp folder, so those
  // expectations are built at run time. The "路径不存在" message quotes the argument as given.
  std::string disp(const fs::path& rel) const { return (root / rel).string(); }

  pennorak::testing::TempDir project;
  pennorak::testing::TempDir outside;
  fs::path root;
  ToolContext ctx;
};

// Success becomes "ok", so one string column in a table can expect either outcome.
template <class T>
std::string error_text(const std::expected<T, ToolError>& r) {
  return r ? "ok" : r.error().text();
}

}  // namespace

TEST_F(ExportArgs, HtmlArgumentErrorsInCheckOrder) {
  struct Case {
    json args;
    std::string expected;
  };
  // Rows with two faults fix the order: missing.html with o.pdf.txt reports the ending, so the
  // ending is checked before the input is looked up. "Legal" with margin 500 reports the page
  // size, so that comes before the margin.
  const Case cases[] = {
      {json::array(), "invalid args: path required"},
      {{{"path", 1}, {"out_path", "o.pdf"}}, "invalid args: path required"},
      {{{"path", "page.html"}}, "invalid args: out_path required"},
      {{{"path", "missing.html"}, {"out_path", "o.pdf.txt"}}, "invalid args: out_path must end with .pdf"},
      {{{"path", "missing.html"}, {"out_path", "o.pdf"}}, "execution error: 路径不存在: missing.html"},
      {{{"path", (outside.path() / "x.html").string()}, {"out_path", "o.pdf"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "empty"}, {"out_path", "o.pdf"}}, "execution error: 目录 " + disp("empty") + " 下未找到 index.html"},
      {{{"path", "page.htm"}, {"out_path", "o.pdf"}},
       "execution error: 不支持的输入类型: " + disp("page.htm") + "（需要 .html 文件或含 index.html 的目录）"},
      {{{"path", "page.html"}, {"out_path", "../o.pdf"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "page.html"}, {"out_path", "o.pdf"}, {"page_size", "a4"}},
       "invalid args: page_size must be A4 or Letter"},
      {{{"path", "page.html"}, {"out_path", "o.pdf"}, {"page_size", "Legal"}, {"margin_mm", 500}},
       "invalid args: page_size must be A4 or Letter"},
      {{{"path", "page.html"}, {"out_path", "o.pdf"}, {"margin_mm", 100.5}},
       "invalid args: margin_mm must be between 0 and 100"},
      {{{"path", "page.html"}, {"out_path", "o.pdf"}, {"margin_mm", -1}},
       "invalid args: margin_mm must be between 0 and 100"},
      // Arguments of the wrong type fall back to the defaults.
      {{{"path", "page.html"}, {"out_path", "out/Deck.PDF"}, {"page_size", 3}, {"margin_mm", "9"}}, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(parse_html_to_pdf_args(ctx, c.args)), c.expected) << c.args.dump();
  // Parsing itself makes the output's parent folder; the row with out/Deck.PDF is the one that
  // names it.
  EXPECT_TRUE(fs::is_directory(root / "out"));
}

TEST_F(ExportArgs, HtmlParsedValuesAndDefaults) {
  auto defaults = parse_html_to_pdf_args(ctx, {{"path", "site"}, {"out_path", "a/b/site.pdf"}});
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->input, root / "site" / "index.html");
  EXPECT_EQ(defaults->output, root / "a/b/site.pdf");
  EXPECT_EQ(defaults->out_path, "a/b/site.pdf");
  EXPECT_EQ(defaults->page_size, "A4");
  EXPECT_EQ(defaults->margin_mm, 15.0);
  EXPECT_FALSE(defaults->landscape);
  EXPECT_TRUE(fs::is_directory(root / "a/b"));

  // A margin of 0 is the lower bound and is accepted, and must not be taken for an absent value,
  // which would give 15.
  auto given = parse_html_to_pdf_args(ctx, {{"path", "page.html"},
                                            {"out_path", "p.pdf"},
                                            {"page_size", "Letter"},
                                            {"margin_mm", 0},
                                            {"landscape", true}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->input, root / "page.html");
  EXPECT_EQ(given->page_size, "Letter");
  EXPECT_EQ(given->margin_mm, 0.0);
  EXPECT_TRUE(given->landscape);

  // Only a JSON boolean turns landscape on; the number 1 is a wrong type and leaves the default
  // false.
  auto truthy = parse_html_to_pdf_args(ctx, {{"path", "page.html"}, {"out_path", "p.pdf"}, {"landscape", 1}});
  ASSERT_TRUE(truthy);
  EXPECT_FALSE(truthy->landscape);
}

// The folder itself is resolved inside the project, but its index.html is
// not; a link there must not carry the print outside the project.
TEST_F(ExportArgs, HtmlIndexLinkLeavingTheProjectIsRefused) {
  std::ofstream(outside.path() / "secret.html") << "s";
  fs::create_directories(root / "linked");
  // `linked` is a real folder inside the project, so only a check on the index.html found in it
  // can refuse this.
  fs::create_symlink(outside.path() / "secret.html", root / "linked" / "index.html");
  EXPECT_EQ(error_text(parse_html_to_pdf_args(ctx, {{"path", "linked"}, {"out_path", "o.pdf"}})),
            "sandbox error: path escapes project sandbox");
}

TEST_F(ExportArgs, TypstArgumentErrorsInCheckOrder) {
  struct Case {
    json args;
    std::string expected;
  };
  // The ending needs its dot, so "pdf" is refused, while case is ignored: Report.TYP and r.Pdf
  // pass. The row with doc and ../o.pdf has a good input, which leaves the output as the only
  // cause of the sandbox error.
  const Case cases[] = {
      {json::object(), "invalid args: path required"},
      {{{"path", "doc"}}, "invalid args: out_path required"},
      {{{"path", "doc"}, {"out_path", "pdf"}}, "invalid args: out_path must end with .pdf"},
      {{{"path", "gone"}, {"out_path", "o.pdf"}}, "execution error: 路径不存在: gone"},
      {{{"path", outside.path().string()}, {"out_path", "o.pdf"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "notes.txt"}, {"out_path", "o.pdf"}},
       "execution error: path must be a .typ file or a directory containing main.typ"},
      {{{"path", "empty"}, {"out_path", "o.pdf"}}, "execution error: 目录缺少 main.typ: " + disp("empty")},
      {{{"path", "doc"}, {"out_path", "../o.pdf"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "Report.TYP"}, {"out_path", "build/r.Pdf"}}, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(parse_typst_to_pdf_args(ctx, c.args)), c.expected) << c.args.dump();
  EXPECT_TRUE(fs::is_directory(root / "build"));
}

TEST_F(ExportArgs, TypstParsedFolderEntry) {
  auto parsed = parse_typst_to_pdf_args(ctx, {{"path", "doc"}, {"out_path", "out/doc.pdf"}});
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A folder stands for the main.typ in it, yet `root` stays the project root and does not narrow
  // to doc.
  EXPECT_EQ(parsed->entry, root / "doc" / "main.typ");
  EXPECT_EQ(parsed->out, root / "out/doc.pdf");
  EXPECT_EQ(parsed->out_path, "out/doc.pdf");
  EXPECT_EQ(parsed->root, root);
}
