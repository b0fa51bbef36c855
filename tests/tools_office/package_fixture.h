/*
 * Writes test packages to disk and supplies LibreOffice-made samples. Hand-written packages are
 * maps from part name to text: a test takes the minimal map, changes entries and writes it out as
 * a folder, which the tests zip themselves. The LibreOffice samples belong to one lazily built
 * object per process, which probes for soffice, writes three source files into its own temporary
 * folder and converts each. A test has to ask whether the samples are available before it uses a
 * document path, because the path is composed without looking at the disk.
 */
#pragma once
// Package folders and archives for the office tests: small hand-written
// packages, and real documents made by LibreOffice once per test run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/command_output.h"
#include "support/temp_dir.h"

namespace pennorak::testing {

inline constexpr const char* kCtNs = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// Parent folders are made first because an ofstream does not create them. An existing file is
// truncated, and binary mode keeps the bytes as given. The stream is a temporary, so it is flushed
// and closed by the end of the statement and the file can be read at once.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file; tests that need
// to tell the two apart have to check existence as well.
inline std::string get_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys are part names relative to dir, without a leading slash: joining an absolute path would
// discard dir and write elsewhere.
inline void put_parts(const std::filesystem::path& dir, const std::map<std::string, std::string>& parts) {
  for (const auto& [name, text] : parts) put_file(dir / name, text);
}

// A minimal valid Word package: content types, package and document
// relationships, a document with one paragraph and a styles part.
inline std::map<std::string, std::string> minimal_docx_parts() {
  // The namespace constants are plain pointers, so the first literal is wrapped in std::string to
  // make + a string concatenation.
  return {
      {"[Content_Types].xml",
       std::string("<?xml version=\"1.0\"?>\n<Types xmlns=\"") + kCtNs +
           "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       std::string("<Relationships xmlns=\"") + kRelNs +
           "\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"word/document.xml\"/></Relationships>"},
      {"word/_rels/document.xml.rels",
       std::string("<Relationships xmlns=\"") + kRelNs +
           "\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
           "Target=\"styles.xml\"/></Relationships>"},
      {"word/document.xml",
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
       "<w:t>Hello</w:t></w:r></w:p><w:sectPr/></w:body></w:document>"},
      {"word/styles.xml", "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"},
  };
}

// Runs a command line; its exit status.
inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string capture(const std::string& command) { return pennorak::testing::command_output(command); }

// Two slides of text in the flat presentation format.
inline constexpr const char* kFlatPresentation =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
    "<draw:page draw:name=\"p1\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"10cm\" svg:height=\"3cm\">"
    "<draw:text-box><text:p>Hello slide</text:p></draw:text-box></draw:frame></draw:page>"
    "<draw:page draw:name=\"p2\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"10cm\" svg:height=\"3cm\">"
    "<draw:text-box><text:p>Second</text:p></draw:text-box></draw:frame></draw:page>"
    "</office:presentation></office:body></office:document>";

// Documents made by LibreOffice, once per process, in one folder.
class OfficeFixtures {
 public:
  // The function-local static runs the slow conversions on the first call only, and its folder
  // lasts until the process ends, so document paths stay valid across tests.
  static OfficeFixtures& get() {
    static OfficeFixtures f;
    return f;
  }
  // False both when soffice is missing and when a conversion failed, so a test that skips on it
  // skips in either case.
  bool available() const { return available_; }
  // "docx", "xlsx" or "pptx".
  std::filesystem::path document(const std::string& ext) const { return dir_.path() / ("sample." + ext); }

  // Converts a file with LibreOffice into out_dir; true when it worked.
  bool convert(const std::filesystem::path& input, const std::string& to, const std::filesystem::path& out_dir) const {
    // A profile inside the temporary folder keeps this run apart from a LibreOffice the user has
    // open, which would otherwise hold the profile lock. The target format goes in unquoted, so a
    // filter name with spaces brings its own double quotes, as in docx:"MS Word 2007 XML".
    std::string cmd = "soffice -env:UserInstallation=file://" + (dir_.path() / "profile").string() +
                      " --headless --norestore --convert-to " + to + " --outdir '" + out_dir.string() + "' '" +
                      input.string() + "' >/dev/null 2>&1";
    return run(cmd) == 0;
  }

 private:
  OfficeFixtures() {
    // Returning here leaves available_ at its false initializer, so no source file is written and
    // no conversion is tried.
    if (run("command -v soffice >/dev/null 2>&1") != 0) return;
    put_file(dir_.path() / "sample.html",
             "<html><body><h1>Title</h1><p>\xE2\x80\x9CQuoted\xE2\x80\x9D text with it\xE2\x80\x99s quotes.</p>"
             "<table border=1><tr><td>a</td><td>b</td></tr><tr><td>1</td><td>2</td></tr></table></body></html>");
    put_file(dir_.path() / "sample.csv", "name,value\nalpha,1\nbeta,2\n");
    put_file(dir_.path() / "sample.fodp", kFlatPresentation);
    // LibreOffice keeps the stem and changes the extension, so sample.html becomes the sample.docx
    // that document("docx") names. The && chain stops at the first failure.
    bool ok = convert(dir_.path() / "sample.html", "docx:\"MS Word 2007 XML\"", dir_.path()) &&
              convert(dir_.path() / "sample.csv", "xlsx", dir_.path()) &&
              convert(dir_.path() / "sample.fodp", "pptx", dir_.path());
    // The exit status alone is not enough, since soffice can return zero without having written a
    // file; each expected document is looked for too.
    available_ = ok && std::filesystem::exists(document("docx")) && std::filesystem::exists(document("xlsx")) &&
                 std::filesystem::exists(document("pptx"));
  }
  TempDir dir_;
  bool available_ = false;
};

}  // namespace pennorak::testing
