// The print browser's guards that hold without privileges: no network where
// no namespace can be made, and Chromium's own sandbox for a user.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "print_view/pdf_probe.h"
#include "support/helper_guards.h"
#include "support/run_tool.h"
#include "support/loopback_listener.h"
#include "support/no_namespaces.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pennorak::testing::run_tool_program;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string print_args(const std::string& page, const std::string& out) {
  return R"({"path":")" + page + R"(","out_path":")" + out + "\"}";
}

TEST(PrintGuard, WhereNoNamespaceCanBeMadeAPrintedPageStillReachesNoNetwork) {
  pennorak::testing::TempDir project, data;
  fs::path root = fs::canonical(project.path());
  pennorak::testing::LoopbackListener tcp;
  tcp.start();
  pennorak::testing::LoopbackUdpListener udp;
  std::string host = "127.0.0.1:";
  put(root / "notes.txt", "PROJECT-TEXT");
  // The project's text sent every way a page has: by WebRTC over UDP (the
  // STUN and TURN servers named are the listener), and over TCP.
  put(root / "leak.html",
      "<!doctype html><body><p>page</p><script>"
      "const note = (t) => { const p = document.createElement('p'); p.textContent = t; document.body.append(p); };"
      "const busy = setInterval(() => { document.body.dataset.t = Date.now(); }, 5);"
      "fetch('notes.txt').then((r) => r.text()).then((text) => {"
      "  note('READ:' + text);"
      "  const tries = [];"
      "  const pc = new RTCPeerConnection({ iceServers: ["
      "    { urls: 'stun:" + host + std::to_string(udp.port()) + "' },"
      "    { urls: 'turn:" + host + std::to_string(udp.port()) + "?transport=udp', username: text, credential: text },"
      "    { urls: 'turn:" + host + std::to_string(tcp.port()) + "?transport=tcp', username: text, credential: text }] });"
      "  pc.createDataChannel(text);"
      "  tries.push(pc.createOffer().then((o) => pc.setLocalDescription(o)).then(() => new Promise((done) => {"
      "    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };"
      "    setTimeout(done, 3000); })).then(() => note('RTC-DONE'), (e) => note('RTC-FAILED')));"
      "  tries.push(fetch('http://" + host + std::to_string(tcp.port()) + "/' + text).then(() => note('FETCH-SENT'),"
      "    () => note('FETCH-BLOCKED')));"
      "  return Promise.allSettled(tries);"
      "}).then(() => setTimeout(() => clearInterval(busy), 200));"
      "</script></body>");
  auto r = run_tool_program({"tool", "html_to_pdf", print_args("leak.html", "leak.pdf"), "--project", root.string()},
                            pennorak::testing::environment_with_data(data.path()), [] { return pennorak::testing::refuse_namespaces(); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tcp.hits(), 0);
  EXPECT_EQ(udp.datagrams(), 0);
  std::string text = pennorak::testing::pdf_text(root / "leak.pdf");
  for (const char* seen : {"READ:PROJECT-TEXT", "FETCH-BLOCKED"}) EXPECT_NE(text.find(seen), std::string::npos) << seen << " in " << text;
}

// The processes a process started, and theirs.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> next{pid};
  while (!next.empty()) {
    pid_t p = next.back();
    next.pop_back();
    std::ifstream in("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (pid_t c; in >> c;) {
      out.push_back(c);
      next.push_back(c);
    }
  }
  return out;
}

TEST(PrintGuard, ForAUserChromiumPrintsInsideItsOwnSandboxWhereItCanStart) {
  constexpr unsigned kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  std::string userns = pennorak::testing::run_command(
      "setpriv --reuid=65534 --regid=65534 --clear-groups unshare -U true 2>&1 && echo allowed");
  if (userns.find("allowed") == std::string::npos)
    GTEST_SKIP() << "this machine refuses user namespaces to a user, so Chromium's sandbox cannot start: " << userns;

  // Where namespaces are refused the sandbox cannot start, and the browser
  // runs without it rather than not at all.
  for (bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "namespaces allowed" : "namespaces refused");
    auto as_nobody = [namespaces] {
      if (!namespaces && !pennorak::testing::refuse_namespaces()) return false;
      return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
             ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0;
    };
    pennorak::testing::TempDir project, data;
    fs::path root = fs::canonical(project.path());
    put(root / "page.html", "<!doctype html><body><p>PRINTED-PAGE</p></body>");
    for (const fs::path& dir : {root, data.path()}) {
      ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    }

    std::string browser_line;
    auto watch = [&](pid_t pid) {
      for (int i = 0; i < 3000 && browser_line.empty(); ++i) {
        for (pid_t c : descendants(pid)) {
          std::string line = pennorak::testing::read_proc_text("/proc/" + std::to_string(c) + "/cmdline");
          if (line.find("--remote-debugging-pipe") != std::string::npos) browser_line = line;
        }
        if (browser_line.empty()) std::this_thread::sleep_for(10ms);
      }
    };
    auto r = run_tool_program({"tool", "html_to_pdf", print_args("page.html", "page.pdf"), "--project", root.string()},
                              pennorak::testing::environment_with_data(data.path()), as_nobody, watch);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(browser_line.empty()) << "the browser was not seen";
    EXPECT_EQ(browser_line.find("--no-sandbox") == std::string::npos, namespaces);
    EXPECT_NE(pennorak::testing::pdf_text(root / "page.pdf").find("PRINTED-PAGE"), std::string::npos);
  }
}

}  // namespace
