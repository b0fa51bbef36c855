#include <gtest/gtest.h>

#include <cstdlib>

#include "support/helper_guards.h"
#include "support/project_test.h"
#include "tools/export/typst_export/mod.h"

namespace {

using namespace std::chrono_literals;

class TypstSidecar : public pennorak::testing::ProjectTest {};

TEST_F(TypstSidecar, CompilesWithoutNetwork) {
  put("doc.typ", "= Title\nText.\n");
  auto r = pennorak::tools::export_typst_to_pdf(ctx, {{"path", "doc.typ"}, {"out_path", "doc.pdf"}}, 60s);
  ASSERT_TRUE(r) << r.error().text();
  // The compiler is kept for the next compile.
  auto sidecars = pennorak::testing::own_children_named("node");
  ASSERT_FALSE(sidecars.empty());
  bool namespaces = std::system("unshare -rn true 2>/dev/null") == 0;
  for (pid_t pid : sidecars)
    EXPECT_EQ(pennorak::testing::network_guards(pid), namespaces ? "filtered own-net" : "filtered");
}

}  // namespace
