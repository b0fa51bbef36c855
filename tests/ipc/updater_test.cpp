/*
 * Exercises the updater against a scripted local HTTP service and temporary folders. The tests
 * first pin which version strings and leftover file names are recognised. They then check how a
 * release manifest becomes a version, no version or an error, and which leftovers cleanup deletes,
 * given a caller-supplied clock. The last group runs download, signature check and replacement of
 * an existing program file, comparing the folder before and after. Fixture helpers start a new
 * service for each call, so one reply cannot leak into the next case.
 */
#include "ipc/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "provider/fake_service.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "support/read_file.h"

namespace pennorak::ipc {
namespace {

namespace fs = std::filesystem;
using pennorak::testing::FakeReply;
using pennorak::testing::FakeService;
using pennorak::testing::FakeStep;
using pennorak::testing::MinisignSigner;
using pennorak::testing::TempDir;
using namespace std::chrono_literals;

TEST(InstallerNames, VersionsAndPatterns) {
  for (const char* v : {"2026.9.11", "1.2.3", "10.20.30"}) EXPECT_TRUE(is_version_string(v)) << v;
  // Each of the three parts must start with a nonzero digit: "1.0.1" and "01.2.3" fail, while the
  // zeros inside "10.20.30" are fine.
  for (const char* v : {"2026.10.0", "1.0.1", "2026.9", "2026.9.11.1", "2026.9.11b", "", "..", "01.2.3", "1.2.-3"})
    EXPECT_FALSE(is_version_string(v)) << v;

  // The text after "-updater-" must be non-empty but may be nearly anything. In
  // "Pennorak-2026.9.11-updater--updater-" the first marker ends the version and the second is the
  // suffix; splitting at the last marker would leave an empty suffix. ".msi.part" passes because
  // the name does not end in ".msi".
  for (const char* n : {"Pennorak-2026.9.11-updater-k3Zq1a", "Pennorak-2026.9.11-updater-x",
                        "Pennorak-2026.9.11-updater--updater-", "Pennorak-2026.9.11-installer.exe",
                        "Pennorak_2026.9.11_x64-setup.exe", "Pennorak-2026.9.11-updater-x.msi.part"})
    EXPECT_TRUE(is_stale_installer_name(n)) << n;
  // The separator belongs to the form: a hyphen goes with "-installer.exe", an underscore with
  // "_x64-setup.exe", and mixing them fails. Matching is case-sensitive, and the embedded version
  // must itself satisfy is_version_string, which is why 2026.10.0 is refused here.
  for (const char* n :
       {"Pennorak-2026.9.11-updater-x.exe", "Pennorak-2026.9.11-updater-x.msi", "Pennorak-2026.9.11-updater-",
        "Pennorak-2026.10.0-installer.exe", "Pennorak-2026.9.11b-installer.exe", "Pennorak-2026.9-installer.exe",
        "pennorak-2026.9.11-installer.exe", "Pennorak_2026.9.11-installer.exe", "Pennorak-2026.9.11_x64-setup.exe",
        "Pennorak--installer.exe", "Pennorak-installer.exe", "Other-2026.9.11-updater-x", ""})
    EXPECT_FALSE(is_stale_installer_name(n)) << n;
}

FakeReply reply(std::string body, int status = 200, std::string type = "application/json") {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(type);
  r.steps = {FakeStep{0ms, std::move(body)}};
  return r;
}

class LatestVersion : public ::testing::Test {
 protected:
  // A fresh service per call: a service repeats its first reply.
  std::expected<std::optional<std::string>, std::string> check(FakeReply r) {
    FakeService service;
    service.script(std::move(r));
    UpdaterConfig config;
    config.manifest_url = service.url("/releases/latest.json");
    // Kept short so that the silent-server case, which holds its headers back for 5 s, ends by
    // timeout after about 300 ms.
    config.check_timeout = 300ms;
    auto got = read_latest_release_version(config);
    auto requests = service.requests();
    // One request exactly, so a failing status must not trigger a retry. EXPECT is used because
    // ASSERT macros need a function returning void; the emptiness check below therefore guards the
    // indexing.
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].path, "/releases/latest.json");
    }
    return got;
  }
};

// The result has three outcomes: a version, success with an empty optional, or an error. This test
// covers the first two, and the next one covers errors.
TEST_F(LatestVersion, AnswersTheTrimmedVersionOrNull) {
  struct Case {
    FakeReply reply;
    std::optional<std::string> want;
  };
  // A one-element array is read by position, like the object form. The 404 body holds a valid
  // version yet gives null, and the 500 body is not JSON yet gives no error, so the status decides
  // before the body matters. In the raw string, \t reaches the JSON parser as an escape and
  // becomes a tab, which trimming removes.
  const std::vector<Case> cases = {
      {reply(R"({"version":" 2026.9.12 ","notes":"n","platforms":{}})"), "2026.9.12"},
      {reply(R"(["2026.9.12"])"), "2026.9.12"},
      {reply(R"({"version":"2026.9.12"})", 404), std::nullopt},
      {reply("not json at all", 500), std::nullopt},
      {reply(R"({"version":""})"), std::nullopt},
      {reply(R"({"version":" \t "})"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check(c.reply);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.reply.steps[0].bytes;
  }
}

TEST_F(LatestVersion, UnreadableManifestOrNoAnswerRejects) {
  // With a 200 status, a missing version, malformed JSON, a number in place of a string and a
  // repeated key are errors, not null. The repeated key must not resolve to either of its two
  // values.
  for (const char* body : {R"({"notes":"x"})", "not json", R"({"version":7})",
                           R"({"version":"1.2.3","version":"1.2.4"})"}) {
    auto got = check(reply(body));
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_FALSE(got.error().empty());
  }
  FakeReply silent = reply(R"({"version":"1.2.3"})");
  silent.head_delay = 5s;
  auto got = check(silent);
  ASSERT_FALSE(got.has_value());

  // Nothing is expected to listen on port 1, so the connection itself fails. This shows that a
  // transport failure is reported as an error too, unlike an HTTP error status.
  UpdaterConfig nobody;
  nobody.manifest_url = "http://127.0.0.1:1/latest.json";
  EXPECT_FALSE(read_latest_release_version(nobody).has_value());
}

// The parent folder must already exist, since a failed open is not reported. The stream closes on
// return, so the content is on disk for the next step.
void write_file(const fs::path& p, const std::string& text = "x") {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

using pennorak::testing::read_file;

TEST(UpdaterCleanup, DeletesOldLeftoversOnlyAndFollowsNoLink) {
  TempDir tmp;
  TempDir outside;
  const auto& d = tmp.path();
  // Stands outside the cleaned folder as the target of the links below. If cleanup followed one of
  // them, this file would be lost or changed.
  write_file(outside.path() / "precious", "keep me");

  fs::create_directories(d / "Pennorak-2026.9.11-updater-x" / "nested");
  write_file(d / "Pennorak-2026.9.11-updater-x" / "nested" / "setup.bin");
  // Links to a file and to a directory sit inside a folder that will be deleted recursively; the
  // links must go while their targets stay.
  fs::create_symlink(outside.path() / "precious", d / "Pennorak-2026.9.11-updater-x" / "link");
  fs::create_directory_symlink(outside.path(), d / "Pennorak-2026.9.11-updater-x" / "dirlink");
  write_file(d / "Pennorak_2026.9.11_x64-setup.exe");
  const std::vector<std::string> kept = {"Pennorak-2026.9.11-updater-x.exe", "Pennorak-2026.9.11-updater-",
                                         "Pennorak-2026.10.0-installer.exe", "Pennorak-2026.9.11b-installer.exe",
                                         "Pennorak-2026.9-installer.exe", "unrelated.txt"};
  for (const auto& n : kept) write_file(d / n);
  // A link with a leftover's name is not a leftover.
  fs::create_symlink(outside.path() / "precious", d / "Pennorak-2026.9.11-installer.exe");

  const auto now = std::chrono::system_clock::now();
  // The files are new, so moving the clock forward sets their apparent age: about one hour here,
  // which is too young to delete, and 48 hours below, which is old enough.
  cleanup_updater_leftovers_in(d, now + 1h);
  EXPECT_TRUE(fs::exists(d / "Pennorak-2026.9.11-updater-x" / "nested" / "setup.bin"));
  EXPECT_TRUE(fs::exists(d / "Pennorak_2026.9.11_x64-setup.exe"));

  cleanup_updater_leftovers_in(d, now + 48h);
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // still present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "Pennorak-2026.9.11-updater-x")));
  EXPECT_FALSE(fs::exists(d / "Pennorak_2026.9.11_x64-setup.exe"));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(d / n)) << n;
  EXPECT_TRUE(fs::is_symlink(d / "Pennorak-2026.9.11-installer.exe"));
  EXPECT_EQ(read_file(outside.path() / "precious"), "keep me");
}

// All 600 names match and are old enough, so the entry limit alone stops the deletion: 600 - 512 =
// 88 remain. Directory order decides which ones, so the test compares the count, not the names.
TEST(UpdaterCleanup, LooksAtNoMoreThan512Entries) {
  TempDir tmp;
  for (int i = 0; i < 600; ++i) write_file(tmp.path() / ("Pennorak-1.2.3-updater-" + std::to_string(i)));
  cleanup_updater_leftovers_in(tmp.path(), std::chrono::system_clock::now() + 48h);
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++left;
  EXPECT_EQ(left, 88u);
}

TEST(UpdaterCleanup, MissingFolderIsNoError) {
  // There is no result to inspect; the test passes if no exception escapes.
  cleanup_updater_leftovers_in("/nonexistent/pennorak-test", std::chrono::system_clock::now());
}

// Each test starts with a folder holding just the old program, so a count of one file afterwards
// means no temporary download was left beside it.
class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() / "pennorak";
    write_file(target_, "old program");
    // A distinctive mode, so the install test can tell whether the new file takes over the
    // permissions of the one it replaces.
    fs::permissions(target_, fs::perms(0750));
    config_.public_key = signer_.public_key_config();
  }
  // The served bytes and the signature are separate arguments so that a test can mismatch them.
  // The artifact carries the whole signature file as base64, so the encoding happens here.
  std::expected<void, std::string> install(const std::string& served, const std::string& signature_file) {
    FakeService service;
    service.script(reply(served, 200, "application/octet-stream"));
    return download_and_verify_update(
        config_, UpdateArtifact{service.url("/pennorak-2026.9.12"), util::base64_encode(signature_file)}, target_);
  }
  std::size_t files_in_dir() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    return n;
  }

  TempDir dir_;
  fs::path target_;
  MinisignSigner signer_;
  UpdaterConfig config_;
};

TEST_F(UpdateDownload, GoodSignatureInstalls) {
  const std::string program = "new program\n";
  auto ok = install(program, signer_.sign(program));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(read_file(target_), program);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  EXPECT_EQ(files_in_dir(), 1u);

  // Passing false makes the signer produce its other signature form, which must be accepted as
  // well. It installs over the result of the first update.
  auto legacy = install("newer\n", signer_.sign("newer\n", false));
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  EXPECT_EQ(read_file(target_), "newer\n");
}

TEST_F(UpdateDownload, BadSignatureIsRefusedAndNothingChanges) {
  MinisignSigner stranger;
  // Sharing the key id means a comparison of ids cannot reject this signer; the refusal has to
  // come from checking the signature itself.
  stranger.key_id = signer_.key_id;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tampered program\n", signer_.sign("new program\n")},
      {"new program\n", stranger.sign("new program\n")},
      {"new program\n", "garbage"},
  };
  for (const auto& [served, sig] : cases) {
    auto got = install(served, sig);
    EXPECT_FALSE(got.has_value()) << sig;
    // Checked after each case, which also lets the cases share one target: every refusal must
    // leave it as the next case expects it.
    EXPECT_EQ(read_file(target_), "old program");
    EXPECT_EQ(files_in_dir(), 1u);
  }

  // The signature is valid here, so the missing key is the sole reason to refuse, and the exact
  // message is part of the contract.
  config_.public_key.clear();
  auto unkeyed = install("new program\n", signer_.sign("new program\n"));
  ASSERT_FALSE(unkeyed.has_value());
  EXPECT_EQ(unkeyed.error(), "update public key is not configured");

  // The key is restored and the signature matches the body "gone", so the 404 status is the one
  // thing left that can cause the refusal. The service is built by hand because install() always
  // replies with 200.
  config_.public_key = signer_.public_key_config();
  FakeService service;
  service.script(reply("gone", 404));
  auto missing = download_and_verify_update(
      config_, UpdateArtifact{service.url("/x"), util::base64_encode(signer_.sign("gone"))}, target_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(read_file(target_), "old program");
}

}  // namespace
}  // namespace pennorak::ipc
