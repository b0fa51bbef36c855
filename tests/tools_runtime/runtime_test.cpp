#include "runtime_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/sandbox.h"
#include "jsc/host_process.h"
#include "core/app_state.h"
#include "support/helper_guards.h"
#include "support/mounts.h"
#include "tools/runtime/skill.h"
#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace {

using nlohmann::json;

TEST_F(RuntimeTest, AsyncMainAnswersItsValueAndWrittenPaths) {
  auto r = run(R"(async function main() {
  await new Promise((r) => setTimeout(r, 5000));
  pnk_write('out/a.txt', btoa('hi'));
  fs.writeFileSync('out\\b.txt', '中文');
  return { n: 1, s: 'ok', inf: Infinity };
})");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->result, json::parse(R"({"n":1,"s":"ok","inf":null})"));
  EXPECT_EQ(r->written_paths, (std::vector<std::string>{"out/a.txt", "out/b.txt"}));
  EXPECT_EQ(get("out/a.txt"), "hi");
  EXPECT_EQ(get("out/b.txt"), "中文");
}

TEST_F(RuntimeTest, ResultsAndTheirFailures) {
  EXPECT_EQ(ok("function main() { return null; }"), json(nullptr));
  EXPECT_EQ(ok("return 7;"), json(7));  // wrapped into main
  EXPECT_EQ(error_detail("function main() {}"), "script returned undefined");
  EXPECT_EQ(error_detail("function main() { return () => 1; }"), "script returned a non-JSON value");
  EXPECT_EQ(error_detail("async function main() { await new Promise(() => {}); return 1; }"),
            "script promise never settled (pending after run_jobs)");
  EXPECT_TRUE(error_detail("const x = 'function main(';").starts_with("Error: Script must define function main()"));
}

TEST_F(RuntimeTest, ThrownErrorBecomesReportWithLineSourceAndHint) {
  auto r = run("async function main() {\n  const a = 1;\n  return missing + a;\n}\n");
  ASSERT_FALSE(r);
  const json& e = r.error();
  EXPECT_EQ(e["error"], "JavaScript runtime error");
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("script rejected: ReferenceError: Can't find variable: missing"))
      << e.dump();
  EXPECT_EQ(e["line"], 3);
  EXPECT_EQ(e["source"], "  return missing + a;");
  EXPECT_NE(e["detail"].get<std::string>().find("嵌入式 JavaScriptCore 运行时（非 Node）"), std::string::npos);
  EXPECT_EQ(e["script_path"], "s.js");

  auto parse = run("function main() {\n  return \"a\u201Cb\";\n  let = ;\n}");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error()["error"], "JavaScript parse error");
  EXPECT_EQ(parse.error()["line"], 3);
}

TEST_F(RuntimeTest, EndlessLoopEndsAsTimeout) {
  auto r = run("function main() { for (;;) {} }", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()["error"], "script timeout");
  EXPECT_EQ(r.error()["detail"], "script timeout");
  EXPECT_NE(r.error()["hint"].get<std::string>().find("脚本在 1s 内未完成"), std::string::npos);
}

// The limit is one of time, not of loop iterations: a long loop that
// finishes in time succeeds.
TEST_F(RuntimeTest, ALongLoopThatFinishesInTimeSucceeds) {
  EXPECT_EQ(ok("function main() { let n = 0; for (let i = 0; i < 30000000; i++) n += i & 1; return n; }"), 15000000);
}

TEST_F(RuntimeTest, HostCallsAfterTimeLimitAreRefused) {
  // The loop polls the host, so only the cancel flag stops it.
  auto r = run("function main() { for (;;) { pnk_exists('a'); } }", 500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()["error"], "script timeout");
}

TEST_F(RuntimeTest, CancelledTurnStopsWaitingAtOnce) {
  ctx_.cancel = util::new_cancel_flag();
  std::thread canceller([flag = ctx_.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->cancel();
  });
  // Only the time limit or the cancel ends the loop; the detail tells which.
  auto r = run("function main() { for (;;) { pnk_exists('a'); } }", 20000);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()["detail"], "script cancelled by host");
}

// The image library is opened on the first image call in the host.
TEST_F(RuntimeTest, ImageInfoAndResizeInTheHost) {
  json r = ok(R"(function main() {
    pnk_write('red.png', 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAYAAAB/qH1jAAAAEklEQVR4nGP4z8DwHxkzoAsAAA8hD/EEN8afAAAAAElFTkSuQmCC');
    const info = pnk_image_info('red.png');
    const small = pnk_image_resize('red.png', { maxEdge: 2 });
    return { info, small, again: pnk_image_info(small.path) };
  })");
  EXPECT_EQ(r["info"]["width"], 4);
  EXPECT_EQ(r["info"]["height"], 2);
  EXPECT_EQ(r["small"]["width"], 2);
  EXPECT_EQ(r["small"]["height"], 1);
  EXPECT_EQ(r["again"]["width"], 2) << r.dump();
}

// A command that knows its call is coming starts the host ahead; the run
// takes that host, and a short command starts no further one.
TEST_F(RuntimeTest, AHostStartedAheadOfTheCallIsTheOneTheRunTakes) {
  jsc::ReadyHosts ready(jsc::ReadyHosts::Refill::No);
  ready_ = &ready;
  ready.start_ahead("", root_);
  for (int i = 0; i < 600 && ready.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ready.count(), 1u);
  EXPECT_EQ(ok("function main() { return 2; }"), 2);
  EXPECT_EQ(ready.count(), 0u);
  ready_ = nullptr;
}

// A running program hands out hosts started ahead of their calls; one
// serves a run as a fresh host does, with a fence set after it started.
TEST_F(RuntimeTest, AHostStartedAheadServesTheNextRun) {
  jsc::ReadyHosts ready(jsc::ReadyHosts::Refill::Yes);
  ready_ = &ready;
  EXPECT_EQ(ok("function main() { return 1; }"), 1);
  for (int i = 0; i < 600 && ready.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ready.count(), 1u);
  put("data/config.toml", "k");
  core::fence_off_folder(root_ / "data");
  EXPECT_TRUE(error_detail("function main() { return pnk_read('data/config.toml'); }")
                  .starts_with("TypeError: path escapes project sandbox"));
  EXPECT_EQ(error_detail("function main() { for (;;) {} }", 300), "script timeout");
  ready_ = nullptr;
}

// The helpers started by every thread of this process (each below its
// reaper, a child of that thread) named like the host.
std::vector<pid_t> script_hosts() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;) {
      std::ifstream below("/proc/" + std::to_string(c) + "/task/" + std::to_string(c) + "/children");
      for (pid_t h; below >> h;)
        if (testing::read_proc_text("/proc/" + std::to_string(h) + "/comm").starts_with("pennorak-script"))
          out.push_back(h);
    }
  }
  return out;
}

// skill_run takes its host from the application state's, which starts the
// next one; the hosts it keeps end with the state, and nothing else keeps
// hosts ready.
TEST_F(RuntimeTest, TheStateHoldsTheHostsStartedAheadAndTheyEndWithIt) {
  ASSERT_TRUE(script_hosts().empty());
  auto state = std::make_shared<core::AppState>();
  state->ready_hosts = std::make_shared<jsc::ReadyHosts>(jsc::ReadyHosts::Refill::Yes);
  ctx_.app_state = state;
  auto r = skill_run_spec().handler(ctx_, {{"code", "function main() { return 7; }"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["result"], 7);
  for (int i = 0; i < 600 && state->ready_hosts->count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(state->ready_hosts->count(), 1u);
  auto hosts = script_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  ctx_.app_state.reset();
  state.reset();
  EXPECT_TRUE(script_hosts().empty());
  EXPECT_NE(::kill(hosts[0], 0), 0) << "the ready host outlived the state";
  // Without a state a run starts its own host and leaves none ready.
  EXPECT_EQ(ok("function main() { return 1; }"), 1);
  EXPECT_TRUE(script_hosts().empty());
}

// A host that dies without an answer is a failure of the runtime: never
// read as the script's parse error ("ended unexpectedly"), and the hint
// does not send the model to fix its code.
TEST_F(RuntimeTest, AHostThatDiesIsARuntimeFailureOfTheHost) {
  auto host = dir_.path() / "dying-host";
  {
    std::ofstream(host) << "#!/bin/sh\nkill -ABRT $$\n";
  }
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  RunLimits limits;
  limits.host = host;
  auto r = run_script_with_timeout(root_, "function main() { return 1; }", limits, std::string("s.js"),
                                   ctx_.turn_scope, nullptr);
  ASSERT_FALSE(r);
  auto report = structured_tool_error(r.error());
  EXPECT_EQ(report["error"], "JavaScript runtime error");
  EXPECT_EQ(report["detail"], "script host ended unexpectedly (signal 6)");
  EXPECT_EQ(report["script_path"], "s.js");
  EXPECT_NE(report["hint"].get<std::string>().find("not an error in the script"), std::string::npos) << report;
}

// Many short runs at once whose time limit, engine budget and stop message
// all fall together while the script catches what its host calls throw:
// each ends as a timeout, none with a host that died.
TEST_F(RuntimeTest, ManyShortRunsAtOnceAllEndAsTimeouts) {
  constexpr int kThreads = 12, kRuns = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        RunLimits limits;
        limits.timeout = std::chrono::milliseconds(150 + 40 * ((t + i) % 6));
        limits.grace = std::chrono::milliseconds(500);
        auto r = run_script_with_timeout(
            root_, "function main() { let n = 0; for (;;) { try { fs.existsSync('a'); } catch (e) { n++; } } }",
            limits, std::string("s.js"), ctx_.turn_scope, nullptr);
        std::string got = r ? "answered" : structured_tool_error(r.error()).value("detail", "");
        if (got != "script timeout") failures[t] += got + "; ";
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Runs fn in a forked child under a 4 GiB address-space limit (which the
// script host inherits), so a host without its own bound cannot take the
// machine down, and a host that needs more than that cannot start; the
// child's text comes back. Sanitizer builds cannot run under such a limit;
// there the host's own bound is the guard.
std::string in_limited_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__)
    rlimit rl{4ull << 30, 4ull << 30};
    setrlimit(RLIMIT_AS, &rl);
#endif
    std::string text = fn();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST_F(RuntimeTest, ScriptThatAllocatesWithoutEndFailsWithTheMemoryTextAndTheNextRunWorks) {
  auto run = [&](const char* script, std::uint64_t memory_mib) {
    return in_limited_child([&] {
      RunLimits limits;
      limits.timeout = std::chrono::seconds(120);
      limits.memory_mib = memory_mib;
      auto r = run_script_with_timeout(root_, script, limits, std::string("s.js"), ctx_.turn_scope, nullptr);
      return r ? r->result.dump() : structured_tool_error(r.error()).value("detail", "");
    });
  };
  // The host and its engine start inside the limit it inherits and the
  // one it is given.
  for (std::uint64_t mib : {jsc::kHostMemoryMib, std::uint64_t{1024}})
    EXPECT_EQ(run("function main() { return new Array(1000).fill(1).length; }", mib), "1000") << mib;
  // Engine objects, and buffers outside the engine's heap.
  for (const char* script : {"function main() { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); }",
                             "function main() { const a = []; for (;;) { const b = new Uint8Array(1 << 26); "
                             "b.fill(1); a.push(b); } }"}) {
    std::string detail = run(script, 1024);
    EXPECT_NE(util::to_lower_full(detail).find("out of memory"), std::string::npos) << script << ": " << detail;
  }
  EXPECT_EQ(ok("function main() { return new Array(1000).fill(1).length; }"), 1000);
}

TEST_F(RuntimeTest, RequireAndImportsResolveToGlobals) {
  EXPECT_EQ(ok("const fs = require('fs');\nconst p = require('path');\nfunction main() { return p.join('a', '', 'b//c'); }"),
            "a/b/c");
  auto missing = error_detail("function main() { return require('lodash'); }");
  EXPECT_TRUE(missing.starts_with("Error: Cannot find module 'lodash'. Globals: fs, path, ExcelJS, PptxGenJS, PDFLib, docx"));
  EXPECT_NE(missing.find("require 白名单"), std::string::npos);
}

TEST_F(RuntimeTest, FileHostFunctionsFollowTheSandbox) {
  put("dir/a.txt", "abc");
  put("AGENTS.md", "x");
  json r = ok(R"(function main() {
    const out = {};
    const t = (k, f) => { try { out[k] = f(); } catch (e) { out[k] = e instanceof TypeError ? 'TypeError: ' + e.message : String(e); } };
    t('read', () => pnk_read('dir/a.txt'));
    t('list', () => pnk_list());
    t('missingFolder', () => pnk_read('nope/a.txt'));
    t('escape', () => pnk_exists('../x'));
    t('noArg', () => __pnk_read());
    t('badB64', () => __pnk_write('b.txt', 'YQ'));
    t('agents', () => pnk_write('AGENTS.md', btoa('y')));
    t('notDir', () => pnk_list('dir/a.txt'));
    return out;
  })");
  EXPECT_EQ(r["read"], "YWJj");
  EXPECT_EQ(r["list"], json::parse(R"([{"is_dir":true,"name":"dir"},{"is_dir":false,"name":"AGENTS.md"}])"));
  EXPECT_EQ(r["missingFolder"], "TypeError: path does not exist");
  EXPECT_EQ(r["escape"], false);
  EXPECT_EQ(r["noArg"], "TypeError: path required");
  EXPECT_EQ(r["badB64"], "TypeError: Invalid padding");
  EXPECT_EQ(r["agents"], "TypeError: AGENTS.md can only be written during /init; use /init or edit the file manually");
  EXPECT_EQ(r["notDir"], "TypeError: not a directory");
  EXPECT_EQ(get("AGENTS.md"), "x");
}

// The script host is a process of its own: the program's fence must reach
// it, so a project around the data folder cannot read the keys through it.
TEST_F(RuntimeTest, TheProgramsDataFolderIsFencedInTheHostToo) {
  const std::string data = ".local/share/com.zentrova.pennorak";
  put(data + "/config.toml", "[api_keys]\ndeepseek = \"sk-secret\"\n");
  put(data + "/pennorak.db", "db");
  put(".local/share/other.txt", "o");
  core::fence_off_folder(root_ / data);
  json r = ok(R"(function main() {
    const out = {};
    const t = (k, f) => { try { out[k] = f(); } catch (e) { out[k] = String(e); } };
    t('keys', () => pnk_read('.local/share/com.zentrova.pennorak/config.toml'));
    t('db', () => pnk_list('.local/share/com.zentrova.pennorak'));
    t('share', () => pnk_list('.local/share'));
    t('exists', () => pnk_exists('.local/share/com.zentrova.pennorak/pennorak.db'));
    return out;
  })");
  EXPECT_EQ(r["keys"], "TypeError: path escapes project sandbox");
  EXPECT_EQ(r["db"], "TypeError: path escapes project sandbox");
  EXPECT_EQ(r["share"], json::parse(R"([{"is_dir":false,"name":"other.txt"}])"));
  EXPECT_EQ(r["exists"], false);
}

// A script cannot map which files exist outside the project: a missing file
// there is refused as an existing one is, whether named by an absolute
// path, through a link out or in a fenced folder. Inside, a missing file
// still says so.
TEST_F(RuntimeTest, AFileOutsideIsRefusedAlikeWhetherItExistsOrNot) {
  put("proj/in.txt", "i");
  put("outside/there.txt", "o");
  put("proj/data/config.toml", "k");
  std::filesystem::create_directory_symlink(root_ / "outside", root_ / "proj" / "out");
  core::fence_off_folder(root_ / "proj" / "data");
  const auto outside = (root_ / "outside").string();
  RunLimits limits;
  auto out = run_script_with_timeout(root_ / "proj", R"(function main() {
    const out = {};
    const t = (k, f) => { try { f(); out[k] = 'read'; } catch (e) { out[k] = e.message; } };
    const outside = ')" + outside + R"(';
    for (const [k, p] of [['there', outside + '/there.txt'], ['missing', outside + '/missing.txt'],
                          ['missingFolder', outside + '/none/missing.txt'], ['linkThere', 'out/there.txt'],
                          ['linkMissing', 'out/missing.txt'], ['fencedThere', 'data/config.toml'],
                          ['fencedMissing', 'data/missing.toml']]) {
      t(k, () => fs.readFileSync(p, 'utf8'));
      t(k + 'Bytes', () => fs.readFileSync(p));
    }
    t('inside', () => fs.readFileSync('in.txt', 'utf8'));
    t('insideMissing', () => fs.readFileSync('missing.txt', 'utf8'));
    return out;
  })", limits, std::string("s.js"), nullptr, ctx_.cancel);
  ASSERT_TRUE(out) << structured_tool_error(out.error()).dump();
  for (const char* k : {"there", "missing", "missingFolder", "linkThere", "linkMissing", "fencedThere", "fencedMissing"}) {
    EXPECT_EQ(out->result[k], "path escapes project sandbox") << k;
    EXPECT_EQ(out->result[std::string(k) + "Bytes"], "path escapes project sandbox") << k;
  }
  EXPECT_EQ(out->result["inside"], "read");
  EXPECT_EQ(out->result["insideMissing"], "No such file or directory (os error 2)");
}

// The host knows the fenced folder by identity too: the project mounted
// again under another path does not reach it.
TEST_F(RuntimeTest, TheHostFencesTheDataFolderThroughASecondMount) {
  put("data/config.toml", "[api_keys]\ndeepseek = \"sk-secret\"\n");
  put("other.txt", "o");
  core::fence_off_folder(root_ / "data");
  testing::BindMount again(root_);
  if (!again.mounted()) GTEST_SKIP() << "cannot bind-mount here";
  RunLimits limits;
  auto out = run_script_with_timeout(again.path(), R"(function main() {
    const out = {};
    const t = (k, f) => { try { out[k] = f(); } catch (e) { out[k] = String(e); } };
    t('keys', () => pnk_read('data/config.toml'));
    t('write', () => pnk_write('data/config.toml', btoa('x')));
    t('root', () => pnk_list('.'));
    return out;
  })", limits, std::string("s.js"), nullptr, ctx_.cancel);
  ASSERT_TRUE(out) << structured_tool_error(out.error()).dump();
  EXPECT_EQ(out->result["keys"], "TypeError: path escapes project sandbox");
  EXPECT_EQ(out->result["write"], "TypeError: path escapes project sandbox");
  EXPECT_EQ(out->result["root"], json::parse(R"([{"is_dir":false,"name":"other.txt"}])"));
  EXPECT_EQ(get("data/config.toml"), "[api_keys]\ndeepseek = \"sk-secret\"\n");
}

TEST_F(RuntimeTest, WriteTakesTheTurnLockOnceAndRefusesAPathHeldElsewhere) {
  auto other = core::acquire_script_file_locks(registry_, "p1", "session-2", "turn-9", "别的会话", "busy.txt");
  ASSERT_TRUE(other);
  json r = ok(R"(function main() {
    pnk_write('a.txt', btoa('1'));
    pnk_write('a.txt', btoa('2'));
    try { pnk_write('busy.txt', btoa('x')); } catch (e) { return e.message; }
    return 'written';
  })");
  EXPECT_EQ(r, "当前 busy.txt 已被会话「别的会话」占用，请稍后重试。");
  auto held = held_->lock();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->size(), 1u);
  EXPECT_EQ(get("a.txt"), "2");
}

TEST_F(RuntimeTest, BytesAndEncodings) {
  json r = ok(R"(function main() {
    const all = new Uint8Array(256); for (let i = 0; i < 256; i++) all[i] = i;
    const big = new Uint8Array([9, 1, 2, 3, 9]);
    const err = (f) => { try { f(); return 'none'; } catch (e) { return e.message; } };
    const rnd = crypto.getRandomValues(new Uint32Array(64));
    return {
      roundTrip: __pnk_latin1_encode(__pnk_latin1_decode(all)).every((b, i) => b === i),
      window: __pnk_b64_encode(big.subarray(1, 4)),
      loose: Array.from(__pnk_b64_decode(' YWI \n')),
      wrapped: err(() => __pnk_b64_decode('YW\nJj')),
      notU8: err(() => __pnk_b64_encode(new ArrayBuffer(2))),
      number: err(() => __pnk_b64_encode(3)),
      euro: err(() => __pnk_latin1_encode('€')),
      lone: Array.from(__pnk_utf8_encode('\uD800')),
      bad: __pnk_utf8_decode(new Uint8Array([0xFF, 0x41])),
      buf: Buffer.from('aGk=', 'base64').toString(),
      hex: Array.from(Buffer.from('ab', 'hex')),
      text: new TextDecoder().decode(new TextEncoder().encode('é中')),
      wide: rnd.some((x) => x > 0xFFFFFF),
    };
  })");
  EXPECT_EQ(r["roundTrip"], true);
  EXPECT_EQ(r["window"], "AQID");
  EXPECT_EQ(r["loose"], json::parse("[97,98]"));
  EXPECT_EQ(r["wrapped"], "invalid base64: Invalid symbol 10, offset 2.");
  EXPECT_EQ(r["notU8"], "object is not a TypedArray");
  EXPECT_EQ(r["number"], "Uint8Array required");
  EXPECT_EQ(r["euro"], "InvalidCharacterError");
  EXPECT_EQ(r["lone"], json::parse("[239,191,189]"));
  EXPECT_EQ(r["bad"], "\xEF\xBF\xBD" "A");
  EXPECT_EQ(r["buf"], "hi");
  EXPECT_EQ(r["hex"], json::parse("[97,98]"));
  EXPECT_EQ(r["text"], "é中");
  EXPECT_EQ(r["wide"], true);
}

}  // namespace
}  // namespace pennorak::tools::runtime
