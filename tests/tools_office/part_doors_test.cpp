// Every reader and every write door reads a package's main part alike:
// what one refuses all refuse with the same text, what one reads all read,
// and nothing is written with a character replaced.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/app_state.h"
#include "core/keychain.h"
#include "office_test_names.h"
#include "package_fixture.h"
#include "tool_project_fixture.h"
#include "support/work_pool.h"
#include "support/zip_update.h"
#include "tools/data/excel.h"
#include "tools/data/mod.h"
#include "tools/office/office.h"
#include "tools/ooxml/comment.h"
#include "tools/ooxml/style_lint.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/redline.h"
#include "tools/ooxml/zip_archive.h"

using namespace std::string_literals;

namespace {

constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kOfficeDocument = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
// Compared as a whole string by the Word and the workbook tests, so a change of wording in one
// tool but not in another fails here.
constexpr const char* kExternal =
    "execution error: _rels/.rels: the officeDocument relationship is External, so no part of the package is its "
    "main part; no program can open the package without one";

// Builds archives under root_ and reduces each tool's outcome to one string, so that success and
// refusal can be compared with the same EXPECT_EQ. root_ and ctx_ come from the base fixture.
class PartDoorsTest : public ToolProjectTest {
 protected:
  // The parts go through a scratch folder because the archive writer takes entries collected from
  // disk. A failed ASSERT leaves only this helper, so the calling test still runs on without the
  // archive.
  void zip(const fs::path& rel, const std::map<std::string, std::string>& parts) {
    TempDir tmp;
    put_parts(tmp.path(), parts);
    std::vector<ooxml::ZipWriteEntry> entries;
    ASSERT_TRUE(ooxml::collect_package_files(tmp.path(), tmp.path(), entries));
    ASSERT_TRUE(ooxml::write_zip(root_ / rel, entries, 0));
  }
  // The result's content is dropped on success: callers compare with "OK" or with the full error
  // text, and look at written files separately.
  std::string call(const ToolSpec& spec, json args) {
    auto r = spec.handler(ctx_, std::move(args));
    return r ? "OK" : r.error().text();
  }
  // The Markdown of a package, or the reader's error.
  std::string markdown(const std::string& rel) {
    auto r = office_read_to_markdown_spec().handler(ctx_, {{"path", rel}});
    return r ? (*r)["markdown"].get<std::string>() : r.error().text();
  }
  // The main part's bytes in a package.
  std::string part_bytes(const std::string& rel, const std::string& name) {
    // An archive that does not open, a part that is missing and a part that cannot be read all
    // give an empty string, so a starts_with check on the result fails instead of dereferencing
    // nothing.
    auto z = ooxml::ZipReader::open(root_ / rel);
    if (!z || !z->find(name)) return "";
    auto bytes = z->read_all(*z->find(name));
    return bytes ? *bytes : "";
  }

};

// UTF-8 text (of one- and two-byte characters) as UTF-16LE with its mark.
std::string utf16le(std::string_view utf8) {
  // The two bytes FF FE are the little-endian byte order mark that tells an XML reader which
  // encoding follows.
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // A lead byte keeps its low five bits and the next byte its low six; ++i consumes that second
    // byte. For C3 B6 this is 3 << 6 = C0, or-ed with 36, giving F6, written as F6 00. Longer
    // UTF-8 sequences would be decoded wrongly, so the input must stay below U+0800.
    unsigned code = c < 0x80 ? c : ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
    out += static_cast<char>(code & 0xFF);
    out += static_cast<char>(code >> 8);
  }
  return out;
}

// Serves package-level and workbook-level relationship parts alike, since both have the same root
// element and namespace.
std::string root_rels(const std::string& relationships) {
  return fmt::format("<Relationships xmlns=\"{}\">{}</Relationships>", kRelNs, relationships);
}

// Sends one document through the readers and writers in three forms that differ only in encoding
// or in the package relationship. Each door must give the same verdict, and for the readable form
// the written results are read back.
TEST_F(PartDoorsTest, ReadersAndWriteDoorsReadTheMainPartAlike) {
  // This is formatted twice. The first pass fills in the namespace and puts a literal {} back
  // where the two letters belong, so each case can insert its own bytes there. The second pass
  // needs fmt::runtime because the format string is no longer a compile-time constant.
  const std::string body = fmt::format(
      "<w:document xmlns:w=\"{}\"><w:body><w:p><w:r><w:t>Gr{}e</w:t></w:r><w:ins w:id=\"1\" w:author=\"A\">"
      "<w:r><w:t xml:space=\"preserve\"> neu</w:t></w:r></w:ins></w:p><w:tbl><w:tblPr/><w:tblGrid><w:gridCol w:w=\"100\"/></w:tblGrid><w:tr><w:tc><w:p><w:r><w:t>Zelle</w:t>"
      "</w:r></w:p></w:tc></w:tr></w:tbl><w:sectPr/></w:body></w:document>",
      kW, "{}");
  const std::string internal = root_rels(
      fmt::format("<Relationship Id=\"rId1\" Type=\"{}\" Target=\"word/document.xml\"/>", kOfficeDocument));
  const std::string external = root_rels(fmt::format(
      "<Relationship Id=\"rId1\" Type=\"{}\" Target=\"http://x.test/d.xml\" TargetMode=\"External\"/>", kOfficeDocument));
  // C3 B6 C3 9F is the UTF-8 form of the two letters; the invalid case inserts their single-byte
  // Latin-1 forms F6 DF, which are not valid UTF-8.
  const std::string utf8 = fmt::format(fmt::runtime(body), "\xC3\xB6\xC3\x9F");
  struct Case {
    std::string name, rels, document, refused;  // refused: "" where every door reads it
  } cases[] = {
      {"invalid", internal, fmt::format(fmt::runtime(body), "\xF6\xDF"), "execution error: stream did not contain valid UTF-8"},
      {"utf16", internal, utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + utf8), ""},
      {"external", external, utf8, kExternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = minimal_docx_parts();
    parts["_rels/.rels"] = c.rels;
    parts["word/document.xml"] = c.document;
    // Names derive from the case, such as utf16.docx, u-utf16 and utf16-packed.docx, so one case
    // cannot pass on files left by another.
    const std::string in = c.name + ".docx", dir = "u-" + c.name, packed = c.name + "-packed.docx";
    zip(in, parts);
    // The literal is split after \x9F because the following e is a hex digit and would be taken
    // into the escape. The expected text contains the tracked insertion " neu", and the one-row
    // table turns into a header row with its separator line.
    const std::string read = c.refused.empty() ? "Gr\xC3\xB6\xC3\x9F" "e neu\n\n| Zelle |\n| --- |" : c.refused;
    const std::string ok = c.refused.empty() ? "OK" : c.refused;

    EXPECT_EQ(markdown(in), read);
    EXPECT_EQ(call(docx_extract_table_spec(), {{"path", in}, {"out_dir", "csv-" + c.name}}), ok);
    auto lint = lint_docx_file(root_ / in);
    EXPECT_EQ(lint ? "OK" : lint.error().text(), ok);
    EXPECT_EQ(call(docx_accept_changes_spec(), {{"path", in}, {"out_path", "accepted-" + in}}), ok);
    // Unpacking copies the parts as they are; what reads them next judges.
    ASSERT_EQ(call(ooxml_unpack_spec(), {{"path", in}, {"out_dir", dir}}), "OK");
    // The copy is byte for byte, so the invalid bytes reach the folder unchanged and the comment
    // and pack tools below have to refuse them on their own.
    EXPECT_EQ(get_file(root_ / dir / "word/document.xml"), c.document);
    EXPECT_EQ(call(docx_comment_spec(), {{"dir", dir}, {"id", 0}, {"text", "Note"}, {"paragraph_index", 0}}), ok);
    EXPECT_EQ(call(ooxml_pack_spec(), {{"dir", dir}, {"out_path", packed}}), ok);
    // A refusal must not leave an output file behind. The remaining checks read those outputs, so
    // refused cases stop here.
    if (!c.refused.empty()) {
      EXPECT_FALSE(fs::exists(root_ / ("accepted-" + in)));
      EXPECT_FALSE(fs::exists(root_ / packed));
      continue;
    }
    // What the doors wrote is read as the readers read the input, in the
    // form the part had: the change accepted, the comment added.
    EXPECT_EQ(markdown("accepted-" + in), read);
    // The s suffix keeps the embedded zero bytes; as a plain C string the literal would end at the
    // first one. The twelve bytes are the mark and then "<?xml" in UTF-16LE, which shows that the
    // part was not turned into UTF-8.
    EXPECT_TRUE(part_bytes("accepted-" + in, "word/document.xml").starts_with("\xFF\xFE<\0?\0x\0m\0l\0"s));
    // The packed file comes from the unpacked input, not from the accepted copy, so its insertion
    // is still tracked. The reader shows the same body, and the comment quotes the whole first
    // paragraph, inserted text included.
    EXPECT_EQ(markdown(packed), read + "\n\n## Comments\n\n- **" + std::string(kDefaultCommentAuthor) +
                                    "** on \"Gr\xC3\xB6\xC3\x9F" "e neu\": Note");
    EXPECT_TRUE(part_bytes(packed, "word/document.xml").starts_with("\xFF\xFE<\0?\0x\0m\0l\0"s));
  }
}

// A workbook whose only officeDocument relationship is External: the
// workbook readers and the writer refuse it alike, and it stays as it was.
TEST_F(PartDoorsTest, WorkbookToolsRefuseAnExternalOnlyMainPartAlike) {
  // Two relationship namespaces are in play: this one prefixes the r:id attribute and the
  // relationship types, while kRelNs inside root_rels is the namespace of the relationship file
  // itself.
  const std::string sheet_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // Apart from the package relationship the workbook is consistent: rId1 leads from workbook.xml
  // to sheet1.xml, and A1 holds an inline string. The refusal can therefore only come from the
  // External target.
  zip("x.xlsx",
      {{"[Content_Types].xml",
        fmt::format("<Types xmlns=\"{}\"><Default Extension=\"rels\" ContentType=\"application/"
                    "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                    "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
                    "PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>",
                    kCtNs)},
       {"_rels/.rels", root_rels(fmt::format("<Relationship Id=\"rId1\" Type=\"{}\" Target=\"http://x.test/b.xml\" "
                                             "TargetMode=\"External\"/>",
                                             kOfficeDocument))},
       {"xl/workbook.xml", fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"S\" sheetId=\"1\" "
                                       "r:id=\"rId1\"/></sheets></workbook>",
                                       sheet_ns, rel_ns)},
       {"xl/_rels/workbook.xml.rels",
        root_rels(fmt::format("<Relationship Id=\"rId1\" Type=\"{}/worksheet\" Target=\"worksheets/sheet1.xml\"/>", rel_ns))},
       {"xl/worksheets/sheet1.xml",
        fmt::format("<worksheet xmlns=\"{}\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                    "</row></sheetData></worksheet>",
                    sheet_ns)}});
  // Taken before any tool runs, so the final comparison would also catch a reader that changed the
  // archive.
  const std::string before = get_file(root_ / "x.xlsx");
  EXPECT_EQ(call(excel_read_spec(), {{"path", "x.xlsx"}}), kExternal);
  EXPECT_EQ(markdown("x.xlsx"), kExternal);
  // A well-formed request for a cell next to the existing A1, so the arguments give no other cause
  // for an error.
  EXPECT_EQ(call(excel_write_spec(), {{"path", "x.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", "b"}}})}}),
            kExternal);
  EXPECT_EQ(get_file(root_ / "x.xlsx"), before);
}

}  // namespace
