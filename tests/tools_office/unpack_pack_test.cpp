/*
 * Exercises unpacking an Office package into a folder, packing a folder back into a package, and
 * the ZIP reading and writing beneath both. Tests of the fixture call the tool handlers with a
 * project context, or the package functions directly where limits have to be set. What they mostly
 * guard is the user's files: a folder is emptied only if it is known to come from an unpack, and a
 * refused pack leaves the earlier output as it was. The plain tests at the end build archives by
 * hand or kill a writer half way, with no project at all.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_state.h"
#include "core/atomic_write.h"
#include "core/keychain.h"
#include "core/work_pool.h"
#include "office_test_names.h"
#include "package_fixture.h"
#include "tool_project_fixture.h"
#include "support/mounts.h"
#include "support/work_pool.h"
#include "support/killed_child.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/unpack.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/zip_archive.h"


namespace {

// Found through the path the compiler recorded for this source, so the source tree has to be there
// when the tests run.
const fs::path kMakeZip = fs::path(__FILE__).parent_path() / "make_zip.py";

// The fixture's context stands for one turn in one project, so calls within a test share a turn
// and the store's record of unpacked folders; a few tests depend on that.
class OoxmlToolTest : public ToolProjectTest {
 protected:
  ToolResult unpack(json args) { return ooxml_unpack_spec().handler(ctx_, std::move(args)); }
  ToolResult pack(json args) { return ooxml_pack_spec().handler(ctx_, std::move(args)); }
  // Folds both outcomes into one string. A call that succeeds where a refusal was expected then
  // fails the comparison and prints its result.
  static std::string text(const ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }

  // Zips a folder of parts with our writer, for archives the tests unpack.
  void zip_parts(const std::map<std::string, std::string>& parts, const fs::path& out) {
    // The parts go to disk first because the collector walks a folder. The folder lasts until this
    // helper returns, by which time the archive is written.
    TempDir tmp;
    put_parts(tmp.path(), parts);
    fs::create_directories(out.parent_path());
    std::vector<ooxml::ZipWriteEntry> entries;
    // An ASSERT in a helper ends the helper only, and the test goes on to fail at whatever needs
    // the archive.
    ASSERT_TRUE(ooxml::collect_package_files(tmp.path(), tmp.path(), entries));
    ASSERT_TRUE(ooxml::write_zip(out, entries, 0));
  }
  void make_zip(const fs::path& out, const std::string& kind) {
    fs::create_directories(out.parent_path());
    // The paths are quoted for the shell, so they may hold spaces; kind is not, and has to be a
    // single plain word.
    ASSERT_EQ(run("python3 '" + kMakeZip.string() + "' '" + out.string() + "' " + kind), 0) << kind;
  }

};

// The lines of `unzip -v` that describe entries: method and name.
std::vector<std::pair<std::string, std::string>> unzip_listing(const fs::path& archive) {
  std::istringstream in(capture("unzip -v '" + archive.string() + "'"));
  std::vector<std::pair<std::string, std::string>> rows;
  std::string line;
  // The listing has a ruled line under the headings and another above the totals. Rows count as
  // entries only while exactly one has been seen, which drops both the headings and the totals.
  int dashes = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("--------")) {
      ++dashes;
      continue;
    }
    if (dashes != 1) continue;
    std::istringstream f(line);
    std::string length, method, size, ratio, date, time, crc, name;
    f >> length >> method >> size >> ratio >> date >> time >> crc;
    // The name is the rest of the line, read after skipping the blanks, so a name with spaces
    // stays whole.
    std::getline(f >> std::ws, name);
    // Date and time go in front of the name with a bar between. A caller can check the stamp as a
    // prefix, and among rows with equal stamps comparing the strings compares the names.
    rows.emplace_back(method, date + " " + time + "|" + name);
  }
  return rows;
}

TEST_F(OoxmlToolTest, LibreOfficeDocumentsSurviveUnpackAndPack) {
  auto& office = OfficeFixtures::get();
  if (!office.available()) GTEST_SKIP() << "LibreOffice is not installed";
  for (std::string ext : {"docx", "xlsx", "pptx"}) {
    SCOPED_TRACE(ext);
    fs::copy_file(office.document(ext), root_ / ("in." + ext));
    auto u = unpack({{"path", "in." + ext}, {"out_dir", "work/" + ext}});
    ASSERT_TRUE(u) << text(u);
    EXPECT_EQ((*u)["out_dir"], "work/" + ext);
    auto z = ooxml::ZipReader::open(root_ / ("in." + ext));
    ASSERT_TRUE(z);
    // Every entry of the source archive counts as a part, so the number reported has to equal the
    // archive's own.
    EXPECT_EQ((*u)["parts"], z->size());

    auto p = pack({{"dir", "work/" + ext}, {"out_path", "out/result." + ext}});
    ASSERT_TRUE(p) << text(p);
    EXPECT_EQ((*p)["path"], (root_ / "out" / ("result." + ext)).string());

    auto rows = unzip_listing(root_ / "out" / ("result." + ext));
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows[0].second.ends_with("|[Content_Types].xml"));
    // The first row's stamp is the measure for the rest: the packer has to give all entries one
    // time, whatever times the files in the folder have.
    std::string stamp = rows[0].second.substr(0, rows[0].second.find('|'));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, "Defl:N") << rows[i].second;
      EXPECT_TRUE(rows[i].second.starts_with(stamp + "|")) << "one shared timestamp";
      // The pair of rows 0 and 1 is left out, since [Content_Types].xml comes first by rule and
      // not by sorting; ordering is checked from rows 1 and 2 on.
      if (i > 1) {
        EXPECT_LT(rows[i - 1].second, rows[i].second) << "byte order after [Content_Types].xml";
      }
    }

    // Converting to PDF shows that LibreOffice can still open the result, which the listing alone
    // can't tell. The size check rules out an empty or stub PDF.
    ASSERT_TRUE(office.convert(root_ / "out" / ("result." + ext), "pdf", root_ / "pdf"));
    EXPECT_GT(fs::file_size(root_ / "pdf" / "result.pdf"), 500u);
  }
}

TEST_F(OoxmlToolTest, TypographicQuotesOfDocumentPartsBecomeReferences) {
  auto parts = minimal_docx_parts();
  const std::string quoted = "\u201CA\u201D \u2018b\u2019";
  parts["word/document.xml"] = "<w:document><w:body><w:p><w:t>" + quoted + "</w:t></w:p></w:body></w:document>";
  // The styles part gets the same quotes as the document part, to show that only the latter has
  // them turned into references.
  parts["word/styles.xml"] = "<w:styles><w:t>" + quoted + "</w:t></w:styles>";
  zip_parts(parts, root_ / "q.docx");

  // A null stands for leaving the argument out. Text in place of a boolean behaves like true, so
  // only a real false keeps the quotes as they are. All four passes unpack into the same folder,
  // which each one refills from the archive.
  for (json merge : {json(), json("no"), json(true), json(false)}) {
    json args = {{"path", "q.docx"}, {"out_dir", "u"}};
    if (!merge.is_null()) args["merge_runs"] = merge;
    ASSERT_TRUE(unpack(args)) << merge.dump();
    std::string doc = get_file(root_ / "u/word/document.xml");
    bool escaped = merge != json(false);
    EXPECT_EQ(doc.find("&#x201C;A&#x201D; &#x2018;b&#x2019;") != std::string::npos, escaped) << merge.dump();
    EXPECT_NE(get_file(root_ / "u/word/styles.xml").find(quoted), std::string::npos);
  }
}

TEST_F(OoxmlToolTest, UnpackArgumentsAndRefusals) {
  zip_parts(minimal_docx_parts(), root_ / "a.docx");
  // The upper-case extension shows that old formats are told regardless of case. The case that
  // uses it names a folder that would be refused too, so it also fixes which refusal comes first.
  put_file(root_ / "old.DOC", "legacy");
  put_file(root_ / "kept/file.txt", "mine");

  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "invalid args: path required"},
      {{{"path", "old.DOC"}, {"out_dir", "kept"}},
       "invalid args: 旧格式不支持解包编辑，请先使用 office_convert 转为 .docx/.pptx/.xlsx"},
      {{{"path", "missing.docx"}, {"out_dir", "x"}}, "sandbox error: "},
      {{{"path", "a.docx"}, {"out_dir", "../outside"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "a.docx"}, {"out_dir", "."}}, "execution error: out_dir must not be the project root"},
      {{{"path", "a.docx"}, {"out_dir", ""}}, "execution error: out_dir must not be the project root"},
      {{{"path", "a.docx"}, {"out_dir", "kept"}}, "execution error: out_dir " + (root_ / "kept").string() +
                                                      " is not empty and does not hold an unpacked package"},
      {{{"path", "kept/file.txt"}, {"out_dir", "kept/file.txt"}}, "execution error: out_dir " +
                                                                      (root_ / "kept/file.txt").string() +
                                                                      " exists and is not a folder"},
  };
  // Only the start is compared, because some messages go on with text that is not spelled out in
  // the table.
  for (const auto& c : cases) {
    auto r = unpack(c.args);
    EXPECT_TRUE(text(r).starts_with(c.error)) << c.args.dump() << " -> " << text(r);
  }
  // Two of the cases aimed at this file or its folder, and neither may have touched it.
  EXPECT_EQ(get_file(root_ / "kept/file.txt"), "mine");

  // A package inside the folder it would be unpacked into.
  zip_parts(minimal_docx_parts(), root_ / "box/b.docx");
  // Makes the folder look like an unpacked package. Even so it must not be replaced, as the
  // archive being read would be lost along with it.
  put_file(root_ / "box/[Content_Types].xml", "<Types/>");
  auto r = unpack({{"path", "box/b.docx"}, {"out_dir", "box"}});
  EXPECT_TRUE(text(r).find("holds the source package") != std::string::npos) << text(r);
  EXPECT_TRUE(fs::exists(root_ / "box/b.docx"));

  // A copy of the context, so the fixture's own keeps its turn. Without a turn there is nothing to
  // tie a derived folder to, and the caller has to name one.
  ToolContext no_turn = ctx_;
  no_turn.turn_id.clear();
  EXPECT_EQ(text(ooxml_unpack_spec().handler(no_turn, {{"path", "a.docx"}})),
            "invalid args: out_dir required when turn context is unavailable");
}

TEST_F(OoxmlToolTest, DerivedFolderOncePerTurnAndExplicitFolderRefilled) {
  zip_parts(minimal_docx_parts(), root_ / "a.docx");
  auto first = unpack({{"path", "a.docx"}});
  ASSERT_TRUE(first) << text(first);
  std::string derived = (*first)["out_dir"];
  EXPECT_TRUE(derived.starts_with(".cache/ooxml/"));
  // A second unpack of the same path in the same turn would throw away edits made since the first,
  // so it is refused with the name of the folder to go on using.
  EXPECT_EQ(text(unpack({{"path", "a.docx"}})),
            "execution error: 该文档已在本轮解包到 " + derived +
                "，请直接使用该 out_dir 继续编辑，避免重复解包覆盖已修改内容；如确需重新解包，请显式传入新的 out_dir。");
  // The derived folder goes by the path as it was written: "./a.docx" is the same file but gets a
  // folder of its own.
  auto other = unpack({{"path", "./a.docx"}});
  ASSERT_TRUE(other);
  EXPECT_NE((*other)["out_dir"], derived);

  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  put_file(root_ / "w/notes.txt", "edit");
  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  // Refilling replaces the whole folder and does not merge into it, so a file the package doesn't
  // have is gone afterwards.
  EXPECT_FALSE(fs::exists(root_ / "w/notes.txt"));
  EXPECT_TRUE(fs::exists(root_ / "w/word/document.xml"));
}

TEST_F(OoxmlToolTest, HostileArchivesWriteNothingOutsideTheTarget) {
  for (std::string kind : {"evil-parent", "evil-absolute", "evil-backslash", "symlink"}) {
    SCOPED_TRACE(kind);
    make_zip(root_ / "in/evil.docx", kind);
    // The target sits two levels below the project, so an entry that climbs one folder would land
    // in "in" and one that climbs two in the project itself. Both places are looked at below, as
    // is the absolute path.
    auto r = unpack({{"path", "in/evil.docx"}, {"out_dir", "in/u"}});
    ASSERT_FALSE(r);
    std::string t = text(r);
    EXPECT_TRUE(t.find("outside the target folder") != std::string::npos ||
                t.find("links are not unpacked") != std::string::npos)
        << t;
    EXPECT_FALSE(fs::exists(root_ / "in/escaped.xml"));
    EXPECT_FALSE(fs::exists(root_ / "escaped.xml"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-escape.xml"));
    EXPECT_FALSE(fs::exists(root_ / "in/u/word/link.xml"));
  }

  make_zip(root_ / "bomb.docx", "bomb");
  // Each case tightens some limits and leaves the others at their defaults, so the message tells
  // which limit stopped the unpack. 1 << 20 is the 1048576 of the second message.
  struct Case {
    ooxml::UnpackLimits limits;
    std::string error;
  } cases[] = {
      {{.max_entries = 1}, "archive has 2 entries, more than the limit of 1"},
      {{.max_total_bytes = 1 << 20}, "archive expands to more than 1048576 bytes"},
      {{.ratio_min_bytes = 1 << 20, .max_ratio = 100}, "expands more than 100 times"},
  };
  for (const auto& c : cases) {
    // Called beneath the tool, since the limits are a parameter here.
    auto r = ooxml::unpack_package(root_, root_ / "bomb.docx", root_ / "bomb", false, c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().find(c.error) != std::string::npos) << r.error().text();
    // A refusal must not leave a half-filled folder, which would also get in the way of the next
    // case and of the last call below.
    EXPECT_FALSE(fs::exists(root_ / "bomb"));
  }
  // The same archive unpacks under the default limits, so the refusals above came from the
  // tightened ones and not from a broken archive.
  EXPECT_TRUE(ooxml::unpack_package(root_, root_ / "bomb.docx", root_ / "bomb", false));
}

TEST_F(OoxmlToolTest, ZstandardEntriesAreDecodedAndChecked) {
  make_zip(root_ / "z.docx", "zstd");
  ASSERT_TRUE(unpack({{"path", "z.docx"}, {"out_dir", "z"}}));
  std::string doc = get_file(root_ / "z/word/document.xml");
  // Size and opening text are both checked, as decoding that stopped early could still start
  // correctly.
  EXPECT_EQ(doc.size(), 3000u);
  EXPECT_TRUE(doc.starts_with("<w:document"));

  // This archive opens normally and fails only once the entry's bytes are checked, which other
  // tests use to get a failure in the middle of an unpack.
  make_zip(root_ / "bad.docx", "zstd-badcrc");
  EXPECT_EQ(text(unpack({{"path", "bad.docx"}, {"out_dir", "b"}})),
            "execution error: read entry word/document.xml: CRC error");
}

TEST_F(OoxmlToolTest, NotAnArchiveLeavesAnEarlierUnpackAlone) {
  zip_parts(minimal_docx_parts(), root_ / "a.docx");
  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  put_file(root_ / "text.docx", "not a zip");
  // The target holds an earlier unpack, so it could be replaced, but the archive has to prove
  // readable before anything in it is given up.
  auto r = unpack({{"path", "text.docx"}, {"out_dir", "w"}});
  EXPECT_EQ(text(r), "execution error: Not a zip archive");
  EXPECT_TRUE(fs::exists(root_ / "w/word/document.xml"));
}

TEST_F(OoxmlToolTest, OnlyAnEarlierUnpackIsReplacedAndOnlyByAWholeArchive) {
  zip_parts(minimal_docx_parts(), root_ / "a.docx");
  // A folder of the user's that merely looks like a package.
  put_file(root_ / "docs/[Content_Types].xml", "<Types/>");
  // A file below the top level, so that emptying the folder would show even if the look-alike part
  // were written again.
  put_file(root_ / "docs/report/notes.txt", "mine");
  auto refused = unpack({{"path", "a.docx"}, {"out_dir", "docs"}});
  EXPECT_TRUE(text(refused).find("is not empty and does not hold an unpacked package") != std::string::npos)
      << text(refused);
  EXPECT_EQ(get_file(root_ / "docs/report/notes.txt"), "mine");

  // An earlier unpack keeps the user's edits when the next archive is damaged.
  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  put_file(root_ / "w/word/document.xml", "edited");
  make_zip(root_ / "bad.docx", "zstd-badcrc");
  EXPECT_EQ(text(unpack({{"path", "bad.docx"}, {"out_dir", "w"}})),
            "execution error: read entry word/document.xml: CRC error");
  EXPECT_EQ(get_file(root_ / "w/word/document.xml"), "edited");
  // The failed unpack must also tidy up after itself: no entry with one of the program's reserved
  // names may stay in the project.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(util::is_reserved_name(e.path().filename().string())) << e.path();

  // A whole archive replaces it; the marker stays out of the package.
  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  EXPECT_NE(get_file(root_ / "w/word/document.xml"), "edited");
  // The marker is put back on a refill, and as a plain file. It belongs to the folder only, and
  // packing has to leave it out, as the loop below checks entry by entry.
  EXPECT_TRUE(fs::is_regular_file(root_ / "w" / std::string(ooxml::kUnpackMarker)));
  ASSERT_TRUE(pack({{"dir", "w"}, {"out_path", "again.docx"}}));
  auto zip = ooxml::ZipReader::open(root_ / "again.docx");
  ASSERT_TRUE(zip);
  for (std::uint64_t i = 0; i < zip->size(); ++i) EXPECT_NE(zip->info(i)->name, ooxml::kUnpackMarker);
}

// Only the store's record of the very folder counts: a marker anyone can
// write, or a new folder put where an unpacked one was, is not emptied.
TEST_F(OoxmlToolTest, AFolderIsEmptiedOnlyWithARecordOfItsUnpack) {
  zip_parts(minimal_docx_parts(), root_ / "a.docx");
  // Here the marker is written by hand, and the store knows nothing of this folder.
  put_file(root_ / "docs" / std::string(ooxml::kUnpackMarker), "");
  put_file(root_ / "docs/important.txt", "mine");
  put_file(root_ / "docs/contracts/c.txt", "signed");
  auto forged = unpack({{"path", "a.docx"}, {"out_dir", "docs"}});
  EXPECT_TRUE(text(forged).find("no record of this program unpacking into it") != std::string::npos) << text(forged);
  EXPECT_TRUE(text(forged).find("choose an empty or new out_dir") != std::string::npos) << text(forged);
  EXPECT_EQ(get_file(root_ / "docs/important.txt"), "mine");
  EXPECT_EQ(get_file(root_ / "docs/contracts/c.txt"), "signed");

  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  // The new folder has the recorded name and a copy of the genuine marker, and differs only in
  // being another folder. Neither name nor marker may be enough.
  fs::rename(root_ / "w", root_ / "w-old");
  fs::create_directory(root_ / "w");
  fs::copy_file(root_ / "w-old" / std::string(ooxml::kUnpackMarker), root_ / "w" / std::string(ooxml::kUnpackMarker));
  put_file(root_ / "w/important.txt", "mine");
  EXPECT_FALSE(unpack({{"path", "a.docx"}, {"out_dir", "w"}}));
  EXPECT_EQ(get_file(root_ / "w/important.txt"), "mine");

  // Without a store only an empty or missing folder is filled.
  ToolContext no_store = ctx_;
  no_store.app_state = nullptr;
  ASSERT_TRUE(ooxml_unpack_spec().handler(no_store, {{"path", "a.docx"}, {"out_dir", "fresh"}}));
  // The same call worked just before, when the folder was missing. Now the folder is filled, and
  // with no store to vouch for it the refill is refused.
  EXPECT_FALSE(ooxml_unpack_spec().handler(no_store, {{"path", "a.docx"}, {"out_dir", "fresh"}}));
  EXPECT_FALSE(unpack({{"path", "a.docx"}, {"out_dir", "w-old"}})) << "a moved folder is not the recorded one";
}

// Where the file system keeps no birth time (ext4 with small inodes), a
// folder made anew on the inode of an unpacked one is still not ours.
TEST_F(OoxmlToolTest, WithoutBirthTimesANewFolderOnAReusedInodeIsNotEmptied) {
  // Inodes of 128 bytes leave ext4 no room for a creation time. Mounting needs rights that a test
  // machine may not give, hence the skip.
  LoopExt4 small("-I 128");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a loop file system here";
  struct statx sx;
  ASSERT_EQ(::statx(AT_FDCWD, small.path().c_str(), 0, STATX_BTIME, &sx), 0);
  // The file system is asked whether it really lacks birth times: the case exists only if the mask
  // bit is clear or the time is zero.
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0) GTEST_SKIP() << "this ext4 keeps birth times";
  const fs::path project = small.path() / "project";
  fs::create_directories(project);
  // The project has to live on the small file system, as that is where the inodes to be reused
  // are.
  ctx_.project_root = project;
  zip_parts(minimal_docx_parts(), project / "a.docx");

  auto inode_of = [](const fs::path& p) {
    struct statx x {};
    return ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &x) == 0 ? x.stx_ino : 0;
  };

  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "u1"}}));
  const auto unpacked = inode_of(project / "u1");
  fs::remove_all(project / "u1");
  // Made right after the removal, with nothing created in between, so that the freed inode is
  // handed out again. The comparison below checks that this happened; otherwise the refusal would
  // show nothing about reused inodes.
  fs::create_directory(project / "u1");
  put_file(project / "u1/thesis.txt", "t");
  EXPECT_EQ(inode_of(project / "u1"), unpacked) << "the new folder was to take the unpacked one's inode";
  auto refused = unpack({{"path", "a.docx"}, {"out_dir", "u1"}});
  EXPECT_TRUE(text(refused).find("is not empty and does not hold an unpacked package") != std::string::npos)
      << text(refused);
  EXPECT_EQ(get_file(project / "u1/thesis.txt"), "t");

  // Ours is still told as ours: edits inside the parts' folders leave the
  // folder itself as it was, and it is refilled.
  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "u2"}}));
  put_file(project / "u2/word/document.xml", "edited");
  ASSERT_TRUE(unpack({{"path", "a.docx"}, {"out_dir", "u2"}}));
  EXPECT_NE(get_file(project / "u2/word/document.xml"), "edited");
}

TEST_F(OoxmlToolTest, PackRefusesBrokenFoldersAndKeepsTheEarlierFile) {
  put_file(root_ / "out.docx", "earlier");
  // Each case starts from a good package and breaks it in one respect, so the refusal can be
  // pinned to that. The case whose relationships name only core properties also adds the part they
  // point to, so that a missing target is not what gets reported.
  struct Case {
    std::string name;
    std::map<std::string, std::string> edits;  // an empty text removes the part
    std::string error;
  } cases[] = {
      {"no content types", {{"[Content_Types].xml", ""}}, "[Content_Types].xml: missing required part"},
      {"broken relationship target",
       {{"word/_rels/document.xml.rels",
         std::string("<Relationships xmlns=\"") + kRelNs +
             "\"><Relationship Id=\"rId1\" Type=\"t\" Target=\"missing.xml\"/></Relationships>"}},
       "word/_rels/document.xml.rels:1 [pkg.rels.01 OPC] Internal Target 'missing.xml' resolves to missing part "
       "/word/missing.xml"},
      {"unregistered part",
       {{"[Content_Types].xml", std::string("<Types xmlns=\"") + kCtNs +
                                    "\"><Default Extension=\"rels\" ContentType=\"r\"/>"
                                    "<Override PartName=\"/word/document.xml\" ContentType=\"d\"/></Types>"}},
       "word/styles.xml [opc.ct.05 ecma/fouth-edition/opc-contentTypes.xsd#CT_Types] part /word/styles.xml is not "
       "registered in [Content_Types].xml"},
      {"ill-formed part", {{"word/styles.xml", "<w:styles><w:b></w:styles>"}},
       "word/styles.xml: XML parse error: mismatched end tag: expected </w:b>, found </w:styles>"},
      {"bare ampersand", {{"word/styles.xml", "<w:styles>AT&T</w:styles>"}}, "word/styles.xml: XML parse error: '&'"},
      // Nothing opens a package whose relationships name no main part.
      {"no main part named",
       {{"_rels/.rels", std::string("<Relationships xmlns=\"") + kRelNs +
                            "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/package/2006/"
                            "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
                            "</Relationships>"},
        {"docProps/core.xml", "<cp:coreProperties xmlns:cp=\"urn:cp\"/>"}},
       "_rels/.rels: no officeDocument relationship names the main part"},
      {"no package relationships", {{"_rels/.rels", ""}}, "_rels/.rels: no officeDocument relationship"},
      {"main part missing",
       {{"_rels/.rels", std::string("<Relationships xmlns=\"") + kRelNs +
                            "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                            "2006/relationships/officeDocument\" Target=\"/word/main.xml\"/></Relationships>"}},
       "_rels/.rels: the main part /word/main.xml that the officeDocument relationship names is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, as putting parts over the last case's folder would keep any part that case
    // had added.
    fs::remove_all(root_ / "d");
    put_parts(root_ / "d", minimal_docx_parts());
    for (const auto& [part, body] : c.edits) {
      if (body.empty())
        fs::remove(root_ / "d" / part);
      else
        put_file(root_ / "d" / part, body);
    }
    auto r = pack({{"dir", "d"}, {"out_path", "out.docx"}});
    EXPECT_TRUE(text(r).starts_with("execution error: " + c.error)) << text(r);
    EXPECT_EQ(get_file(root_ / "out.docx"), "earlier");
    // Packed in tiny pieces, the same refusal.
    auto pieces = ooxml::pack_package(root_, root_ / "d", root_ / "out.docx", std::nullopt, nullptr, nullptr,
                                      {.piece_bytes = 7, .pieces_at_once = 2});
    // The whole message is compared with the tool's, so an error's text and the line it names
    // can't depend on where a piece happens to end.
    EXPECT_EQ(pieces ? "OK" : pieces.error().text(), text(r));
    EXPECT_EQ(get_file(root_ / "out.docx"), "earlier");
  }

  // A write that fails late leaves neither a broken file nor a temporary one.
  fs::remove_all(root_ / "d");
  put_parts(root_ / "d", minimal_docx_parts());
  // A folder stands at the output path, so the package itself is sound and only putting the file
  // in place can fail.
  fs::create_directories(root_ / "folder.docx");
  EXPECT_FALSE(pack({{"dir", "d"}, {"out_path", "folder.docx"}}));
  ASSERT_TRUE(pack({{"dir", "d"}, {"out_path", "out.docx"}}));
  EXPECT_NE(get_file(root_ / "out.docx"), "earlier");
  // The directory is listed because a leftover temporary file would have a name the test can't
  // know; a leading dot is what gives it away.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// Parts are deflated in pieces, each primed with the bytes before it: cut
// finer than a part's repeats reach back, or into more pieces than are held
// at once, they still join into the part's bytes, and refusals are the same.
TEST_F(OoxmlToolTest, PackInPiecesOfAnySizeAgrees) {
  put_parts(root_ / "d", minimal_docx_parts());
  // A part of no bytes, which gives the splitting into pieces nothing to split but still has to
  // become an entry.
  put_file(root_ / "d/empty.bin", "");
  std::string noise;
  // A fixed recurrence from a fixed start gives the same bytes on each run. Taking the top eight
  // bits of x makes them look random, so they hardly compress, unlike the run of x's put before
  // them.
  for (std::uint32_t x = 1; noise.size() < 200'000;) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  put_file(root_ / "d/word/media/big.bin", std::string(300'000, 'x') + noise + "end");
  // The first uses the default limits. The second cuts the 500003 bytes of big.bin into about 500
  // pieces with 3 held at once, and pieces of 1000 bytes are far shorter than the 32 KiB that
  // deflate can look back.
  const ooxml::PackLimits memory, disk{.piece_bytes = 1000, .pieces_at_once = 3};
  ASSERT_TRUE(ooxml::pack_package(root_, root_ / "d", root_ / "m.docx", std::nullopt, nullptr, nullptr, memory));
  ASSERT_TRUE(ooxml::pack_package(root_, root_ / "d", root_ / "f.docx", std::nullopt, nullptr, nullptr, disk));
  auto m = ooxml::ZipReader::open(root_ / "m.docx");
  auto f = ooxml::ZipReader::open(root_ / "f.docx");
  ASSERT_TRUE(m && f);
  ASSERT_EQ(m->size(), f->size());
  for (std::uint64_t i = 0; i < m->size(); ++i) {
    auto a = m->info(i), b = f->info(i);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, b->name);
    // Both have to be deflated (method 8). The compressed bytes may differ between the two, so
    // only the unpacked ones are compared.
    EXPECT_EQ(a->method, 8) << a->name;
    EXPECT_EQ(b->method, 8) << b->name;
    auto am = m->read_all(i), bf = f->read_all(i);
    ASSERT_TRUE(am && bf) << a->name;
    EXPECT_EQ(*am, *bf) << a->name;
    // Comparing the two archives alone would miss a fault common to both, so the bytes are also
    // held against the file on disk.
    EXPECT_EQ(*am, get_file(root_ / "d" / a->name)) << a->name;
  }

  put_file(root_ / "d/word/styles.xml", "<w:styles><w:b></w:styles>");
  put_file(root_ / "out.docx", "earlier");
  for (const auto& limits : {memory, disk}) {
    auto r = ooxml::pack_package(root_, root_ / "d", root_ / "out.docx", std::nullopt, nullptr, nullptr, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "execution error: word/styles.xml: XML parse error: mismatched end tag: expected "
                                "</w:b>, found </w:styles>");
    EXPECT_EQ(get_file(root_ / "out.docx"), "earlier");
  }
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// Workers whose every deflate throws, on the pool's threads or on the
// caller's alone: the pack ends with the error and leaves the output as it was.
TEST_F(OoxmlToolTest, PackWithFailingWorkersEndsWithTheError) {
  put_parts(root_ / "d", minimal_docx_parts());
  put_file(root_ / "out.docx", "earlier");
  // Replaces the deflate step by one that throws instead of returning an error. An exception
  // leaving a pool thread uncaught would end the whole process, so it has to be carried back to
  // the caller.
  const ooxml::PackLimits failing{
      .deflate = [](std::string_view, std::size_t, bool) -> std::expected<std::string, std::string> {
        throw std::runtime_error("deflate failed");
      }};
  core::WorkPool threads(3);
  // The null pool leaves the work to the calling thread, where the same exception takes another
  // way out and must end in the same error.
  for (core::WorkPool* pool : {&threads, static_cast<core::WorkPool*>(nullptr)}) {
    SCOPED_TRACE(pool ? "threads" : "no pool");
    const core::UseWorkPool use(pool);
    auto r = ooxml::pack_package(root_, root_ / "d", root_ / "out.docx", std::nullopt, nullptr, nullptr, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "execution error: deflate failed");
    EXPECT_EQ(get_file(root_ / "out.docx"), "earlier");
  }
}

TEST_F(OoxmlToolTest, PackArgumentsAndOriginal) {
  put_parts(root_ / "d", minimal_docx_parts());
  EXPECT_EQ(text(pack({{"out_path", "x.docx"}})), "invalid args: dir required");
  EXPECT_EQ(text(pack({{"dir", "d"}})), "invalid args: out_path required");
  EXPECT_EQ(text(pack({{"dir", "nope"}, {"out_path", "x.docx"}})), "sandbox error: No such file or directory (os error 2)");
  auto r = pack({{"dir", "d"}, {"out_path", "sub/x.docx"}, {"original", "missing.docx"}});
  EXPECT_TRUE(text(r).starts_with("sandbox error: ")) << text(r);
  // The output's folder is made before the original is looked up, so it stays behind although the
  // call was refused.
  EXPECT_TRUE(fs::is_directory(root_ / "sub"));
  // An original that is not text is passed over and does not fail the call.
  EXPECT_TRUE(pack({{"dir", "d"}, {"out_path", "sub/x.docx"}, {"original", 5}}));
}

TEST_F(OoxmlToolTest, PackFollowsLinksOnlyInsideTheFolder) {
  put_parts(root_ / "d", minimal_docx_parts());
  fs::create_directory_symlink(root_ / "d", root_ / "d/word/loop");  // a cycle
  // A link to a file within the folder is packed under the link's own name, with the part it
  // points to still packed as well.
  fs::create_symlink(root_ / "d/word/styles.xml", root_ / "d/styles-link.bin");
  ASSERT_TRUE(pack({{"dir", "d"}, {"out_path", "x.docx"}}));
  auto zip = ooxml::ZipReader::open(root_ / "x.docx");
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->find("styles-link.bin"));
  // A walk that kept following the loop would add the same parts again under ever longer names,
  // and the count would pass this bound.
  EXPECT_LT(zip->size(), 10u);

  put_file(root_ / "secret.txt", "secret");
  // The target is inside the project but outside the package folder: the folder is the boundary,
  // and the project's sandbox is not enough.
  fs::create_symlink(root_ / "secret.txt", root_ / "d/word/media.bin");
  auto r = pack({{"dir", "d"}, {"out_path", "y.docx"}});
  EXPECT_EQ(text(r), "execution error: word/media.bin is a link that leaves the package folder; remove it or put the "
                     "file itself in the folder");
  EXPECT_FALSE(fs::exists(root_ / "y.docx"));
}

TEST_F(OoxmlToolTest, WorkbookOutputsAreOpenedAsWorkbooks) {
  std::map<std::string, std::string> parts = {
      {"[Content_Types].xml", std::string("<Types xmlns=\"") + kCtNs +
                                  "\"><Default Extension=\"rels\" ContentType=\"r\"/>"
                                  "<Default Extension=\"xml\" ContentType=\"x\"/></Types>"},
      {"_rels/.rels", std::string("<Relationships xmlns=\"") + kRelNs +
                          "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                          "2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId9\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       std::string("<Relationships xmlns=\"") + kRelNs +
           "\"><Relationship Id=\"rId1\" Type=\"t\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"},
  };
  put_parts(root_ / "d", parts);
  // The sheet asks for rId9 while the workbook's relationships hold only rId1. Relationship
  // targets and content types are in order, so it takes opening the result as a workbook to
  // notice.
  EXPECT_EQ(text(pack({{"dir", "d"}, {"out_path", "a.xlsx"}})),
            "execution error: roundtrip xlsx: sheet S has no relationship rId9");
  EXPECT_FALSE(fs::exists(root_ / "a.xlsx"));
  // The same broken folder packs under .XLSX, as the workbook check goes by the lower-case
  // extension. This output is a file of its own and leaves a.xlsx absent.
  EXPECT_TRUE(pack({{"dir", "d"}, {"out_path", "a.XLSX"}}));
  put_file(root_ / "d/xl/workbook.xml",
           "<workbook><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  EXPECT_TRUE(pack({{"dir", "d"}, {"out_path", "a.xlsx"}}));
}

// A write killed half way leaves only the file it was writing (ours, a
// temporary this program names and removes), never one the ZIP library
// named beside it.
// Entries whose stated sizes add up past 2^64 are refused by the total,
// not let through by a sum that wrapped back to a few bytes.
TEST(ZipRead, StatedSizesThatWouldWrapTheTotalAreRefused) {
  // Little-endian fields: (value, bytes) each.
  auto le = [](std::string& out, std::initializer_list<std::pair<std::uint64_t, int>> fields) {
    // The lowest byte goes first: 0x04034B50 in four bytes comes out as 50 4B 03 04, the "PK" that
    // starts a local header.
    for (const auto& [v, bytes] : fields)
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string body, central;
  const std::string entries[][2] = {{"a.xml", "<a>hello</a>"}, {"b.xml", "<b/>"}};
  for (const auto& [name, data] : entries) {
    const bool huge = name == "b.xml";
    // The checksums are correct for both entries, so that a refusal can only come from the sizes.
    const std::uint64_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // Taken before the header is appended, because the central directory points at the start of
    // the local header. For b.xml that is 47: a header of 30 bytes, a name of 5 and 12 bytes of
    // data.
    const std::uint64_t offset = body.size();
    le(body, {{0x04034B50, 4}, {45, 2}, {0, 2}, {0, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {data.size(), 4},
              {data.size(), 4}, {name.size(), 2}, {0, 2}});
    body += name + data;
    // The second states 2^64 - 5 bytes, packed and unpacked, in its ZIP64 field.
    std::string extra;
    // Added up in 64 bits, 12 for a.xml and 2^64 - 5 for b.xml come to 7, which would pass a limit
    // on the total.
    if (huge) le(extra, {{1, 2}, {16, 2}, {~std::uint64_t(4), 8}, {~std::uint64_t(4), 8}});
    // All ones in the 32-bit fields tells a reader to take the size from the ZIP64 field. The
    // local header above keeps the true sizes; only the central directory overstates them.
    const std::uint64_t stated = huge ? 0xFFFFFFFF : data.size();
    le(central, {{0x02014B50, 4}, {45, 2}, {45, 2}, {0, 2}, {0, 2}, {0, 2}, {0x21, 2}, {crc, 4}, {stated, 4},
                 {stated, 4}, {name.size(), 2}, {extra.size(), 2}, {0, 2}, {0, 2}, {0, 2}, {0, 4}, {offset, 4}});
    central += name + extra;
  }
  std::string end;
  // States two entries, the central directory's length and where it starts. That start is
  // body.size(), so the three strings have to be joined in the order body, central, end.
  le(end, {{0x06054B50, 4}, {0, 2}, {0, 2}, {2, 2}, {2, 2}, {central.size(), 4}, {body.size(), 4}, {0, 2}});
  TempDir dir;
  put_file(dir.path() / "wrap.zip", body + central + end);
  // The refusal has to come from opening, before an entry is read; the limit in the message is
  // 2^31 bytes.
  auto zip = ooxml::ZipReader::open(dir.path() / "wrap.zip");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error(), "archive expands to more than 2147483648 bytes; refusing to open it");
}

TEST(ZipWrite, AKilledWriteLeavesNoFileButTheOneItWrites) {
  TempDir dir;
  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "out");
  {
    // The inner block closes the stream, so the last buffered bytes are on disk before anything
    // reads the file.
    std::ofstream big(dir.path() / "in" / "big.bin", std::ios::binary);
    std::uint64_t x = 88172645463325252ull;
    // 48 MiB in steps of 8 bytes. A xorshift sequence barely compresses, so the archive grows
    // about as fast as the input is read and the write is far from done at the first megabyte.
    for (int i = 0; i < (48 << 20) / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      big.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  const std::vector<ooxml::ZipWriteEntry> entries{{"big.bin", dir.path() / "in" / "big.bin"}};
  const fs::path out = dir.path() / "out";
  ASSERT_TRUE(run_then_kill([&](const std::function<void()>& killed_here) {
    // The write runs on a thread of its own so that this one can watch it. It is detached because
    // the loop below has no end but the kill, and a join would never be reached.
    std::thread([&] { (void)ooxml::write_zip(out / "doc.docx", entries, 0); }).detach();
    // Killed once a megabyte is written, wherever it went.
    for (;;) {
      // The sizes of all files in the folder are added up, so the kill also comes when the bytes
      // go to some file other than doc.docx, which is the very thing to be caught.
      std::uintmax_t written = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(out, ec)) written += fs::file_size(e.path(), ec);
      if (written >= (1u << 20)) killed_here();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // write_zip writes straight to the path it is given, so the unfinished doc.docx stays, and
  // nothing may lie beside it.
  EXPECT_EQ(names, std::vector<std::string>{"doc.docx"});
}

// A change made as the archive is read where it is (as for a very large
// one) gives what the change made in memory gives.
TEST(ZipWrite, AnArchiveChangedAsItGoesIsTheOneChangedInMemory) {
  TempDir dir;
  put_parts(dir.path() / "parts", {{"a.xml", "<a/>"}, {"b.xml", std::string(100000, 'b')}, {"c.xml", "<c/>"}});
  std::vector<ooxml::ZipWriteEntry> entries;
  ASSERT_TRUE(ooxml::collect_package_files(dir.path() / "parts", dir.path() / "parts", entries));
  ooxml::sort_package_entries(entries);
  ASSERT_TRUE(ooxml::write_zip(dir.path() / "in.zip", entries, 0));
  std::string sheet;
  // 60000 rows make 948890 bytes of text, enough for a compressed form worth cutting into
  // stretches.
  for (int n = 0; n < 60000; ++n) sheet += "<row r=\"" + std::to_string(n) + "\"/>";
  auto stretched = ooxml::deflate_stretched(sheet);
  ASSERT_TRUE(stretched);
  // Text replaces an entry, nothing in its place removes it, and nothing along with stretches puts
  // in data that is already compressed. So a.xml changes, c.xml goes, s.xml is new, and b.xml has
  // to come through as it was.
  const std::vector<ooxml::ZipEntryChange> changes{
      {"a.xml", std::string("<a>new</a>")}, {"c.xml", std::nullopt}, {"s.xml", std::nullopt, 1, *stretched}};
  // The last argument is the archive size up to which the work is done in memory. The usual value
  // takes that way for this small archive, and 0 forces the other.
  for (const std::uint64_t in_memory : {ooxml::kInMemoryArchiveBytes, std::uint64_t{0}}) {
    SCOPED_TRACE(in_memory);
    core::FileHandle in(::open((dir.path() / "in.zip").c_str(), O_RDONLY | O_CLOEXEC));
    // Truncated on opening, so the second pass starts from an empty file and can't succeed on what
    // the first one left.
    core::FileHandle out(::open((dir.path() / "out.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(ooxml::update_zip_into(in.get(), changes, out.get(), in_memory));
    auto zip = ooxml::ZipReader::open(dir.path() / "out.zip");
    ASSERT_TRUE(zip) << zip.error();
    // Three entries went in; one was removed and one added.
    EXPECT_EQ(zip->size(), 3u);
    EXPECT_EQ(zip->read_all(*zip->find("a.xml")), "<a>new</a>");
    EXPECT_EQ(zip->read_all(*zip->find("b.xml")), std::string(100000, 'b'));
    EXPECT_FALSE(zip->find("c.xml"));
    auto read = zip->read_stretched(*zip->find("s.xml"));
    // Two things are checked: that the read worked, and that the entry was found to have
    // stretches, without which there would be no text to compare.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->text, sheet);
  }
}

}  // namespace
