#pragma once
// A project folder with the real print view behind its tool context,
// through the same handle `pennorak tool` uses.
#include <chrono>
#include <sstream>

#include "shell/invoke_carrier.h"
#include "support/project_test.h"
#include "tools/html_export/print.h"

namespace pennorak::testing {

class PrintProject : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ctx.app = &handle;
  }

  // Prints in these tests take a generous limit unless a test names its
  // own: the limit only guards against a hang here, and a loaded machine
  // may need far longer than the user's default for an ordinary page.
  static tools::HtmlExportTiming generous() {
    tools::HtmlExportTiming t;
    t.limit = std::chrono::minutes(5);
    return t;
  }
  tools::ToolResult export_html_to_pdf(const tools::ToolContext& c, const nlohmann::json& args,
                                       const tools::HtmlExportTiming& timing = generous()) {
    return tools::export_html_to_pdf(c, args, timing);
  }

  std::ostringstream events;
  shell::EventLinesHandle handle{events};
};

}  // namespace pennorak::testing
