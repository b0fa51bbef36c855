/*
 * Checks how confined the node process behind a Typst export is. The first test runs a real export
 * and then inspects the node children that are still alive, so the export has to succeed before
 * there is anything to inspect. The second starts a probe script through the sidecar's own spec
 * and lets it attempt three kinds of socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include <fstream>

#include "support/helper_guards.h"
#include "support/project_test.h"
#include "support/temp_dir.h"
#include "tools/export/typst_export/mod.h"
#include "tools/export/typst_export/sidecar.h"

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
  // Not every machine lets an ordinary user create a network namespace, so the test tries one
  // itself and expects own-net only where that works. The filter is expected either way.
  bool namespaces = std::system("unshare -rn true 2>/dev/null") == 0;
  for (pid_t pid : sidecars)
    EXPECT_EQ(pennorak::testing::network_guards(pid), namespaces ? "filtered own-net" : "filtered");
}

// Node runs the compiler with no socket at all: in the sidecar's setup a
// script's every kind of socket (a local one included) is refused.
TEST(TypstSidecarSetup, NodeStartsWhereNoSocketCanBeMade) {
  pennorak::testing::TempDir dir;
  std::ofstream(dir.path() / "probe.js") << R"(
    const net = require('net'), dgram = require('dgram'), said = [];
    const done = (w) => { said.push(w); if (said.length === 3) { process.stdout.write(said.sort().join(' ')); process.exit(0); } };
    const server = net.createServer();
    server.on('error', (e) => done('unix:' + e.code));
    server.listen(process.argv[2], () => done('unix:made'));
    const tcp = net.connect(9, '127.0.0.1');
    tcp.on('error', (e) => done('tcp:' + e.code));
    tcp.on('connect', () => done('tcp:made'));
    const udp = dgram.createSocket('udp4');
    udp.on('error', (e) => done('udp:' + e.code));
    udp.bind(0, () => done('udp:made'));
  )";
  auto spec = pennorak::tools::typst_sidecar_spec(dir.path() / "probe.js", pennorak::tools::kTypstSidecarMemory,
                                                  dir.path());
  // Goes after the script in argv, so the probe reads it as process.argv[2].
  spec.argv.push_back((dir.path() / "s.sock").string());
  std::string error;
  std::string out = pennorak::testing::spawned_output(std::move(spec), &error);
  ASSERT_TRUE(error.empty()) << error;
  // The probe sorts its three answers before printing, so the order in which the socket events
  // arrive doesn't matter.
  EXPECT_EQ(out, "tcp:EACCES udp:EACCES unix:EACCES");
}

}  // namespace
