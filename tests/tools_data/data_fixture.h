/*
 * Builds the inputs of the data tool tests and runs a tool on them as a turn would. workbook_parts
 * returns a map from part name to bytes, which write_package turns into a ZIP file, while
 * csv_workbook has LibreOffice convert CSV text instead. ProjectTest holds a temporary project
 * folder, a work pool and a context that points at both. Its call method hands that context to a
 * tool's handler and reads the answer back from its JSON text, and its text method flattens an
 * answer or an error into one string, so that a test can compare the whole outcome at once.
 */
#pragma once
// Projects, workbooks and documents for the data tool tests: small
// hand-made packages written with our ZIP layer, and real files made by
// LibreOffice with a private profile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/work_pool.h"
#include "support/zip_update.h"
#include "tools/context.h"
#include "tools/ooxml/zip_archive.h"
#include "tools/tool_spec.h"
#include "util/json_write.h"

namespace pennorak::testing {

namespace fs = std::filesystem;

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The stream is a temporary, so the file is flushed and closed before the function returns.
// Writing again at the same path replaces the earlier bytes.
inline void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string get_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns void because ASSERT_TRUE needs it. A failed write therefore ends only this function, and
// the calling test runs on with the failure recorded.
inline void write_package(const fs::path& path, const std::map<std::string, std::string>& parts) {
  fs::create_directories(path.parent_path());
  std::vector<tools::ooxml::ZipEntryChange> changes;
  for (const auto& [name, bytes] : parts) changes.push_back({name, bytes});
  ASSERT_TRUE(update_zip(path, changes).has_value());
}

// Failures come back as marker texts, so a comparison with the expected bytes fails and shows
// which step went wrong.
inline std::string read_entry(const fs::path& zip, const std::string& name) {
  auto r = tools::ooxml::ZipReader::open(zip);
  if (!r) return "<no zip>";
  auto i = r->find(name);
  if (!i) return "<missing>";
  auto text = r->read_all(*i);
  return text ? *text : "<unreadable>";
}

// A workbook of the given sheets (name, sheetData and merge markup), with
// shared strings and optional extra parts.
inline std::map<std::string, std::string> workbook_parts(
    const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared_strings = "",
    const std::string& calc_chain = "") {
  // These three strings stay open while the parts are gathered, and get their end tags only at the
  // bottom.
  std::string ct =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  std::string wb = std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\"><sheets>";
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::map<std::string, std::string> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // One number ties a sheet's entries together: the second sheet has sheetId 2, relationship
    // rId2 and the part xl/worksheets/sheet2.xml. Sheet names and contents go in unescaped, so
    // callers must pass valid XML text.
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
    ct += "<Override PartName=\"/xl/worksheets/sheet" + n +
          ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    parts["xl/worksheets/sheet" + n + ".xml"] =
        std::string("<worksheet xmlns=\"") + kMainNs + "\">" + sheets[i].second + "</worksheet>";
  }
  // The ids rIdS and rIdC can't collide with the numbered ids of the sheets.
  if (!shared_strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts["xl/sharedStrings.xml"] = std::string("<sst xmlns=\"") + kMainNs + "\">" + shared_strings + "</sst>";
  }
  if (!calc_chain.empty()) {
    rels += "<Relationship Id=\"rIdC\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "calcChain\" Target=\"calcChain.xml\"/>";
    ct += "<Override PartName=\"/xl/calcChain.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
    parts["xl/calcChain.xml"] = std::string("<calcChain xmlns=\"") + kMainNs + "\">" + calc_chain + "</calcChain>";
  }
  parts["[Content_Types].xml"] = ct + "</Types>";
  parts["_rels/.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>";
  parts["xl/workbook.xml"] = wb + "</sheets></workbook>";
  parts["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
  return parts;
}

inline bool have_soffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

// Converts a file with LibreOffice (private profile) into the same folder;
// the path of the result, or empty.
inline fs::path soffice_convert(const fs::path& input, const std::string& ext) {
  // Static, so all conversions of one test process share a profile, kept apart from that of a
  // LibreOffice the user may have open.
  static TempDir profile;
  // The input path stands in single quotes, so it may hold spaces but no single quote.
  std::string cmd = "soffice -env:UserInstallation=file://" + (profile.path() / "p").string() +
                    " --headless --norestore --convert-to " + ext + " --outdir '" + input.parent_path().string() +
                    "' '" + input.string() + "' >/dev/null 2>&1";
  // Success takes both a zero exit status and the expected file: book.csv converted to xlsx must
  // leave book.xlsx beside it.
  if (std::system(cmd.c_str()) != 0) return {};
  fs::path out = input.parent_path() / (input.stem().string() + "." + ext);
  return fs::exists(out) ? out : fs::path();
}

// A project folder and a context on it.
class ProjectTest : public ::testing::Test {
 protected:
  ProjectTest() {
    // Resolves symbolic links first, because tests compare answers with path strings built from
    // root_.
    root_ = fs::canonical(dir_.path());
    ctx_.session_id = "s1";
    ctx_.project_root = root_;
    ctx_.work_pool = pool_.pool;
  }
  void put(const fs::path& rel, std::string_view bytes) { put_file(root_ / rel, bytes); }
  std::string get(const fs::path& rel) { return get_file(root_ / rel); }
  // A workbook made by LibreOffice from CSV text, at rel (xlsx or xls).
  fs::path csv_workbook(const fs::path& rel, std::string_view csv) {
    // For book.xlsx the text goes to book.csv, which is removed after the conversion, so a CSV of
    // the same stem doesn't survive. The path needs an extension, since substr(1) throws on an
    // empty one.
    fs::path src = root_ / rel;
    src.replace_extension(".csv");
    put_file(src, csv);
    fs::path out = soffice_convert(src, rel.extension().string().substr(1));
    fs::remove(src);
    return out;
  }
  // The answer as the model reads it: written by the turn's JSON writer
  // (which copies an answer written ahead as it is), then read back.
  tools::ToolResult call(tools::ToolSpec spec, const nlohmann::json& args) {
    auto r = spec.handler(ctx_, args);
    if (!r) return r;
    return nlohmann::json::parse(util::to_json_text(*r));
  }
  // Object keys are dumped in sorted order, so expected texts put "data" before "rows".
  static std::string text(const tools::ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }

  TempDir dir_;
  fs::path root_;
  TestWorkPool pool_;
  tools::ToolContext ctx_;
};

}  // namespace pennorak::testing
