#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "jsc/host_process.h"
#include "support/helper_guards.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

namespace {

using pennorak::jsc::HostProcess;
using Clock = std::chrono::steady_clock;

// The hosts below us once `count` of them have run their program (a start
// returns before the exec), or what there is by the deadline.
std::vector<pid_t> wait_for_hosts(std::size_t count) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  auto hosts = pennorak::testing::own_children_named("pennorak-script");
  while (hosts.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hosts = pennorak::testing::own_children_named("pennorak-script");
  }
  return hosts;
}

// What the host answers to a small run: its engine came up and it serves.
std::string answer_of(HostProcess& host, const std::string& root) {
  nlohmann::json run{{"root", root}, {"script", "function main() { return 7; }"}, {"timeout_ms", 20000}, {"scope", nullptr}};
  if (!pennorak::jsc::send_json_line(host.fd(), run)) return "cannot write: " + host.ended().text;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::optional<nlohmann::json> line;
    if (!host.next_line(std::chrono::milliseconds(200), line)) return host.ended().text;
    if (line && line->contains("result")) return (*line)["result"].dump();
    if (line && line->contains("error")) return (*line)["error"].dump();
  }
  return "no answer";
}

std::string expected_guards() {
  // The namespace too where this machine lets us make one.
  bool namespaces = std::system("unshare -rn true 2>/dev/null") == 0;
  return namespaces ? "filtered own-net" : "filtered";
}

TEST(ScriptHost, RunsWithoutNetwork) {
  pennorak::testing::TempDir dir;
  auto host = HostProcess::start(nullptr, {}, pennorak::jsc::kHostMemoryMib);
  ASSERT_TRUE(host) << host.error();
  auto hosts = wait_for_hosts(1);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(pennorak::testing::network_guards(hosts[0]), expected_guards());
  EXPECT_EQ(answer_of(*host, dir.path().string()), "7");
}

// Hosts started at the same moment (as a busy program and a test suite
// do) all come up with their guards and serve.
TEST(ScriptHost, ManyStartedAtOnceAllRunGuarded) {
  constexpr std::size_t kHosts = 6;
  pennorak::testing::TempDir dir;
  std::vector<std::optional<std::expected<HostProcess, std::string>>> started(kHosts);
  {
    std::barrier together(kHosts);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kHosts; ++i)
      threads.emplace_back([&, i] {
        together.arrive_and_wait();
        started[i].emplace(HostProcess::start_now({}, pennorak::jsc::kHostMemoryMib));
      });
  }
  for (auto& s : started) ASSERT_TRUE(*s) << s->error();
  auto hosts = wait_for_hosts(kHosts);
  ASSERT_EQ(hosts.size(), kHosts);
  std::string want = expected_guards();
  for (pid_t pid : hosts) EXPECT_EQ(pennorak::testing::network_guards(pid), want) << pid;
  for (auto& s : started) EXPECT_EQ(answer_of(**s, dir.path().string()), "7");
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
