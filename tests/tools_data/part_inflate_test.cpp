/*
 * Packs a text of about 6 MB into a zip entry and checks that PartInflate gives it back, either
 * pulled piece by piece through a bounded window or grown as one whole text. The window is fed
 * from the open archive, from stored bytes read ahead, or from stored bytes taken in pieces. Each
 * pull adds to the string it is given and answers true to go on, false at the end, or an error,
 * and the tests loop on that answer. Damaged input must end the loop with an error, and for stored
 * bytes in the same words as a whole read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "tools/data/part_inflate.h"
#include "util/charset.h"

using namespace pennorak::testing;
using namespace pennorak::tools;
using namespace pennorak::tools::data;

namespace {

class PartInflateTest : public ProjectTest {
 protected:
  // A part of some 6 MB that packs poorly enough to take many reads.
  void SetUp() override {
    ProjectTest::SetUp();
    // A fixed seed gives the same text on each run. The unsigned product wraps at 32 bits by
    // definition, and the shift by 16 drops the low bits, which repeat after short periods in such
    // a generator.
    std::uint32_t seed = 3;
    text_.reserve(6 << 20);
    while (text_.size() < (6u << 20)) text_ += static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
    write_package(root_ / "p.zip", {{"part.txt", text_}});
    auto zip = ooxml::ZipReader::open(root_ / "p.zip");
    ASSERT_TRUE(zip);
    // The reader is held in an optional because it exists only once the archive has been written.
    // A failed ASSERT in SetUp keeps the test body from running, so no test meets it empty.
    zip_.emplace(std::move(*zip));
    index_ = *zip_->find("part.txt");
  }

  std::string text_;
  std::optional<ooxml::ZipReader> zip_;
  std::uint64_t index_ = 0;
};

TEST_F(PartInflateTest, AWindowHandsOnEveryByteNeverMoreThanItHolds) {
  // 1 KB and 64 KB are far below the 6 MB text and force many waits for room; 8 MB is above it, so
  // the window never has to fill.
  for (const std::size_t window : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{8} << 20}) {
    auto inflate = PartInflate::windowed(*zip_, index_, window);
    ASSERT_TRUE(inflate);
    std::string out, piece;
    for (;;) {
      // pull adds to what the string already holds, so without clearing it the size checked below
      // would be that of all pieces so far.
      piece.clear();
      auto more = inflate->pull(piece);
      ASSERT_TRUE(more) << more.error();
      if (!*more) break;
      EXPECT_LE(piece.size(), window);
      out += piece;
    }
    // Compared inside EXPECT_TRUE so that a failure prints the window and not two texts of 6 MB.
    EXPECT_TRUE(out == text_) << window;
  }
}

TEST_F(PartInflateTest, AWindowLeftFullStopsItsInflating) {
  // The inflating waits for room the reader never makes: ending it ends
  // the wait.
  auto inflate = PartInflate::windowed(*zip_, index_, 4 << 10);
  ASSERT_TRUE(inflate);
  std::string piece;
  ASSERT_TRUE(inflate->pull(piece));
  EXPECT_LE(piece.size(), 4u << 10);
  // Nearly all of the text is still unread here. If destroying the object did not end the wait,
  // the test would hang instead of failing.
  inflate.reset();
}

TEST_F(PartInflateTest, AWholePartIsReadAsItGrows) {
  auto inflate = PartInflate::whole(*zip_, index_, text_.size());
  ASSERT_TRUE(inflate);
  // Only 1 MB of 6 is asked for, so the prefix is compared while the rest may still be inflating;
  // the full length is checked only after finish.
  EXPECT_GE(inflate->wait_for(1 << 20), std::size_t{1} << 20);
  EXPECT_EQ(inflate->text().substr(0, 1 << 20), text_.substr(0, 1 << 20));
  ASSERT_TRUE(inflate->finish());
  EXPECT_EQ(inflate->ready(), text_.size());
  EXPECT_TRUE(inflate->text() == text_);
}

TEST_F(PartInflateTest, ADamagedEntryIsTheWindowsFault) {
  std::string bytes = get_file(root_ / "p.zip");
  // XOR with a nonzero value changes the byte whatever it was. The middle lies in the entry's
  // stored bytes, so the archive still opens and the fault shows only while inflating.
  bytes[bytes.size() / 2] ^= 0x5A;
  put_file(root_ / "bad.zip", bytes);
  auto zip = ooxml::ZipReader::open(root_ / "bad.zip");
  ASSERT_TRUE(zip);
  auto inflate = PartInflate::windowed(*zip, *zip->find("part.txt"), 64 << 10);
  ASSERT_TRUE(inflate);
  std::string out;
  // Starts as true so that the loop is entered. It leaves on an error or on false, and the check
  // after it tells them apart: an orderly end still holds a value.
  std::expected<bool, std::string> more = true;
  while (more && *more) more = inflate->pull(out);
  EXPECT_FALSE(more);
}

// The stored bytes read ahead inflate through a window as the entry does,
// and every fault of theirs ends the reading with the words a whole read
// of them gives.
TEST_F(PartInflateTest, StoredBytesInflateThroughAWindowAsTheEntryDoes) {
  auto packed = zip_->packed_again(index_);
  ASSERT_TRUE(packed && *packed);
  // Reads to the end and gives the error's words, or an empty string for an orderly end, so one
  // comparison covers both outcomes.
  auto drain = [](PartInflate& inflate, std::string& out) {
    std::expected<bool, std::string> more = true;
    while (more && *more) more = inflate.pull(out);
    return more ? std::string() : more.error();
  };
  for (const std::size_t window : {std::size_t{1} << 10, std::size_t{8} << 20}) {
    auto inflate = PartInflate::windowed(**packed, window);
    ASSERT_TRUE(inflate);
    std::string out;
    EXPECT_EQ(drain(*inflate, out), "");
    EXPECT_TRUE(out == text_) << window;
  }
  struct Case {
    const char* what;
    std::function<void(ooxml::ZipReader::Packed&)> spoil;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"another CRC", [](auto& p) { p.crc ^= 1; }, "CRC error"},
      {"a size stated larger", [](auto& p) { ++p.size; }, "entry shorter than its stated size"},
      {"a size stated smaller", [](auto& p) { --p.size; }, "entry larger than its stated size"},
      {"cut short", [](auto& p) { p.packed.resize(p.packed.size() / 2); }, "Compressed data invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the faults do not add up. It is declared before the inflate
    // reading it and is thus destroyed after it.
    ooxml::ZipReader::Packed spoiled = **packed;
    c.spoil(spoiled);
    auto inflate = PartInflate::windowed(spoiled, 64 << 10);
    ASSERT_TRUE(inflate);
    std::string out;
    EXPECT_EQ(drain(*inflate, out), c.fault);
    const auto whole = ooxml::inflate_packed(spoiled);
    EXPECT_EQ(whole ? std::string() : whole.error(), c.fault);
  }
  // Bytes that are not UTF-8, however far in.
  write_package(root_ / "latin.zip", {{"part.txt", text_ + "caf\xE9"}});
  auto latin = ooxml::ZipReader::open(root_ / "latin.zip");
  ASSERT_TRUE(latin);
  auto latin_packed = latin->packed_again(*latin->find("part.txt"));
  ASSERT_TRUE(latin_packed && *latin_packed);
  // The lone 0xE9 opens a three-byte UTF-8 sequence that the text ends without completing, so some
  // 6 MB of valid text pass through the 64 KB window before the fault is met.
  auto inflate = PartInflate::windowed(**latin_packed, 64 << 10);
  ASSERT_TRUE(inflate);
  std::string out;
  EXPECT_EQ(drain(*inflate, out), pennorak::util::kNotUtf8Text);
}

// The same read from the archive as they inflate, a piece of them at a
// time: the same text, and a byte bent in them ends the reading with the
// words a whole read of the entry gives.
TEST_F(PartInflateTest, StoredBytesReadAsTheyInflateGiveWhatAWholeReadGives) {
  auto drain = [](PartInflate& inflate, std::string& out) {
    std::expected<bool, std::string> more = true;
    while (more && *more) more = inflate.pull(out);
    return more ? std::string() : more.error();
  };
  auto windowed = [&](const ooxml::ZipReader& zip, const char* name) {
    auto pieces = ooxml::PackedPieces::from(zip, *zip.find(name));
    EXPECT_TRUE(pieces && *pieces);
    // ASSERT cannot be used in a lambda that returns a value, so a failure comes back as null and
    // the caller's ASSERT_TRUE stops the test before it is used.
    return pieces && *pieces ? PartInflate::windowed(std::move(**pieces), 64 << 10) : nullptr;
  };
  {
    auto inflate = windowed(*zip_, "part.txt");
    ASSERT_TRUE(inflate);
    std::string out;
    EXPECT_EQ(drain(*inflate, out), "");
    EXPECT_TRUE(out == text_);
  }
  // Bent at a few places of the stored bytes (which take the file but its
  // headers).
  const std::string bytes = get_file(root_ / "p.zip");
  for (const std::size_t at : {bytes.size() / 8, bytes.size() / 2, bytes.size() - bytes.size() / 4}) {
    SCOPED_TRACE(at);
    std::string bent = bytes;
    bent[at] ^= 0x5A;
    put_file(root_ / "bad.zip", bent);
    auto zip = ooxml::ZipReader::open(root_ / "bad.zip");
    ASSERT_TRUE(zip);
    // The whole read must fail first, as its error is the wording expected of the window. The bent
    // byte can fail in different ways at different places, so no fixed text is compared.
    const auto whole = zip->read_again(*zip->find("part.txt"));
    ASSERT_FALSE(whole);
    auto inflate = windowed(*zip, "part.txt");
    ASSERT_TRUE(inflate);
    std::string out;
    EXPECT_EQ(drain(*inflate, out), whole.error());
  }
  write_package(root_ / "latin.zip", {{"part.txt", text_ + "caf\xE9"}});
  auto latin = ooxml::ZipReader::open(root_ / "latin.zip");
  ASSERT_TRUE(latin);
  auto inflate = windowed(*latin, "part.txt");
  ASSERT_TRUE(inflate);
  std::string out;
  EXPECT_EQ(drain(*inflate, out), pennorak::util::kNotUtf8Text);
}

}  // namespace
