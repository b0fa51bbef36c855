/*
 * Checks both ends of the suggestion feature: the prompt built from a project folder, and the
 * reading of a model's reply into a list of texts. The reply parser has to cope with bare JSON,
 * fenced blocks and lists buried in prose, and returns an empty list when it finds nothing usable.
 * The prompt tests use real files with chosen modification times, because recency decides what is
 * listed and excerpted.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/suggest.h"
#include "support/temp_dir.h"

using namespace pennorak;
using namespace pennorak::agent;
using Texts = std::vector<std::string>;

namespace {

// A suggestions list wins over items, and a key whose value is no list is passed over for the next
// one. Entries without text are skipped. In prose, the scan tries the first bracket only, matching
// it while ignoring brackets inside strings; if that span is no JSON, as with [see above], a later
// list is not looked for.
TEST(Suggest, ParsesTheShapesModelsAnswerWith) {
  struct Case {
    const char* reply;
    Texts out;
  } cases[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"(  {"suggestions":["a","b"]}  )", {"a", "b"}},
      {R"({"questions":[{"text":"a"},"b",3]})", {"a", "b"}},
      {R"({"suggestions":"x","questions":["b"]})", {"b"}},
      {R"({"items":["i"],"suggestions":["s"]})", {"s"}},
      {R"(["a",1,"b"])", {"a", "b"}},
      {R"([1,2])", {}},
      {"Here:\n```json\n{\"suggestions\":[\"a\"]}\n```\nDone.", {"a"}},
      {"Here:\n```JSON\n{\"suggestions\":[\"a\"]}\n```", {"a"}},
      {"Here:\n```json\n{\"suggestions\":[\"a\"]}\n", {"a"}},  // no closing fence: the bracket scan
      {R"(Try these: ["看 [附件] 的结构","b"] thanks)", {"看 [附件] 的结构", "b"}},
      {R"(Try ["quote \" and ] inside", "b\\"] end)", {"quote \" and ] inside", "b\\"}},
      {R"(A remark [see above] then ["a","b"])", {}},
      {R"({"other":1})", {}},
      {"no json at all", {}},
      {"[unclosed", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_suggestions(c.reply), c.out) << c.reply;
}

TEST(Suggest, ExtractSuggestionListNeedsAList) {
  // A list without any text is still a list, so the result is empty and not absent. Absent is kept
  // for input that holds no list, as in the next two cases.
  EXPECT_EQ(extract_suggestion_list(nlohmann::json::array({1, 2})), Texts{});
  EXPECT_EQ(extract_suggestion_list(nlohmann::json("text")), std::nullopt);
  EXPECT_EQ(extract_suggestion_list(nlohmann::json{{"suggestions", {{"a", 1}}}}), std::nullopt);
}

TEST(Suggest, EmptyProjectPromptIsTheBareTemplate) {
  pennorak::testing::TempDir dir;
  EXPECT_EQ(build_project_suggestion_prompt(dir.path(), {}),
            "基于以下项目文件清单与文档内容摘要，生成 4 条用户最可能提出的、围绕 Word/Excel/PPT/PDF "
            "文档分析或生成的具体问题。\n要求：每条须可直接执行、尽量提及具体文件名；每条不超过 80 "
            "个字符（含标点与空格），超出须压缩表述；必须输出 json 对象，格式为 "
            "{\"suggestions\":[\"问题1\",\"问题2\"]}。\n\n文件清单（最多 50 条）：\n\n\n文档摘要：");
}

TEST(Suggest, ProjectPromptListsFiftyEntriesAndThreeNewestDocuments) {
  pennorak::testing::TempDir dir;
  const auto& root = dir.path();
  namespace fs = std::filesystem;
  // One fixed reference time makes the age gaps between files exact, whatever time the writing
  // takes.
  auto now = fs::file_time_type::clock::now();
  auto write = [&](const std::string& rel, const std::string& body, std::chrono::minutes age) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << body;
    fs::last_write_time(root / rel, now - age);
  };
  // Names and ages run together: f100 is 100 minutes old and f154 is 154, so a higher number means
  // an older file.
  for (int i = 0; i < 55; ++i) write("f" + std::to_string(100 + i) + ".bin", "x", std::chrono::minutes(100 + i));
  write("sub/new.md", std::string(2500, 'n'), std::chrono::minutes(1));
  write("bad.docx", "not a document", std::chrono::minutes(2));
  write("old.csv", std::string(2000, 'c'), std::chrono::minutes(3));
  write("oldest.md", "never shown", std::chrono::minutes(4));
  // Set after the last write, because adding a file renews the folder's own time. A fresh folder
  // would head the list, and the search for its name between two line feeds would miss it.
  fs::last_write_time(root / "sub", now - std::chrono::minutes(50));

  std::string prompt = build_project_suggestion_prompt(root, read_plain_document);
  std::string files = prompt.substr(prompt.find("条）：\n") + std::string("条）：\n").size());
  files = files.substr(0, files.find("\n\n文档摘要："));
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 49);  // 50 entries, folders included
  EXPECT_NE(files.find("\nsub\n"), std::string::npos);
  // Four documents and the folder are newer than the numbered files, which leaves 45 of the 50
  // places: f100 to f144.
  EXPECT_NE(files.find("f144.bin"), std::string::npos);
  EXPECT_EQ(files.find("f145.bin"), std::string::npos);

  std::string excerpts = prompt.substr(prompt.find("文档摘要：") + std::string("文档摘要：").size());
  // bad.docx is second newest and uses up one of the three places although it yields no excerpt,
  // so oldest.md is never reached. The 2500-character text is cut to 2000 with a mark; the one of
  // exactly 2000 has none.
  EXPECT_EQ(excerpts, "\n\n### sub/new.md\n" + std::string(2000, 'n') + "…" + "\n\n### old.csv\n" +
                          std::string(2000, 'c'));
}

}  // namespace
