#pragma once
// A project folder with the real print view behind its tool context,
// through the same handle `pennorak tool` uses.
#include <sstream>

#include "shell/invoke_carrier.h"
#include "support/project_test.h"

namespace pennorak::testing {

class PrintProject : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ctx.app = &handle;
  }

  std::ostringstream events;
  shell::EventLinesHandle handle{events};
};

}  // namespace pennorak::testing
