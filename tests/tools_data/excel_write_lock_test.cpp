// excel_write waits for another program's write of the same workbook; the
// turn's cancel ends the wait.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/atomic_write.h"
#include "data_fixture.h"
#include "tools/data/excel.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

class ExcelWriteLockTest : public ProjectTest {};

TEST_F(ExcelWriteLockTest, AWriteWaitingForAnotherProgramEndsOnCancel) {
  const json one_cell = {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 1}}})}};
  ASSERT_TRUE(call(excel_write_spec(), one_cell));
  const std::string before = get("w.xlsx");
  // Another program's write holds the workbook (another thread's lock
  // clashes as another program's does).
  std::optional<core::SandboxResult<core::Rewrite>> other;
  std::thread([&] { other = core::Rewrite::begin(root_, root_ / "w.xlsx"); }).join();
  ASSERT_TRUE(*other);
  ctx_.cancel = util::new_cancel_flag();
  ctx_.cancel->cancel();
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 2}}})}})),
            "execution error: cancelled");
  EXPECT_EQ(get("w.xlsx"), before);
  // Once it is done the write goes through.
  other.reset();
  ctx_.cancel = util::new_cancel_flag();
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 2}}})}}));
  EXPECT_EQ(text(call(excel_read_spec(), {{"path", "w.xlsx"}})), "OK {\"rows\":[[\"1\",\"2\"]],\"sheet\":\"Sheet1\"}");
}

}  // namespace
