#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include "jsc/host_process.h"
#include "support/helper_guards.h"
#include "util/child_process.h"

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

// The host talks over the descriptors it is given and nothing else: in its
// setup (a probe in its place) socket() fails for every family, local ones
// included.
TEST(ScriptHost, StartsWhereNoSocketCanBeMade) {
  auto spec = pennorak::jsc::host_spec({}, 256);
  // AF_UNIX, AF_INET, AF_INET6, AF_NETLINK
  spec.argv = {"perl", "-e", "for my $f (1, 2, 10, 16) { print socket(my $s, $f, 2, 0) ? 'made ' : 'refused ' }"};
  std::string error;
  std::string out = pennorak::testing::spawned_output(std::move(spec), &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(out, "refused refused refused refused ");
}

}  // namespace
