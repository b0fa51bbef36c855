#include <gtest/gtest.h>

#include <cstdlib>

#include "jsc/host_process.h"
#include "support/helper_guards.h"

namespace {

TEST(ScriptHost, RunsWithoutNetwork) {
  auto host = pennorak::jsc::HostProcess::start(nullptr, {}, 256);
  ASSERT_TRUE(host) << host.error();
  auto hosts = pennorak::testing::own_children_named("pennorak-script");
  ASSERT_EQ(hosts.size(), 1u);
  // The namespace too where this machine lets us make one.
  bool namespaces = std::system("unshare -rn true 2>/dev/null") == 0;
  EXPECT_EQ(pennorak::testing::network_guards(hosts[0]), namespaces ? "filtered own-net" : "filtered");
}

}  // namespace
