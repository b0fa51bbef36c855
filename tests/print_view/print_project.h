#pragma once
// A project folder with the real print view behind its tool context,
// through the same handle `pennorak tool` uses.
#include <chrono>
#include <sstream>

#include "shell/invoke_carrier.h"
#include "support/project_test.h"
#include "tools/export/html_export/print.h"

namespace pennorak::testing {

class PrintProject : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ctx.app = &handle;
  }

  // A print whose limit only guards against a hang: a loaded machine may
  // take long over it, and the print is judged by its file.
  tools::ToolResult print(const nlohmann::json& args) {
    return tools::export_html_to_pdf(ctx, args, {.limit = std::chrono::seconds(100)});
  }

  std::ostringstream events;
  shell::EventLinesHandle handle{events};
};

}  // namespace pennorak::testing
