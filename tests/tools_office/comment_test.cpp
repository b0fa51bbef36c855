#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "office_test_names.h"
#include "package_fixture.h"
#include "tools/ooxml/comment.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/unpack.h"
#include "tools/ooxml/xml_splice.h"


namespace {

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
const std::string kRelsTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>";

class DocxCommentTest : public ::testing::Test {
 protected:
  DocxCommentTest() {
    root_ = fs::canonical(dir_.path());
    ctx_.project_root = root_;
    put_parts(root_ / "doc", minimal_docx_parts());
  }
  fs::path doc() const { return root_ / "doc"; }
  std::string part(const std::string& name) const { return get_file(doc() / name); }
  ToolResult call(json args) {
    if (args.is_object() && !args.contains("dir")) args["dir"] = "doc";
    return docx_comment_spec().handler(ctx_, std::move(args));
  }
  static std::string text(const ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }
  // Every file of the folder with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(doc()))
      if (e.is_regular_file()) out[e.path().lexically_relative(doc()).string()] = get_file(e.path());
    return out;
  }

  TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
};

TEST(CommentParts, DerivedValuesAndSplices) {
  using namespace pennorak::tools::ooxml;
  EXPECT_EQ(comment_para_id(0), "00000000");
  EXPECT_EQ(comment_para_id(1), "9E3779B9");
  EXPECT_EQ(comment_para_id(2), "3C6EF372");
  EXPECT_EQ(comment_para_id(5), "1715609D");
  EXPECT_EQ(comment_para_id(100), "CDAB8C44");
  EXPECT_EQ(comment_initials("Review Desk"), "RD");
  EXPECT_EQ(comment_initials("quality\tcheck"), "qc");
  EXPECT_EQ(comment_initials(" \xE3\x80\x80 "), "");
  EXPECT_EQ(comment_initials("\xE5\xBC\xA0\xE4\xB8\x89\xE3\x80\x80li"), "\xE5\xBC\xA0l");
  EXPECT_EQ(xml_escape("a&<>\"'\x01"), "a&amp;&lt;&gt;&quot;&apos;\x01");

  auto first = [](std::string_view xml) {
    auto r = insert_first_child(xml, "<n/>");
    return r ? *r : "ERR " + r.error();
  };
  EXPECT_EQ(first("<?xml version=\"1.0\"?>\n<r><a/></r>\n"), "<?xml version=\"1.0\"?>\n<r><n/><a/></r>");
  EXPECT_EQ(first("<w:r  x=\"1\" />\n<!-- c -->"), "<w:r  x=\"1\" ><n/></w:r>");
  EXPECT_EQ(first("<r><a>"), "<r><n/><a></r>");
  EXPECT_EQ(first("<!-- only -->"), "ERR xml has no root element");
  EXPECT_EQ(first("<r></q>").rfind("ERR parse xml root: ", 0), 0u);
}

TEST_F(DocxCommentTest, PlainCommentCreatesItsPartsAndRegistersThem) {
  auto r = call({{"id", 1}, {"text", "Check <this> & \"that\" 'too'"}, {"author", "Review Desk"},
                 {"paragraph_index", 0}, {"text_hint", "Hell"}});
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(r->dump(), json({{"comment_id", 1}, {"dir", doc().string()}}).dump());
  EXPECT_TRUE(r->dump().starts_with("{\"comment_id\":1,\"dir\":"));

  std::string comments = part("word/comments.xml");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(comments, m, std::regex("w:date=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"")))
      << comments;
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:comments xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"\n"
      " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">"
      "<w:comment xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" w:id=\"1\" w:author=\"Review Desk\" "
      "w:date=\"" + m[1].str() + "\" w:initials=\"RD\">\n  <w:p w14:paraId=\"9E3779B9\" w14:textId=\"77777777\">\n"
      "    <w:r><w:rPr><w:rStyle w:val=\"CommentReference\"/></w:rPr><w:annotationRef/></w:r>\n"
      "    <w:r><w:rPr><w:color w:val=\"000000\"/><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr>\n"
      "      <w:t>Check &lt;this&gt; &amp; &quot;that&quot; &apos;too&apos;</w:t></w:r>\n  </w:p>\n</w:comment>"
      "</w:comments>";
  EXPECT_EQ(comments, expected);
  EXPECT_EQ(part("word/people.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<w15:people xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\">"
            "<w15:person xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\" "
            "w15:author=\"Review Desk\" w15:initials=\"RD\"/></w15:people>");
  EXPECT_FALSE(fs::exists(doc() / "word/commentsExtended.xml"));
  EXPECT_NE(part("word/document.xml").find("<w:p><w:commentRangeStart w:id=\"1\"/><w:r><w:t>Hello</w:t></w:r>"
                                           "<w:commentRangeEnd w:id=\"1\"/>"),
            std::string::npos);

  std::string types = part("[Content_Types].xml");
  EXPECT_NE(types.find("<Override ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml."
                       "people+xml\" PartName=\"/word/people.xml\"/><Override ContentType=\"application/"
                       "vnd.openxmlformats-officedocument.wordprocessingml.comments+xml\" "
                       "PartName=\"/word/comments.xml\"/><Default"),
            std::string::npos)
      << types;
  std::string rels = part("word/_rels/document.xml.rels");
  EXPECT_NE(rels.find("><Relationship Id=\"rId3\" Type=\"http://schemas.microsoft.com/office/2011/relationships/"
                      "people\" Target=\"people.xml\"/><Relationship Id=\"rId2\" Type=\"http://schemas."
                      "openxmlformats.org/officeDocument/2006/relationships/comments\" Target=\"comments.xml\"/>"
                      "<Relationship Id=\"rId1\""),
            std::string::npos)
      << rels;
  // The folder packs: validation finds the comment and its reference.
  EXPECT_TRUE(ooxml::pack_package(root_, doc(), root_ / "out.docx", std::nullopt));

  // The same id again is refused and nothing changes.
  auto before = snapshot();
  EXPECT_EQ(text(call({{"id", 1}, {"text", "again"}, {"paragraph_index", 0}})),
            "execution error: comment id 1 already exists in comments.xml");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DocxCommentTest, RepliesThreadOnTheParentsParagraphId) {
  // An id of 2^32 + 5 acts as 5.
  auto first = call({{"id", (1ull << 32) + 5}, {"text", "root"}, {"author", "A B"}, {"paragraph_index", 0}});
  ASSERT_TRUE(first) << text(first);
  EXPECT_EQ((*first)["comment_id"], 5);
  auto reply = call({{"id", 6}, {"text", "reply"}, {"author", "A B"}, {"parent", 5}, {"paragraph_index", 0}});
  ASSERT_TRUE(reply) << text(reply);
  EXPECT_EQ(part("word/commentsExtended.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<w15:commentsEx xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\">"
            "<w15:commentEx xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\" w15:paraId=\"" +
                ooxml::comment_para_id(6) + "\" w15:paraIdParent=\"1715609D\" w15:done=\"0\"/></w15:commentsEx>");
  // The newest comment first; the same author listed once.
  std::string comments = part("word/comments.xml");
  EXPECT_LT(comments.find("w:id=\"6\""), comments.find("w:id=\"5\""));
  std::string people = part("word/people.xml");
  EXPECT_EQ(people.find("w15:author=\"A B\""), people.rfind("w15:author=\"A B\""));
  EXPECT_NE(part("[Content_Types].xml").find("PartName=\"/word/commentsExtended.xml\""), std::string::npos);
  EXPECT_NE(part("word/_rels/document.xml.rels").find("Target=\"commentsExtended.xml\""), std::string::npos);
  EXPECT_TRUE(ooxml::pack_package(root_, doc(), root_ / "out.docx", std::nullopt));

  // A new author goes before the existing persons.
  ASSERT_TRUE(call({{"id", 7}, {"text", "x"}, {"author", ""}, {"paragraph_index", 0}}));
  people = part("word/people.xml");
  EXPECT_LT(people.find("w15:author=\"\" w15:initials=\"\""), people.find("w15:author=\"A B\""));

  auto before = snapshot();
  EXPECT_EQ(text(call({{"id", 8}, {"text", "x"}, {"parent", 99}, {"paragraph_index", 0}})),
            "execution error: parent comment id 99 not found in comments.xml");
  EXPECT_EQ(snapshot(), before);
  // A parent that is not a non-negative integer makes a plain comment.
  ASSERT_TRUE(call({{"id", 9}, {"text", "x"}, {"parent", "5"}, {"paragraph_index", 0}}));
  ASSERT_TRUE(call({{"id", 10}, {"text", "x"}, {"parent", -1}, {"paragraph_index", 0}}));
  EXPECT_EQ(part("word/commentsExtended.xml").find("paraId=\"" + ooxml::comment_para_id(9)), std::string::npos);
}

TEST_F(DocxCommentTest, ExistingPartsAreSplicedInPlace) {
  put_file(doc() / "word/comments.xml",
           "<w:comments " + kW + " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">"
           "<w:comment w:id=\"3\"><w:p><w:r><w:t>old</w:t></w:r></w:p></w:comment></w:comments>\n");
  put_file(doc() / "word/document.xml",
           "<w:document " + kW + "><w:body><w:p><w:commentRangeStart w:id=\"3\"/><w:r><w:t>Hello</w:t></w:r>"
           "<w:commentRangeEnd w:id=\"3\"/><w:r><w:commentReference w:id=\"3\"/></w:r></w:p><w:sectPr/></w:body>"
           "</w:document>");
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (int i = 1; i <= 9; ++i)
    rels += "<Relationship Id=\"rId" + std::to_string(i) + "\" Type=\"t\" Target=\"x" + std::to_string(i) + "\"/>";
  rels += "<Relationship Id=\"rIdImage\" Type=\"t\" Target=\"img\"/></Relationships>";
  put_file(doc() / "word/_rels/document.xml.rels", rels);
  fs::remove(doc() / "[Content_Types].xml");

  ASSERT_TRUE(call({{"id", 4}, {"text", "new"}, {"paragraph_index", 0}}));
  std::string comments = part("word/comments.xml");
  EXPECT_TRUE(comments.ends_with("<w:comment w:id=\"3\"><w:p><w:r><w:t>old</w:t></w:r></w:p></w:comment>"
                                 "</w:comments>"));
  EXPECT_LT(comments.find("w:id=\"4\""), comments.find("w:id=\"3\""));
  EXPECT_FALSE(fs::exists(doc() / "[Content_Types].xml"));
  EXPECT_NE(part("word/_rels/document.xml.rels").find("<Relationship Id=\"rId11\" Type=\"http://schemas.microsoft.com/"
                                                      "office/2011/relationships/people\" Target=\"people.xml\"/>"
                                                      "<Relationship Id=\"rId10\""),
            std::string::npos);

  // Comment 3 has no paraId to thread on.
  EXPECT_EQ(text(call({{"id", 5}, {"text", "r"}, {"parent", 3}, {"paragraph_index", 0}})),
            "execution error: parent comment id 3 has no w14:paraId in comments.xml; cannot thread reply");
  // An id anchored in the document without a comment entry is refused too.
  put_file(doc() / "word/comments.xml", "<w:comments " + kW + "/>");
  EXPECT_EQ(text(call({{"id", 3}, {"text", "r"}, {"paragraph_index", 0}})),
            "execution error: comment id 3 already has anchors in the document package");
  // A self-closing root holds only the new comment afterwards.
  ASSERT_TRUE(call({{"id", 6}, {"text", "n"}, {"paragraph_index", 0}}));
  EXPECT_TRUE(part("word/comments.xml").starts_with("<w:comments " + kW + "><w:comment "));
}

TEST_F(DocxCommentTest, MissingRelationshipsFileIsCreatedNewestFirst) {
  fs::remove(doc() / "word/_rels/document.xml.rels");
  ASSERT_TRUE(call({{"id", 1}, {"text", "x"}, {"paragraph_index", 0}}));
  std::string rels = part("word/_rels/document.xml.rels");
  EXPECT_TRUE(rels.starts_with(kRelsTemplate.substr(0, kRelsTemplate.size() - 16) +
                               "<Relationship Id=\"rId2\" Type=\"http://schemas.microsoft.com/office/2011/"
                               "relationships/people\" Target=\"people.xml\"/><Relationship Id=\"rId1\""))
      << rels;
}

TEST_F(DocxCommentTest, ArgumentsAndRefusals) {
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json{{"dir", 1}}, "invalid args: dir required"},
      {json{{"id", -1}, {"text", "x"}, {"paragraph_index", 0}}, "invalid args: id required"},
      {json{{"id", 1.5}, {"text", "x"}, {"paragraph_index", 0}}, "invalid args: id required"},
      {json{{"id", 1}, {"paragraph_index", 0}}, "invalid args: text required"},
      {json{{"id", 1}, {"text", "x"}, {"paragraph_index", "0"}}, "invalid args: paragraph_index required"},
      {json{{"dir", "nowhere"}, {"id", 1}, {"text", "x"}, {"paragraph_index", 0}},
       "sandbox error: No such file or directory (os error 2)"},
      {json{{"dir", "."}, {"id", 1}, {"text", "x"}, {"paragraph_index", 0}},
       "execution error: word/document.xml not found; dir must be an unpacked docx out_dir"},
      {json{{"id", 1}, {"text", "x"}, {"paragraph_index", 1}},
       "execution error: paragraph_index 1 out of range (document has 1 top-level paragraphs)"},
      {json{{"id", 1}, {"text", "x"}, {"paragraph_index", 0}, {"text_hint", "Bye"}},
       "execution error: text_hint \"Bye\" not found in paragraph 0 (text: \"Hello\")"},
      // Characters XML cannot hold would leave a part no reader accepts.
      {json{{"id", 1}, {"text", "bell\x07"}, {"paragraph_index", 0}},
       "execution error: comment text holds the control character U+0007, which XML does not allow in a document; "
       "remove it and try again"},
      {json{{"id", 1}, {"text", "x"}, {"author", "a\x1b"}, {"paragraph_index", 0}},
       "execution error: comment author holds the control character U+001B, which XML does not allow in a "
       "document; remove it and try again"},
  };
  auto before = snapshot();
  for (const auto& c : cases) EXPECT_EQ(text(call(c.args)), c.error) << c.args.dump();
  EXPECT_EQ(snapshot(), before);
  // Tab, line feed and carriage return are fine and stay in the one text element.
  ASSERT_TRUE(call({{"id", 1}, {"text", "a\tb\nc\r"}, {"paragraph_index", 0}}));
  EXPECT_NE(part("word/comments.xml").find("<w:t>a\tb\nc\r</w:t>"), std::string::npos);
}

TEST_F(DocxCommentTest, FailedWriteRestoresEveryTouchedPart) {
  // The document is read through a link but never written through one, so
  // its write fails after comments.xml was written.
  fs::rename(doc() / "word/document.xml", root_ / "real-document.xml");
  fs::create_symlink(root_ / "real-document.xml", doc() / "word/document.xml");
  auto before = snapshot();
  auto r = call({{"id", 1}, {"text", "x"}, {"paragraph_index", 0}});
  EXPECT_EQ(text(r), "execution error: path escapes project sandbox");
  EXPECT_FALSE(fs::exists(doc() / "word/comments.xml"));
  EXPECT_EQ(snapshot(), before);

  put_file(doc() / "word/comments.xml", "<w:comments " + kW + "></w:comments>\n");
  before = snapshot();
  EXPECT_FALSE(call({{"id", 1}, {"text", "x"}, {"paragraph_index", 0}}));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DocxCommentTest, LibreOfficeShowsTheCommentAndItsReply) {
  auto& office = OfficeFixtures::get();
  if (!office.available()) GTEST_SKIP() << "LibreOffice is not installed";
  fs::copy_file(office.document("docx"), root_ / "sample.docx");
  ASSERT_TRUE(ooxml::unpack_package(root_, root_ / "sample.docx", root_ / "lo", false));
  ctx_.project_root = root_;
  auto first = docx_comment_spec().handler(
      ctx_, {{"dir", "lo"}, {"id", 11}, {"text", "Needs a source"}, {"author", "Review Desk"}, {"paragraph_index", 0},
             {"text_hint", "Title"}});
  ASSERT_TRUE(first) << text(first);
  auto reply = docx_comment_spec().handler(
      ctx_, {{"dir", "lo"}, {"id", 12}, {"text", "Source added"}, {"author", "Writer"}, {"parent", 11},
             {"paragraph_index", 1}});
  ASSERT_TRUE(reply) << text(reply);
  ASSERT_TRUE(ooxml::pack_package(root_, root_ / "lo", root_ / "commented.docx", std::nullopt));
  ASSERT_TRUE(office.convert(root_ / "commented.docx", "odt", root_));
  std::string content = capture("unzip -p '" + (root_ / "commented.odt").string() + "' content.xml");
  EXPECT_NE(content.find("office:annotation"), std::string::npos);
  EXPECT_NE(content.find("Needs a source"), std::string::npos);
  EXPECT_NE(content.find("Source added"), std::string::npos);
  EXPECT_NE(content.find("Review Desk"), std::string::npos);
}

}  // namespace
