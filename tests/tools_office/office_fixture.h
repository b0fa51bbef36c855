#pragma once
// A project folder for the office tools, and documents LibreOffice makes in
// it from small HTML, CSV and flat-presentation texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/work_pool.h"
#include "tools/context.h"
#include "tools/tool_spec.h"

namespace pennorak::testing {

namespace fs = std::filesystem;

// Headings, a paragraph with a link, a bulleted and a numbered list, a table.
inline constexpr const char* kReportHtml =
    "<html><body><h1>Quarterly report</h1><p>Intro text before the lists, see "
    "<a href=\"https://example.com/\">our site</a>.</p><h2>Sales</h2>"
    "<ul><li>apples</li><li>pears</li></ul><ol><li>first step</li><li>second step</li></ol>"
    "<table border=1><tr><td>Region</td><td>Amount</td></tr><tr><td>North</td><td>12</td></tr></table>"
    "<p>Closing words.</p></body></html>";

inline constexpr const char* kSalesCsv = "Region,Amount\nNorth,12\nSouth,7.5\n";

// A title slide with a bulleted outline and speaker notes, then a text box.
inline constexpr const char* kDeckFodp =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
    "<draw:page draw:name=\"p1\">"
    "<draw:frame presentation:class=\"title\" svg:x=\"2cm\" svg:y=\"1cm\" svg:width=\"20cm\" svg:height=\"3cm\">"
    "<draw:text-box><text:p>Roadmap</text:p></draw:text-box></draw:frame>"
    "<draw:frame presentation:class=\"outline\" svg:x=\"2cm\" svg:y=\"5cm\" svg:width=\"20cm\" svg:height=\"10cm\">"
    "<draw:text-box><text:list><text:list-item><text:p>Ship the reader</text:p></text:list-item>"
    "<text:list-item><text:p>Measure it</text:p></text:list-item></text:list></draw:text-box></draw:frame>"
    "<presentation:notes><draw:frame presentation:class=\"notes\" svg:x=\"2cm\" svg:y=\"15cm\" svg:width=\"17cm\" "
    "svg:height=\"10cm\"><draw:text-box><text:p>Mention the bench</text:p></draw:text-box></draw:frame>"
    "</presentation:notes></draw:page>"
    "<draw:page draw:name=\"p2\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"10cm\" svg:height=\"3cm\">"
    "<draw:text-box><text:p>Second slide text</text:p></draw:text-box></draw:frame></draw:page>"
    "</office:presentation></office:body></office:document>";

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool have_soffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

class OfficeProject : public ::testing::Test {
 protected:
  OfficeProject() {
    root_ = fs::canonical(dir_.path());
    ctx_.session_id = "s1";
    ctx_.project_root = root_;
    ctx_.work_pool = pool_.pool;
  }

  // Converts root/rel with LibreOffice (private profile) into its folder,
  // renamed to `as` (relative to the root); false when that failed.
  bool soffice_convert(const fs::path& rel, const std::string& filter, const fs::path& as) {
    fs::path input = root_ / rel;
    fs::path work = profile_.path() / "out";
    fs::create_directories(work);
    std::string cmd = "soffice -env:UserInstallation=file://" + (profile_.path() / "p").string() +
                      " --headless --norestore --convert-to '" + filter + "' --outdir '" + work.string() + "' '" +
                      input.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    std::string ext = filter.substr(0, filter.find(':'));
    fs::path made = work / (input.stem().string() + "." + ext);
    if (!fs::exists(made)) return false;
    fs::create_directories((root_ / as).parent_path());
    fs::rename(made, root_ / as);
    return true;
  }

  // A document made by LibreOffice from one of the texts above: `source`
  // is written at a scratch name, converted with `filter`, and left at `as`.
  void make(const std::string& source_ext, std::string_view source, const std::string& filter, const fs::path& as) {
    fs::path src = fs::path(".src") / ("input." + source_ext);
    write_file(root_ / src, source);
    ASSERT_TRUE(soffice_convert(src, filter, as)) << "LibreOffice could not make " << as;
    fs::remove_all(root_ / ".src");
  }

  tools::ToolResult call(const tools::ToolSpec& spec, const nlohmann::json& args) { return spec.handler(ctx_, args); }
  static std::string text(const tools::ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }

  TempDir dir_;
  TempDir profile_;
  fs::path root_;
  TestWorkPool pool_;
  tools::ToolContext ctx_;
};

#define SKIP_WITHOUT_SOFFICE() \
  if (!::pennorak::testing::have_soffice()) GTEST_SKIP() << "LibreOffice is not installed"

}  // namespace pennorak::testing
