#include "util/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/loopback_listener.h"
#include "support/no_namespaces.h"

namespace {

using pennorak::util::ChildSpec;
using pennorak::util::spawn_child;

// Runs a shell line as a child and returns its exit status and output.
struct Ran {
  int status = -1;
  std::string out;
  bool isolated = false;
  bool own_group = false;
};

Ran run(const std::string& line, ChildSpec spec = {}) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  spec.argv = {"bash", "-c", line};
  spec.fds = {{p[1], 1}};
  auto child = spawn_child(spec);
  ::close(p[1]);
  Ran r;
  if (!child) {
    ::close(p[0]);
    ADD_FAILURE() << child.error();
    return r;
  }
  r.isolated = child->network_isolated;
  r.own_group = ::getpgid(child->pid) == child->pid;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ChildProcess, LeadsItsOwnGroupAndTakesTheBoundAndDescriptorsItIsGiven) {
  // The group is the child's own until it exits, so look while it sleeps.
  Ran r = run("echo $$; ulimit -v; sleep 0.2", {.address_space_limit = 512ull << 20});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.own_group);
  EXPECT_NE(r.out.find("\n524288\n"), std::string::npos) << r.out;

  // A descriptor of ours that is not handed over stays ours.
  int stray = ::open("/dev/null", O_RDONLY);
  Ran leak = run("test -e /dev/fd/" + std::to_string(stray) + " && echo leaked; true");
  ::close(stray);
  EXPECT_EQ(leak.out, "");

  auto missing = spawn_child({.argv = {"no-such-helper-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ChildProcess, WithoutNetworkALoopbackListenerHearsNothing) {
  pennorak::testing::LoopbackListener listener;
  listener.start();
  std::string line = "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo sent";

  Ran closed = run(line, {.no_network = true});
  if (!closed.isolated && std::system("unshare -rn true 2>/dev/null") != 0)
    GTEST_SKIP() << "this system allows no network namespace";
  EXPECT_TRUE(closed.isolated);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(listener.hits(), 0);

  // The same line with the network reaches the listener.
  Ran open = run(line);
  EXPECT_EQ(open.out, "sent\n");
  for (int i = 0; i < 100 && listener.hits() == 0; ++i) ::usleep(20000);
  EXPECT_EQ(listener.hits(), 1);
}

TEST(ChildProcess, WithoutNetworkNoIpSocketEvenWhereNoNamespaceCanBeMade) {
  pennorak::testing::LoopbackListener tcp;
  pennorak::testing::LoopbackUdpListener udp;
  std::string line = "echo hi > /dev/udp/127.0.0.1/" + std::to_string(udp.port()) + " && echo udp; " +
                     "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(tcp.port()) + " && echo tcp; " +
                     // What the helper starts is held as well.
                     "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(tcp.port()) + " && echo nested'";

  // In a child of ours where namespaces are refused, as on such a desktop.
  // Forked before the listener's thread starts, so the child cannot inherit
  // a lock that thread held; it waits for the listener.
  int p[2], go[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(go[1]);
    (void)!::read(go[0], &c, 1);
    std::string report = pennorak::testing::refuse_namespaces() ? "" : "no filter";
    Ran closed = run(line, {.no_network = true});
    report += "isolated=" + std::to_string(closed.isolated) + " closed=[" + closed.out + "] ";
    Ran open = run(line);
    report += "open=[" + open.out + "]";
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(go[0]);
  tcp.start();
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ::close(p[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  // The unfiltered run proves the listeners hear what reaches them.
  EXPECT_EQ(report, "isolated=0 closed=[] open=[udp\ntcp\nnested\n]");
  for (int i = 0; i < 100 && tcp.hits() < 2; ++i) ::usleep(20000);
  EXPECT_EQ(tcp.hits(), 2);
  EXPECT_EQ(udp.datagrams(), 1);
}

}  // namespace

TEST(ChildProcess, EnvironmentWithoutProxies) {
  const char* set[][2] = {{"http_proxy", "h"}, {"HTTPS_PROXY", "s"}, {"Ftp_Proxy", "f"}, {"PNK_DROP_ME", "1"},
                          {"PNK_KEEP_ME", "1"}, {"PNK_PROXY_NOT", "1"}};
  for (auto& kv : set) ::setenv(kv[0], kv[1], 1);
  auto env = pennorak::util::environment_without_proxies({"PNK_DROP_ME"});
  for (auto& kv : set) ::unsetenv(kv[0]);
  std::set<std::string> names;
  for (const auto& e : env) names.insert(e.substr(0, e.find('=')));
  for (const char* gone : {"http_proxy", "HTTPS_PROXY", "Ftp_Proxy", "PNK_DROP_ME"}) EXPECT_FALSE(names.contains(gone)) << gone;
  for (const char* kept : {"PNK_KEEP_ME", "PNK_PROXY_NOT", "PATH"}) EXPECT_TRUE(names.contains(kept)) << kept;
}
