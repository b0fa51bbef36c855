// A part deflated in stretches is one deflate stream any reader inflates;
// an edit keeps the stretches it did not touch; a stretch list that does
// not hold for the bytes is never trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/nameless_file.h"
#include "core/sandbox.h"
#include "support/temp_dir.h"
#include "support/work_pool.h"
#include "support/zip_update.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/zip_records.h"

namespace pennorak::testing {
namespace {

using tools::ooxml::DeflatedPart;
using tools::ooxml::ReplacedSpan;
using tools::ooxml::Stretch;

// The whole stream inflated as one, as other readers do; "<bad>" when it is
// not one complete stream.
std::string inflate_as_one(const std::string& packed, std::size_t size) {
  std::string out(size + 1, '\0');
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return whole ? out : "<bad>";
}

// Rows of a sheet, different enough not to deflate to nothing.
std::string rows(int from, int count) {
  std::string out;
  for (int n = from; n < from + count; ++n)
    out += "<row r=\"" + std::to_string(n) + "\"><c><v>" + std::to_string(n * 7919 % 100003) + "</v></c></row>";
  return out;
}

std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct Case {
  const char* name;
  std::vector<ReplacedSpan> spans;
  std::vector<std::string> texts;  // the new bytes of each span
};

TEST(DeflateStretches, OneStreamThatAnEditRedeflatesOnlyWhereItChanged) {
  const TestWorkPool pool;
  const std::string text = "<head/>" + rows(1, 60000);
  ASSERT_GT(text.size(), 2u << 20);
  auto part = tools::ooxml::deflate_stretched(text);
  ASSERT_TRUE(part) << part.error();
  ASSERT_GT(part->stretches.size(), 4u);
  EXPECT_EQ(inflate_as_one(part->packed, text.size()), text);
  EXPECT_EQ(part->crc, crc_of(text));
  auto field = tools::ooxml::stretch_field(part->stretches);
  auto listed = tools::ooxml::parse_stretch_field(field, part->size, part->packed.size(), part->crc);
  ASSERT_TRUE(listed);
  EXPECT_EQ(tools::ooxml::inflate_stretched(part->packed, *listed), text);
  // Deflated as its bytes come, in pieces of any size, it is the same part;
  // bytes past its size or short of it give none.
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(7777), text.size()}) {
    tools::ooxml::StretchDeflater as_read(text.size());
    for (std::size_t at = 0; at < text.size(); at += piece)
      ASSERT_TRUE(as_read.add(std::string_view(text).substr(at, piece)));
    auto same = as_read.finish();
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->packed, part->packed);
    EXPECT_EQ(same->crc, part->crc);
    EXPECT_EQ(same->size, part->size);
    EXPECT_EQ(same->stretches.size(), part->stretches.size());
  }
  // Deflated into a file, the part keeps them there as one run.
  {
    const TempDir dir;
    EXPECT_FALSE(core::nameless_file_beside(-1));
    core::FileHandle book(::open((dir.path() / "book.xlsx").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    auto spill = core::nameless_file_beside(book.get());
    ASSERT_TRUE(spill);
    tools::ooxml::StretchDeflater as_read(text.size(), std::move(*spill));
    for (std::size_t at = 0; at < text.size(); at += 300000)
      ASSERT_TRUE(as_read.add(std::string_view(text).substr(at, 300000)));
    auto spilled = as_read.finish();
    ASSERT_TRUE(spilled) << spilled.error();
    EXPECT_TRUE(spilled->packed.empty());
    ASSERT_TRUE(spilled->kept);
    ASSERT_EQ(spilled->runs.size(), 1u);
    std::string back;
    EXPECT_EQ(tools::ooxml::StoredBytes(spilled->kept).range(0, part->packed.size(), back), part->packed);
    EXPECT_EQ(tools::ooxml::inflate_stretched(tools::ooxml::StoredBytes(spilled->kept), spilled->stretches), text);
    // Nothing is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  {
    tools::ooxml::StretchDeflater longer(text.size() - 1), shorter(text.size() + 1);
    EXPECT_FALSE(longer.add(text));
    EXPECT_TRUE(shorter.add(text));
    EXPECT_FALSE(longer.finish());
    EXPECT_FALSE(shorter.finish());
  }

  const std::size_t mid = text.size() / 2, first = part->stretches[0].size;
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"head grows", {{1, 5, 0}}, {"head long"}},
      {"middle replaced", {{mid, mid + 100, 0}}, {"<row r=\"x\"/>"}},
      {"across a stretch's end", {{first - 10, first + 10, 0}}, {"joined"}},
      {"head and end", {{1, 5, 0}, {text.size(), text.size(), 0}}, {"h", rows(70000, 3000)}},
      {"inserted at a stretch's start", {{first, first, 0}}, {"<row/>"}},
      {"a whole stretch removed", {{first, first + part->stretches[1].size, 0}}, {""}},
      {"all but the head removed", {{first, text.size(), 0}}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited;
    std::vector<ReplacedSpan> spans = c.spans;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      edited += text.substr(pos, spans[i].begin - pos) + c.texts[i];
      spans[i].new_size = c.texts[i].size();
      pos = spans[i].end;
    }
    edited += text.substr(pos);
    auto again = tools::ooxml::redeflate_stretched(part->packed, part->stretches, edited, spans);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(inflate_as_one(again->packed, edited.size()), edited);
    EXPECT_EQ(again->crc, crc_of(edited));
    EXPECT_EQ(tools::ooxml::inflate_stretched(again->packed, again->stretches), edited);
    // The same edit made without the new text whole: only the stretches it
    // touches are inflated, and the stream is the same text.
    std::vector<tools::ooxml::SpanText> texts;
    for (std::size_t i = 0; i < spans.size(); ++i) texts.push_back({spans[i].begin, spans[i].end, c.texts[i]});
    auto spliced = tools::ooxml::splice_stretched(part->packed, part->stretches, texts);
    ASSERT_TRUE(spliced) << spliced.error();
    EXPECT_EQ(spliced->size, edited.size());
    EXPECT_EQ(spliced->crc, crc_of(edited));
    EXPECT_EQ(inflate_as_one(spliced->packed, edited.size()), edited);
    EXPECT_EQ(tools::ooxml::inflate_stretched(spliced->packed, spliced->stretches), edited);
    // The middle of the text, untouched by most cases, keeps its deflated bytes.
    if (std::string_view(c.name) != "middle replaced" && std::string_view(c.name).find("removed") == std::string::npos) {
      EXPECT_NE(again->packed.find(part->packed.substr(part->packed.size() / 2, 4096)), std::string::npos);
    }
  }

  // Any stretch of the text inflated alone, each stretch it takes held to
  // its list.
  for (const auto& [begin, end] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 7}, {first - 3, first + 3}, {mid, mid}, {mid, text.size()}, {0, text.size()}}) {
    EXPECT_EQ(tools::ooxml::inflate_range(part->packed, part->stretches, begin, end), text.substr(begin, end - begin));
  }
  EXPECT_FALSE(tools::ooxml::inflate_range(part->packed, part->stretches, 0, text.size() + 1));
  auto bent = part->packed;
  bent[bent.size() / 2] ^= 0x20;
  EXPECT_FALSE(tools::ooxml::inflate_range(bent, part->stretches, 0, text.size()));
  // Spans out of order or past the end are refused.
  EXPECT_FALSE(tools::ooxml::splice_stretched(part->packed, part->stretches, {{mid, mid + 5, "a"}, {mid + 2, mid + 9, "b"}}));
  EXPECT_FALSE(tools::ooxml::splice_stretched(part->packed, part->stretches, {{text.size(), text.size() + 1, "a"}}));

  // Spans that do not say where the edit was are caught, not written.
  std::string wrong = text;
  wrong[mid] = wrong[mid] == 'x' ? 'y' : 'x';
  EXPECT_FALSE(tools::ooxml::redeflate_stretched(part->packed, part->stretches, wrong, {}));
}

TEST(DeflateStretches, AListThatDoesNotHoldIsNotTrusted) {
  const TestWorkPool pool;
  const std::string text = rows(1, 40000);
  auto part = tools::ooxml::deflate_stretched(text);
  ASSERT_TRUE(part);
  const auto& s = part->stretches;
  ASSERT_GT(s.size(), 3u);

  // The field must add up to the entry it stands beside.
  const auto field = tools::ooxml::stretch_field(s);
  EXPECT_FALSE(tools::ooxml::parse_stretch_field(field, part->size + 1, part->packed.size(), part->crc));
  EXPECT_FALSE(tools::ooxml::parse_stretch_field(field, part->size, part->packed.size() - 1, part->crc));
  EXPECT_FALSE(tools::ooxml::parse_stretch_field(field, part->size, part->packed.size(), part->crc ^ 1));
  EXPECT_FALSE(tools::ooxml::parse_stretch_field("\3" + field.substr(1), part->size, part->packed.size(), part->crc));
  EXPECT_FALSE(tools::ooxml::parse_stretch_field(field.substr(0, 1) + "\7" + field.substr(2), part->size,
                                                 part->packed.size(), part->crc));
  EXPECT_FALSE(tools::ooxml::parse_stretch_field(field.substr(0, field.size() - 1), part->size, part->packed.size(),
                                                 part->crc));

  // Fields of the version before, with its 32 more bytes and its word that
  // the part was checked, give their list and nothing more.
  for (const char flag : {'\0', '\1'}) {
    std::string older = std::string("\2") + flag + std::string(32, '\x5A') + field.substr(2);
    const auto listed = tools::ooxml::parse_stretch_field(older, part->size, part->packed.size(), part->crc);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), s.size());
    EXPECT_EQ(tools::ooxml::inflate_stretched(part->packed, *listed), text);
  }

  // Cuts moved: every sum still holds, the stretches no longer end where listed.
  auto moved = s;
  moved[1].packed -= 3;
  moved[2].packed += 3;
  EXPECT_FALSE(tools::ooxml::inflate_stretched(part->packed, moved));

  // One plain stream (stretches reaching back before their start) with a
  // made-up list of the same sums.
  std::string plain;
  ASSERT_TRUE(tools::ooxml::deflate_stretch(text, 0, text.size(), true, false, 6, plain));
  std::vector<Stretch> made_up{{static_cast<std::uint32_t>(text.size() / 2), static_cast<std::uint32_t>(plain.size() / 2), 0},
                               {static_cast<std::uint32_t>(text.size() - text.size() / 2),
                                static_cast<std::uint32_t>(plain.size() - plain.size() / 2), 0}};
  made_up[0].crc = crc_of(std::string_view(text).substr(0, made_up[0].size));
  made_up[1].crc = crc_of(std::string_view(text).substr(made_up[0].size));
  EXPECT_FALSE(tools::ooxml::inflate_stretched(plain, made_up));

  // Stretches primed with the text before them stand alone no more.
  std::string primed, rest;
  const std::size_t half = text.size() / 2;
  ASSERT_TRUE(tools::ooxml::deflate_stretch(text, 0, half, false, true, 1, primed));
  ASSERT_TRUE(tools::ooxml::deflate_stretch(text, half, text.size(), true, true, 1, rest));
  const std::vector<Stretch> joined{
      {static_cast<std::uint32_t>(half), static_cast<std::uint32_t>(primed.size()), crc_of(std::string_view(text).substr(0, half))},
      {static_cast<std::uint32_t>(text.size() - half), static_cast<std::uint32_t>(rest.size()),
       crc_of(std::string_view(text).substr(half))}};
  EXPECT_EQ(inflate_as_one(primed + rest, text.size()), text);
  EXPECT_FALSE(tools::ooxml::inflate_stretched(primed + rest, joined));
}

// A part deflated in stretches read where it stands in its archive, a
// stretch at a time, and edited there: the new archive holds the edit
// and copies the stretches it did not touch from the old one, and an old
// one cut short meanwhile fails the write rather than making a broken one.
TEST(DeflateStretches, AnEditOfAPartInTheFileCopiesWhatItLeavesFromThere) {
  const TestWorkPool pool;
  const TempDir dir;
  const std::string text = "<head/>" + rows(1, 80000);
  auto part = tools::ooxml::deflate_stretched(text);
  ASSERT_TRUE(part) << part.error();
  const std::string name = "xl/worksheets/sheet1.xml";
  const auto source = dir.path() / "in.zip";
  ASSERT_TRUE(update_zip(source, {{.name = "a.txt", .bytes = std::string("first")},
                                  {.name = name, .bytes = std::nullopt, .level = 1, .deflated = *part},
                                  {.name = "z.txt", .bytes = std::string("last")}}));
  auto reader = tools::ooxml::ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error();
  const auto index = reader->find(name);
  ASSERT_TRUE(index);
  const auto stretches = reader->stretches(*index);
  ASSERT_TRUE(stretches);
  const auto info = reader->info(*index);
  ASSERT_TRUE(info);

  core::FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(in.get(), 0);
  using tools::ooxml::StoredInFile;
  // Only the entry of that name and sizes.
  const std::uint64_t entries = reader->size();
  EXPECT_FALSE(StoredInFile::find(in.get(), "xl/worksheets/sheet2.xml", info->size, info->compressed_size, entries));
  EXPECT_FALSE(StoredInFile::find(in.get(), name, info->size + 1, info->compressed_size, entries));
  EXPECT_FALSE(StoredInFile::find(in.get(), name, info->size, info->compressed_size, entries + 1));
  const auto stored = StoredInFile::find(in.get(), name, info->size, info->compressed_size, entries);
  ASSERT_TRUE(stored);
  // Archives whose records a reader might take otherwise, or that say
  // the entry is not as it seems, are not read here.
  {
    const auto records = tools::ooxml::central_records(in.get(), 0, std::filesystem::file_size(source));
    ASSERT_TRUE(records);
    const auto sheet = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(sheet, records->end());
    std::string whole;
    {
      std::ifstream f(source, std::ios::binary);
      whole.assign(std::istreambuf_iterator<char>(f), {});
    }
    const std::size_t eocd = whole.size() - 22;
    ASSERT_EQ(whole.compare(eocd, 4, "PK\x05\x06"), 0);
    const std::string end_record = whole.substr(eocd);
    const std::vector<std::pair<const char*, std::function<void(std::string&)>>> bent = {
        {"an end record in the comment",
         [&](std::string& b) {
           b[eocd + 20] = 22;
           b += end_record;
         }},
        {"an end record past the end", [&](std::string& b) { b += end_record; }},
        {"encrypted", [&](std::string& b) { b[sheet->at + 8] |= 1; }},
        {"a local header naming another entry", [&](std::string& b) { b[sheet->local + 30] ^= 0x20; }},
    };
    for (const auto& [what, bend] : bent) {
      SCOPED_TRACE(what);
      std::string bytes = whole;
      bend(bytes);
      const auto path = dir.path() / "bent.zip";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      core::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_FALSE(StoredInFile::find(fd.get(), name, info->size, info->compressed_size, entries));
    }
  }
  EXPECT_EQ(tools::ooxml::inflate_stretched(tools::ooxml::StoredBytes(stored), *stretches), text);
  const std::size_t mid = text.size() / 2;
  EXPECT_EQ(tools::ooxml::inflate_range(tools::ooxml::StoredBytes(stored), *stretches, mid - 9, mid + 9),
            text.substr(mid - 9, 18));

  const std::string edited = text.substr(0, 1) + "HEAD" + text.substr(5, mid - 5) + "<row/>" + text.substr(mid);
  const std::vector<tools::ooxml::SpanText> spans = {{1, 5, "HEAD"}, {mid, mid, "<row/>"}};
  for (const std::uint64_t in_memory : {tools::ooxml::kInMemoryArchiveBytes, std::uint64_t(0)}) {
    SCOPED_TRACE(in_memory);
    auto spliced = tools::ooxml::splice_stretched(stored, *stretches, spans);
    ASSERT_TRUE(spliced) << spliced.error();
    // It holds the stretches made anew, not the part.
    EXPECT_LT(spliced->packed.size() * 4, info->compressed_size);
    EXPECT_EQ(spliced->crc, crc_of(edited));
    const auto out_path = dir.path() / "out.zip";
    core::FileHandle out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(out.get(), 0);
    std::vector<tools::ooxml::ZipEntryChange> changes;
    changes.push_back({.name = name, .bytes = std::nullopt, .level = 1, .deflated = *spliced});
    // The old archive is read from its start wherever its descriptor stands.
    ASSERT_GT(::lseek(in.get(), 0, SEEK_END), 0);
    ASSERT_TRUE(tools::ooxml::update_zip_into(in.get(), changes, out.get(), in_memory));
    auto written = tools::ooxml::ZipReader::open(out_path);
    ASSERT_TRUE(written) << written.error();
    const auto at = written->find(name);
    ASSERT_TRUE(at);
    EXPECT_EQ(written->read_all(*at), edited);
    EXPECT_EQ(written->read_all(*written->find("a.txt")), "first");
    EXPECT_EQ(written->read_all(*written->find("z.txt")), "last");
    const auto listed = written->stretches(*at);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), spliced->stretches.size());

    // The old file cut short, or changed where it stands, before the new
    // one is written: the write fails rather than copy other bytes.
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(cut ? "cut short" : "changed in place");
      const auto changed_path = dir.path() / "changed.zip";
      std::filesystem::copy_file(source, changed_path, std::filesystem::copy_options::overwrite_existing);
      core::FileHandle changed_in(::open(changed_path.c_str(), O_RDWR | O_CLOEXEC));
      auto from_changed = StoredInFile::find(changed_in.get(), name, info->size, info->compressed_size, entries);
      ASSERT_TRUE(from_changed);
      auto changed_splice = tools::ooxml::splice_stretched(from_changed, *stretches, spans);
      ASSERT_TRUE(changed_splice);
      if (cut) {
        ASSERT_EQ(::ftruncate(changed_in.get(), static_cast<off_t>(info->compressed_size / 2)), 0);
      } else {
        // Past the clock's step, so that the change shows in the file's times.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string byte(1, '\0');
        const std::uint64_t at = std::filesystem::file_size(changed_path) / 2;
        ASSERT_EQ(::pread(changed_in.get(), byte.data(), 1, static_cast<off_t>(at)), 1);
        byte[0] ^= 0x20;
        ASSERT_EQ(::pwrite(changed_in.get(), byte.data(), 1, static_cast<off_t>(at)), 1);
      }
      changes[0].deflated = *changed_splice;
      core::FileHandle out2(::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      const auto failed = tools::ooxml::update_zip_into(in.get(), changes, out2.get(), in_memory);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), "Entry has been changed");
      // Read from there, it inflates no more.
      EXPECT_FALSE(tools::ooxml::inflate_stretched(tools::ooxml::StoredBytes(from_changed), *stretches));
    }
  }
}

}  // namespace
}  // namespace pennorak::testing
