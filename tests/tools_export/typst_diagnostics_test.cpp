/*
 * Checks how Typst compiler messages become the diagnostics that the export reports, and the
 * checks made around a compile. Small helpers build a compiler message and a map of source texts,
 * which the classifier turns into an error class, guidance, a place and a snippet; the JSON forms
 * are then compared as text. Further tests cover the entry file's path relative to the root, the
 * font folders, and the reading of the entry beneath the root. No test here runs the compiler, so
 * its messages are made by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tools/export/typst_export/diagnostics.h"
#include "tools/export/typst_export/environment.h"

using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The guidance is compared in full, so a change of its wording has to be made here as well. The
// second text is the one for messages that match no row.
constexpr std::string_view kG1 =
    "检查函数/变量名拼写；内置函数多用连字符，如 fill-blank、calc-item。用 fs_patch 只改出错行。";
constexpr std::string_view kG7 = "根据 message 与 snippet 定位出错行，用 fs_patch 做最小修改；禁止整篇重写 .typ。";

// The text goes in through the insert function rather than straight into the map, so a path with a
// leading slash is stored in the form that lookups use.
DiagnosticSources one_source(std::string vpath, std::string text) {
  DiagnosticSources map;
  insert_diagnostic_source(map, vpath, std::move(text));
  return map;
}

// Line and column count from zero and the end is exclusive. The hints stay empty.
CompilerDiagnostic at(std::string message, std::string file, TextPos start, TextPos end) {
  return {std::move(message), {}, CompilerSpan{std::move(file), start, end}};
}

TEST(TypstDiagnostics, ClassifiesByTheFirstMatchingRowOfTheLowerCasedMessage) {
  struct Case {
    std::string message;
    std::string type;
  };
  // Rows are tried in order and the first match decides, so messages that fit two rows show which
  // one comes first. Some messages have capitals because matching is done on the lower-cased text.
  const Case cases[] = {
      {"unknown variable: foo", "unknown-variable"},
      {"Unknown Function", "unknown-variable"},
      {"UNKNOWN FONT family here", "unknown-font"},
      {"missing argument: body", "unexpected-argument"},
      {"unexpected argument", "unexpected-argument"},  // row 2 before row 5
      {"file not found (searched at x)", "file-not-found"},
      {"expected expression, found type", "syntax"},   // row 5 before row 6
      {"expected integer, found string", "syntax"},
      {"cannot add types", "type-error"},
      {"division by zero", "other"},
  };
  DiagnosticSources none;
  for (const auto& c : cases) {
    // Without a span there is no place to report, so the class changes although the message does
    // match a row.
    auto d = classify_typst_diagnostic({c.message, {"a hint"}, std::nullopt}, none);
    // Nothing placed: the class becomes "unlocated", its guidance stays.
    EXPECT_EQ(d.error_type, "unlocated") << c.message;
    // The same message with a span into a known text keeps its real class, and its guidance must
    // equal that of the unplaced one.
    auto placed = classify_typst_diagnostic(at(c.message, "main.typ", {0, 0}, {0, 1}), one_source("main.typ", "x\n"));
    EXPECT_EQ(placed.error_type, c.type) << c.message;
    EXPECT_EQ(placed.fix_guidance, d.fix_guidance);
  }
  auto g1 = classify_typst_diagnostic({"unknown variable: foo", {}, std::nullopt}, none);
  EXPECT_EQ(g1.fix_guidance, kG1);
  EXPECT_EQ(classify_typst_diagnostic({"odd", {}, std::nullopt}, none).fix_guidance, kG7);
  auto g4 = classify_typst_diagnostic({"failed to load file", {}, std::nullopt}, none);
  EXPECT_EQ(g4.fix_guidance, "检查 #import 路径；内置模块用 \"/pennorak/typst/...\"，项目内用相对路径。");
}

TEST(TypstDiagnostics, PlacesASpanWithLineColumnAndCaretSnippet) {
  struct Case {
    std::string text;
    TextPos start, end;
    std::uint32_t line, column;
    std::string snippet;
  };
  // Reported lines and columns count from 1. For columns 7 to 10 of the first case that gives
  // column 8, and the snippet has 7 spaces and 10 - 7 = 3 carets below the line. An empty span
  // still gets one caret, and the line end is left out of the snippet. In the case with the LS
  // character the literal is split before c, since c would otherwise be read as another hex digit
  // of the escape.
  const Case cases[] = {
      {"Hello #foo world\n", {0, 7}, {0, 10}, 1, 8, "Hello #foo world\n       ^^^"},
      {"a\r\nHello #foo\r\nz", {1, 7}, {1, 10}, 2, 8, "Hello #foo\n       ^^^"},
      {"\t#x y", {0, 2}, {0, 3}, 1, 3, "\t#x y\n  ^"},                       // a tab is one character
      {"中文😀 #bar", {0, 5}, {0, 8}, 1, 6, "中文😀 #bar\n     ^^^"},           // characters, not bytes
      {"one\ntwo", {1, 3}, {1, 3}, 2, 4, "two\n   ^"},                          // empty span: one caret
      {"a\rb\xE2\x80\xA8" "c", {2, 0}, {2, 1}, 3, 1, "c\n^"},                   // CR and LS end lines too
      {"x(\n", {1, 0}, {1, 0}, 2, 1, "\n^"},                                    // at the very end
  };
  for (const auto& c : cases) {
    // The span names the file with a leading slash and the map without one; both must meet, and
    // the reported path has no slash.
    auto d = classify_typst_diagnostic(at("unknown variable: foo", "/main.typ", c.start, c.end),
                                       one_source("main.typ", c.text));
    EXPECT_EQ(d.error_type, "unknown-variable");
    // This has to stop the test when no place was found, because the optional values are
    // dereferenced below.
    ASSERT_TRUE(d.file) << c.text;
    EXPECT_EQ(*d.file, "main.typ");
    EXPECT_EQ(*d.line, c.line) << c.text;
    EXPECT_EQ(*d.column, c.column) << c.text;
    EXPECT_EQ(*d.snippet, c.snippet) << c.text;
  }
  // Beyond the text, or in a file the map lacks: not placed.
  auto past = classify_typst_diagnostic(at("x", "main.typ", {5, 0}, {5, 1}), one_source("main.typ", "a\n"));
  EXPECT_EQ(past.error_type, "unlocated");
  auto missing = classify_typst_diagnostic(at("x", "other.typ", {0, 0}, {0, 1}), one_source("main.typ", "a"));
  EXPECT_FALSE(missing.file);
}

TEST(TypstDiagnostics, JsonFormsWriteOnlyPresentMembers) {
  auto placed = classify_typst_diagnostic(at("unknown variable: foo", "pennorak/typst/common/exam.typ", {0, 1}, {0, 2}),
                                          one_source("/pennorak/typst/common/exam.typ", "ab"));
  // The eight members are message, class, guidance and hints, plus file, line, column and snippet
  // for the place.
  EXPECT_EQ(to_json(placed).size(), 8u);
  EXPECT_EQ(to_json(placed)["file"], "pennorak/typst/common/exam.typ");
  // Without a place the last four are left out rather than written as null, while the hints stay
  // as an empty list.
  EXPECT_EQ(to_json(classify_typst_diagnostic({"m", {}, std::nullopt}, {})).dump(),
            R"({"error_type":"unlocated","fix_guidance":")" + std::string(kG7) + R"(","hints":[],"message":"m"})");
  // A warning is shorter: its hint is not written, and with a place it gains file and line but
  // neither column nor snippet.
  EXPECT_EQ(to_json(typst_warning_from({"w", {"h"}, std::nullopt}, {})).dump(), R"({"message":"w"})");
  auto w = typst_warning_from(at("w", "main.typ", {1, 0}, {1, 1}), one_source("main.typ", "a\nb"));
  EXPECT_EQ(to_json(w).dump(), R"({"file":"main.typ","line":2,"message":"w"})");

  // A failed write has no place either, yet its class is "other", not "unlocated", and its advice
  // is about paths and permissions instead of the source text.
  auto io = typst_io_error_diagnostics("无法写入 PDF: x");
  ASSERT_EQ(io.diagnostics.size(), 1u);
  EXPECT_TRUE(io.warnings.empty());
  EXPECT_EQ(to_json(io.diagnostics[0]).dump(),
            R"({"error_type":"other","fix_guidance":"检查输入路径与沙箱权限后重试。","hints":[],"message":"无法写入 PDF: x"})");
  EXPECT_EQ(typst_empty_pdf_diagnostics().diagnostics[0].message, "导出的 PDF 无页面");
}

TEST(TypstEnvironment, EntryVirtualPathIsRelativeToTheRootByComponents) {
  EXPECT_EQ(*typst_entry_vpath("/proj", "/proj/docs/main.typ"), "docs/main.typ");
  EXPECT_EQ(*typst_entry_vpath("/proj/", "/proj/main.typ"), "main.typ");
  // "/project" begins with the text "/proj" but is a different folder, so a plain prefix
  // comparison would wrongly accept it.
  EXPECT_EQ(typst_entry_vpath("/proj", "/project/main.typ").error(), "入口文件不在沙箱根目录下: /project/main.typ");
  EXPECT_EQ(typst_entry_vpath("/proj", "/other/main.typ").error(), "入口文件不在沙箱根目录下: /other/main.typ");
}

TEST(TypstEnvironment, FontFoldersKeepOnlyExistingOnes) {
  pennorak::testing::TempDir fonts;
  ::setenv("PENNORAK_FONTS_DIR", fonts.path().c_str(), 1);
  auto with = typst_font_folders();
  ASSERT_FALSE(with.empty());
  // The folder from the environment variable comes before the others.
  EXPECT_EQ(with.front(), fonts.path());
  // An empty value and a folder that does not exist must add nothing; whatever else is listed has
  // to be a real folder. The variable belongs to the whole process, so it is removed afterwards to
  // keep it from reaching later tests.
  for (const char* value : {"", "/no/such/folder"}) {
    ::setenv("PENNORAK_FONTS_DIR", value, 1);
    for (const auto& f : typst_font_folders()) EXPECT_TRUE(fs::is_directory(f)) << f;
  }
  ::unsetenv("PENNORAK_FONTS_DIR");
}

// The entry is read beneath the root before the compile; what diagnostics
// point into is the texts the compiler was handed, the first of a path
// (a built-in one) winning.
TEST(TypstDiagnostics, TheEntryIsCheckedBeneathTheRootAndSourcesAreTheHandedTexts) {
  pennorak::testing::TempDir dir;
  // The root is a subfolder, which leaves room beside it for a folder that is outside the root but
  // still within the temporary one.
  fs::path root = fs::canonical(dir.path()) / "proj";
  auto put = [&](const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  put(root / "main.typ", "= Main\n");
  put(root / "bad.typ", "\xff\xfe");
  put(root.parent_path() / "outside" / "x.typ", "outside\n");
  // The link lies inside the root and points out of it, so out/x.typ looks like a project file by
  // its path alone.
  fs::create_directory_symlink(root.parent_path() / "outside", root / "out");

  EXPECT_TRUE(check_typst_entry(root, root / "main.typ"));
  auto unreadable = check_typst_entry(root, root / "bad.typ");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "无法读取入口文件 " + (root / "bad.typ").string() + ": stream did not contain valid UTF-8");
  // The path passes as text, so it is the reading that must notice where the link leads.
  EXPECT_EQ(check_typst_entry(root, root / "out" / "x.typ").error(),
            "无法读取入口文件 " + (root / "out" / "x.typ").string() + ": path escapes project sandbox");
  // This path is already outside the root as text, so the error is the one about the entry's place
  // and not a failed read.
  EXPECT_EQ(check_typst_entry(root, "/elsewhere/x.typ").error(), "入口文件不在沙箱根目录下: /elsewhere/x.typ");

  auto map = diagnostic_sources_of(json::parse(R"([
    {"vpath": "pennorak/typst/common/page.typ", "text": "built in"},
    {"vpath": "main.typ", "text": "= Main\n"},
    {"vpath": "pic.png", "base64": "AAAA"},
    {"vpath": "pennorak/typst/common/page.typ", "text": "project copy"}])"));
  // Four entries give two sources: the image has no text to point into, and the second copy of
  // page.typ does not replace the first.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("main.typ").text(), "= Main\n");
  EXPECT_EQ(map.at("pennorak/typst/common/page.typ").text(), "built in");
}

}  // namespace
