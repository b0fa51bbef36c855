/*
 * Runs the merge, split, delete and rotate tools on small PDFs in a temporary folder and reads the
 * written files back. A test passes JSON arguments to a tool, compares the JSON result or the
 * error text, and then opens the output again for its page texts, rotations, page objects or
 * bookmarks. The sample pages read "Page N", so the texts of an output show which source page went
 * where. The failure tests are tables of arguments and messages, and where two arguments are bad
 * at once they also fix which one is reported. Two tests call the qpdf command, which must be on
 * the PATH.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <qpdf/QPDFOutlineDocumentHelper.hh>

#include "core/atomic_write.h"
#include "core/work_pool.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/mod.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "tools_pdf/pdf_fixtures.h"
#include "tools_pdf/pdf_inspect.h"

namespace pennorak::tools::pdf_ops {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Texts = std::vector<std::string>;

class PageOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // A canonical path has no symbolic links in it, so paths built from root() can be compared as
    // text with those the tools report.
    ctx.project_root = fs::canonical(dir.path());
    testing::write_numbered_pdf(root() / "five.pdf", 5);
    testing::write_numbered_pdf(root() / "three.pdf", 3);
  }
  fs::path root() const { return ctx.project_root; }
  // The numbers of "Page N" texts, in page order.
  Texts pages_of(const std::string& rel) { return testing::page_texts(root() / rel); }
  // Gives the form pages_of returns: numbered({1, 3}) is {"Page 1", "Page 3"}.
  static Texts numbered(std::initializer_list<int> ns) {
    Texts t;
    for (int n : ns) t.push_back("Page " + std::to_string(n));
    return t;
  }
  // Walks the folder with its subfolders and stops with false at the first name that ends in .part
  // or that util::is_reserved_name claims. Call it once the tool has returned, as it looks for
  // what a write left behind.
  bool no_part_files() {
    for (auto& e : fs::recursive_directory_iterator(root()))
      if (e.path().extension() == ".part" || util::is_reserved_name(e.path().filename().string())) return false;
    return true;
  }
  TempDir dir;
  ToolContext ctx;
};

// three.pdf is given twice and its pages must come twice: 3 + 5 + 3 = 11. The folder "out" does
// not exist beforehand, so the merge has to create it.
TEST_F(PageOps, MergeKeepsInputOrderAndCountsTheWrittenFile) {
  auto r = pdf_merge(ctx, {{"inputs", {"three.pdf", "five.pdf", "three.pdf"}}, {"out_path", "out/all.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (nlohmann::json{{"path", (root() / "out/all.pdf").string()}, {"pages", 11}}));
  EXPECT_EQ(pages_of("out/all.pdf"), numbered({1, 2, 3, 1, 2, 3, 4, 5, 1, 2, 3}));
  EXPECT_TRUE(no_part_files());
}

// The qpdf command makes the input; if it ends with another status than 0, the test stops before
// the merge.
TEST_F(PageOps, MergeKeepsThePageOrderOfATreeWhosePagesAreNumberedBackwards) {
  // qpdf renumbers objects from 1 in page order only with --object-streams;
  // reversing the pages keeps their object numbers, so they run backwards.
  ASSERT_EQ(std::system(("qpdf " + (root() / "five.pdf").string() + " --pages . z-1 -- " +
                         (root() / "rev.pdf").string())
                            .c_str()),
            0);
  // Taking the pages by rising object number would give 1 to 5 for the first input; following its
  // page tree gives 5 to 1.
  auto r = pdf_merge(ctx, {{"inputs", {"rev.pdf", "three.pdf"}}, {"out_path", "m.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pages_of("m.pdf"), numbered({5, 4, 3, 2, 1, 1, 2, 3}));
}

// A page copied out of its tree loses what it took from the nodes above it, so rotation, box and
// resources must be written onto the page itself before it moves.
TEST_F(PageOps, MergePushesInheritedAttributesToThePages) {
  testing::nest_pages_with_inherited_attributes(root() / "three.pdf", root() / "nested.pdf");
  // Checks the sample first: were its rotations all 0, the comparison after the merge would prove
  // nothing.
  ASSERT_EQ(testing::page_rotations(root() / "nested.pdf"), (std::vector<long long>{0, 90, 90}));
  auto r = pdf_merge(ctx, {{"inputs", {"nested.pdf", "three.pdf"}}, {"out_path", "m.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testing::page_rotations(root() / "m.pdf"), (std::vector<long long>{0, 90, 90, 0, 0, 0}));
  EXPECT_EQ(pages_of("m.pdf"), numbered({1, 2, 3, 1, 2, 3}));
  QPDF q;
  q.processFile((root() / "m.pdf").c_str());
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    // getKey looks in the page's own dictionary and does not climb to /Parent, so an inherited
    // value would not be found here.
    EXPECT_TRUE(page.getObjectHandle().getKey("/MediaBox").isArray());
    EXPECT_TRUE(page.getObjectHandle().getKey("/Resources").isDictionary());
  }
  // Bookmarks of the inputs do not come along.
  EXPECT_FALSE(q.getRoot().hasKey("/Outlines"));
  // The versions compare as text, which orders them rightly while each part has one digit. PDF 1.5
  // is the first version with object streams.
  EXPECT_GE(q.getPDFVersion(), std::string("1.5"));
}

// The target is also the first input. Its old pages can come first in the result only if they are
// read before the file is replaced.
TEST_F(PageOps, MergeOntoOneOfItsInputs) {
  auto r = pdf_merge(ctx, {{"inputs", {"three.pdf", "five.pdf"}}, {"out_path", "three.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pages_of("three.pdf"), numbered({1, 2, 3, 1, 2, 3, 4, 5}));
}

TEST_F(PageOps, MergeFailures) {
  std::ofstream(root() / "fake.pdf") << "not a pdf";
  struct Case {
    nlohmann::json args;
    // The whole error text, or a marker for a looser check below: "load" for a message that ends
    // in the loader's own reason, and a text starting with "sandbox" for a check of the error's
    // type alone.
    std::string error;
  };
  // Some rows fix the order of the checks. A missing out_path is reported before the number 1
  // among the inputs. With fake.pdf ahead of ../x.pdf the path error wins, so the paths of all
  // inputs are resolved before the first one is loaded.
  const std::vector<Case> cases = {
      {{{"inputs", "three.pdf"}, {"out_path", "o.pdf"}}, "invalid args: inputs required"},
      {{{"inputs", nlohmann::json::array()}, {"out_path", "o.pdf"}}, "invalid args: 至少需要一个输入 PDF"},
      {{{"inputs", {1}}}, "invalid args: out_path required"},
      {{{"inputs", {"three.pdf", 1}}, {"out_path", "o.pdf"}}, "invalid args: inputs 须为字符串数组"},
      {{{"inputs", {"fake.pdf", "../x.pdf"}}, {"out_path", "o.pdf"}}, "sandbox error: path does not exist"},
      {{{"inputs", {"three.pdf", "fake.pdf", "five.pdf"}}, {"out_path", "o.pdf"}}, "load"},
  };
  for (const auto& c : cases) {
    auto r = pdf_merge(ctx, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    // Only the start of the text is compared, up to the path; what follows is the loader's
    // wording. The path must be that of fake.pdf, the second of three inputs.
    if (c.error == "load")
      EXPECT_TRUE(r.error().text().starts_with("execution error: load " + (root() / "fake.pdf").string() + ": "))
          << r.error().text();
    else if (c.error.starts_with("sandbox"))
      EXPECT_TRUE(std::holds_alternative<SandboxFailure>(r.error().v)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error) << c.args.dump();
  }
  // One check after the loop is enough, since the rows that name a target all name o.pdf.
  EXPECT_FALSE(fs::exists(root() / "o.pdf"));
}

// "4, 2,2" selects pages 2 and 4: the selection is sorted and a page named twice is written once,
// so the count is 2. Without burst mode out_dir is not used, and its folder must not appear.
TEST_F(PageOps, SplitByRangesAndOntoItsInput) {
  auto r = pdf_split(ctx, {{"path", "five.pdf"}, {"ranges", "4, 2,2"}, {"out_path", "sub/x.pdf"}, {"out_dir", "ignored"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (nlohmann::json{{"path", (root() / "sub/x.pdf").string()}, {"pages", 2}}));
  EXPECT_EQ(pages_of("sub/x.pdf"), numbered({2, 4}));
  EXPECT_FALSE(fs::exists(root() / "ignored"));

  // Selecting all pages removes none, and the file is still written over itself.
  auto all = pdf_split(ctx, {{"path", "five.pdf"}, {"ranges", "1-5"}, {"out_path", "five.pdf"}});
  ASSERT_TRUE(all);
  EXPECT_EQ(pages_of("five.pdf"), numbered({1, 2, 3, 4, 5}));
  // Reads the file that the split above has just written, so the five pages are still there to
  // choose from.
  auto in_place = pdf_split(ctx, {{"path", "five.pdf"}, {"ranges", "5"}, {"out_path", "five.pdf"}});
  ASSERT_TRUE(in_place);
  EXPECT_EQ(pages_of("five.pdf"), numbered({5}));
  EXPECT_TRUE(no_part_files());
}

TEST_F(PageOps, SplitLeavesNoPageItDroppedInTheFile) {
  // The nested fixture's outline points at page 2; splitting it away must
  // not keep that page alive through the bookmark.
  testing::nest_pages_with_inherited_attributes(root() / "three.pdf", root() / "nested.pdf");
  auto r = pdf_split(ctx, {{"path", "nested.pdf"}, {"ranges", "1,3"}, {"out_path", "x.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  // Counts page objects in the file, not pages in the tree. A page 2 kept alive by the bookmark
  // would make this 3, while the page texts would still show two pages.
  EXPECT_EQ(testing::page_objects_in_file(root() / "x.pdf"), 2);
  EXPECT_EQ(pages_of("x.pdf"), numbered({1, 3}));
  // Page 3 took its 90 degrees from a node above it and must keep them when page 2 goes.
  EXPECT_EQ(testing::page_rotations(root() / "x.pdf"), (std::vector<long long>{0, 90}));
}

// Page files are checked and put in place beside the writing of the next
// ones where the pool has threads, and one after another where it has none.
TEST_F(PageOps, BurstWritesOneFilePerPageInPageOrder) {
  // With twelve pages a list sorted by name would put page_10.pdf before page_2.pdf, so the checks
  // of files[p - 1] below can tell page order from name order. There are also more pages than
  // threads.
  testing::write_numbered_pdf(root() / "twelve.pdf", 12);
  core::WorkPool threads(3);
  // Both rounds run the same checks, so the result may not depend on whether there is a pool.
  for (core::WorkPool* pool : {&threads, static_cast<core::WorkPool*>(nullptr)}) {
    SCOPED_TRACE(pool ? "threads" : "no pool");
    // pdf_split takes no pool argument; this object sets the one for the round and lives until the
    // end of the iteration.
    const core::UseWorkPool use(pool);
    // The first round ends with a folder in the place of page_5.pdf. Left there, it would make the
    // second round's first burst fail.
    fs::remove_all(root() / "a");
    // "x" is no valid page text, so success shows that burst mode does not read ranges.
    auto r = pdf_split(ctx, {{"path", "twelve.pdf"}, {"mode", "burst"}, {"out_dir", "a/b"}, {"ranges", "x"}});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ((*r)["files"].size(), 12u);
    for (int p = 1; p <= 12; ++p) {
      std::string file = (root() / "a/b" / ("page_" + std::to_string(p) + ".pdf")).string();
      EXPECT_EQ((*r)["files"][p - 1], file);
      EXPECT_EQ(testing::page_texts(file), numbered({p}));
      EXPECT_EQ(testing::page_objects_in_file(file), 1);
    }

    // A page file that cannot be put in place ends the burst with its
    // failure; the pages before it are written and no temporary is left.
    fs::remove_all(root() / "a");
    // A finished page file cannot be renamed over a folder, so page 5 fails at the step that puts
    // it in place, after its content was written.
    fs::create_directories(root() / "a/b/page_5.pdf/inside");
    r = pdf_split(ctx, {{"path", "twelve.pdf"}, {"mode", "burst"}, {"out_dir", "a/b"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("execution error: save " + (root() / "a/b/page_5.pdf").string() + ": "))
        << r.error().text();
    // Pages 1 to 4 must be complete although the call failed. Nothing is asserted about the files
    // of pages 6 to 12, as with threads some may already be under way.
    for (int p = 1; p <= 4; ++p) EXPECT_EQ(pages_of("a/b/page_" + std::to_string(p) + ".pdf"), numbered({p}));
    EXPECT_TRUE(fs::exists(root() / "a/b/page_5.pdf/inside"));
    EXPECT_TRUE(no_part_files());
  }
}

// The file as qpdf writes it again without its bookmarks.
std::string without_outline(const fs::path& file) {
  QPDF q;
  q.processFile(file.c_str());
  // QPDFWriter follows references from the trailer, so objects reached only through the outline
  // drop out of the written bytes too.
  q.getRoot().removeKey("/Outlines");
  QPDFWriter w(q);
  w.setOutputMemory();
  // Without this the writer makes a new /ID for each write, and two files with the same content
  // would differ.
  w.setStaticID(true);
  w.write();
  auto buffer = w.getBufferSharedPointer();
  // Copied with its length, as the bytes of a PDF may include zeros.
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// The bookmarks of a file, one line each: indented by depth, the title and
// the page it leads to ("-" for none).
std::string outline_of(const fs::path& file) {
  QPDF q;
  q.processFile(file.c_str());
  // A destination refers to its page by object, so pages are looked up by object number and
  // generation, with 1 for the first page of this file.
  std::map<QPDFObjGen, int> page_no;
  int n = 0;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) page_no[page.getObjectHandle().getObjGen()] = ++n;
  QPDFOutlineDocumentHelper outlines(q);
  std::string out;
  // A std::function, because the lambda calls itself for the children.
  std::function<void(std::vector<QPDFOutlineObjectHelper>, int)> walk = [&](auto items, int depth) {
    for (auto& item : items) {
      auto dest = item.getDestPage();
      // A bookmark without a page, or with one that is not in this file's page tree, ends up at
      // end() and is printed as "-".
      auto at = dest.isIndirect() ? page_no.find(dest.getObjGen()) : page_no.end();
      // The last number is the item's /Count: how many items show below it when it is open,
      // negative when it is closed, 0 without children. "  Chapter 2 1 -2" is a closed item at
      // depth 1 that leads to page 1 and has two children.
      out += std::string(2 * depth, ' ') + item.getTitle() + " " +
             (at == page_no.end() ? std::string("-") : std::to_string(at->second)) + " " +
             std::to_string(item.getCount()) + "\n";
      // Children come straight after their parent, so the lines read in the order a viewer lists
      // them.
      walk(item.getKids(), depth + 1);
    }
  };
  walk(outlines.getTopLevelOutlines(), 0);
  return out;
}

// n numbered pages under a bookmark "Part" (page 1), with a bookmark
// "Chapter p" per page holding "p.a" and "p.b", the second closed.
void write_outlined_pdf(const fs::path& path, int n) {
  // Needs n of at least 1: link() takes the first and last child, and an empty list has neither.
  const fs::path plain = path.string() + ".plain";
  testing::write_numbered_pdf(plain, n);
  QPDF q;
  q.processFile(plain.c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  // The items are indirect objects because parents, children and siblings refer to one another in
  // circles, which direct objects cannot do.
  auto item = [&](const std::string& title, int page, QPDFObjectHandle parent) {
    auto h = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    h.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
    h.replaceKey("/Dest", QPDFObjectHandle::newArray({pages[page - 1].getObjectHandle(), QPDFObjectHandle::newName("/Fit")}));
    h.replaceKey("/Parent", parent);
    return h;
  };
  // Joins the children into the doubly linked list the PDF format asks for and hangs it under the
  // parent. A handle shares its object, so changing the copy passed in changes the item itself. A
  // single child is both /First and /Last and gets no /Next or /Prev.
  auto link = [](QPDFObjectHandle parent, std::vector<QPDFObjectHandle> kids, int count) {
    parent.replaceKey("/First", kids.front());
    parent.replaceKey("/Last", kids.back());
    for (std::size_t i = 0; i + 1 < kids.size(); ++i) {
      kids[i].replaceKey("/Next", kids[i + 1]);
      kids[i + 1].replaceKey("/Prev", kids[i]);
    }
    parent.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
  };
  auto root = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
  auto part = item("Part", 1, root);
  std::vector<QPDFObjectHandle> chapters;
  for (int p = 1; p <= n; ++p) {
    auto chapter = item("Chapter " + std::to_string(p), p, part);
    // Odd chapters get a count of 2 and are open; even ones get -2 and are closed. Page 7 and page
    // 2 in the test below stand for the two kinds.
    link(chapter, {item(std::to_string(p) + ".a", p, chapter), item(std::to_string(p) + ".b", p, chapter)},
         p % 2 ? 2 : -2);
    chapters.push_back(chapter);
  }
  link(part, chapters, n);
  link(root, {part}, 1 + n);
  q.getRoot().replaceKey("/Outlines", root);
  QPDFWriter w(q, path.c_str());
  w.write();
  // Not earlier: qpdf reads objects from the source file as it needs them, up to the end of the
  // write.
  fs::remove(plain);
}

// Compares each burst file with a slower reference: the whole document loaded, the other two pages
// removed, and the rest saved.
TEST_F(PageOps, BurstGivesTheFilesThatRemovingTheOtherPagesGives) {
  // A nested tree with inherited attributes and an outline item at page 2,
  // a link on page 1 to page 3, stored plain and in object streams.
  testing::nest_pages_with_inherited_attributes(root() / "three.pdf", root() / "nested.pdf");
  {
    QPDF q;
    q.processFile((root() / "nested.pdf").c_str());
    auto pages = QPDFPageDocumentHelper(q).getAllPages();
    // Built in two steps, since the parsed text cannot name the page object that the link leads
    // to.
    auto link = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] >>"));
    // pages[2] is page 3. In the file of page 1 the link's target is gone, and the burst must deal
    // with that as remove_pages does.
    link.replaceKey("/Dest", QPDFObjectHandle::newArray({pages[2].getObjectHandle(), QPDFObjectHandle::newName("/Fit")}));
    pages[0].getObjectHandle().replaceKey("/Annots", QPDFObjectHandle::newArray({link}));
    // The writers keep the names they are given.
    const std::string linked = root() / "linked.pdf", in_streams = root() / "streams.pdf";
    QPDFWriter w(q, linked.c_str());
    w.write();
    QPDFWriter streams(q, in_streams.c_str());
    // Puts objects into compressed object streams, so the burst has to find the pages there as
    // well.
    streams.setObjectStreamMode(qpdf_o_generate);
    streams.write();
  }
  for (const char* name : {"linked.pdf", "streams.pdf"}) {
    SCOPED_TRACE(name);
    // Both rounds write to the same folder, so the second replaces the files of the first.
    auto r = pdf_split(ctx, {{"path", name}, {"mode", "burst"}, {"out_dir", "burst"}});
    ASSERT_TRUE(r) << r.error().text();
    for (std::uint32_t p = 1; p <= 3; ++p) {
      // Loaded anew for each page, because remove_pages changes the document it is given.
      auto copy = load_pdf_document(root(), root() / name);
      ASSERT_TRUE(copy);
      // The two pages other than p, in rising order: for p = 2 these are 1 and 3.
      PageList others;
      for (std::uint32_t q = 1; q <= 3; ++q)
        if (q != p) others.push_back(q);
      ASSERT_TRUE(remove_pages(*copy, others));
      // Written as page files are: their objects plainly, outside object streams.
      fs::path expected = root() / "expected.pdf";
      ASSERT_TRUE(save_pdf_document(*copy->qpdf, root(), expected,
                                    [](QPDFWriter& w) { w.setObjectStreamMode(qpdf_o_disable); }));
      const fs::path page = root() / "burst" / ("page_" + std::to_string(p) + ".pdf");
      // Bookmarks are taken out of both sides because they are checked on their own below; the
      // rest must agree byte for byte.
      EXPECT_EQ(without_outline(page), without_outline(expected)) << p;
      // The bookmark that leads to page 2 is in its file alone.
      EXPECT_EQ(outline_of(page), p == 2 ? "Two 1 0\n" : "") << p;
    }
  }
}

// Each page's file keeps the bookmarks that lead to it and those above
// them, so what a burst writes grows with the pages plus the bookmarks:
// per page it is the same for 10 pages and for 100.
TEST_F(PageOps, BurstKeepsThePagesOwnBookmarksSoItsCostPerPageStaysFlat) {
  // Average bytes per page file, by the number of pages in the source.
  std::map<int, double> per_page;
  for (int n : {10, 100}) {
    const std::string name = "outlined" + std::to_string(n) + ".pdf", dir = "burst" + std::to_string(n);
    // Gives 1 + 3n bookmarks: 31 for 10 pages and 301 for 100.
    write_outlined_pdf(root() / name, n);
    auto r = pdf_split(ctx, {{"path", name}, {"mode", "burst"}, {"out_dir", dir}});
    ASSERT_TRUE(r) << r.error().text();
    std::uintmax_t bytes = 0;
    for (int p = 1; p <= n; ++p) bytes += fs::file_size(root() / dir / ("page_" + std::to_string(p) + ".pdf"));
    per_page[n] = static_cast<double>(bytes) / n;
    // Page 7 exists in both documents and must give the same text and bookmarks in each.
    EXPECT_EQ(pages_of(dir + "/page_7.pdf"), numbered({7}));
    // Chapter 7's bookmarks under Part, whose own page is not in the file;
    // a closed item stays closed.
    EXPECT_EQ(outline_of(root() / dir / "page_7.pdf"), "Part - 3\n  Chapter 7 1 2\n    7.a 1 0\n    7.b 1 0\n");
    // The count of Part is worked out anew for each file. It is 1 here and 3 for page 7, because
    // the closed Chapter 2 hides its two children while the open Chapter 7 shows them.
    EXPECT_EQ(outline_of(root() / dir / "page_2.pdf"), "Part - 1\n  Chapter 2 1 -2\n    2.a 1 0\n    2.b 1 0\n");
    // Part itself leads to page 1, so in this file it has a page and no "-".
    EXPECT_EQ(outline_of(root() / dir / "page_1.pdf"),
              "Part 1 3\n  Chapter 1 1 2\n    1.a 1 0\n    1.b 1 0\n");
  }
  // A tenth is allowed for small differences such as longer numbers. If each file carried the
  // whole outline, the 301 bookmarks would push the average far beyond that.
  EXPECT_LT(per_page[100], per_page[10] * 1.1) << per_page[10] << " bytes a page for 10 pages, " << per_page[100]
                                                << " for 100";
}

// Taking most pages out of a long document costs one pass over its pages,
// not a renumbering of the later pages for each one removed: 20,000 pages
// cut to two take a moment (a removal each took minutes).
TEST_F(PageOps, RemovingMostPagesOfALongDocumentIsOnePassOverItsPages) {
  constexpr int kPages = 20000;
  testing::write_bulky_pdf(root() / "long.pdf", kPages, 1);
  // Pages 2 to 19,999. The split names the two pages to keep and the delete names the 19,998 to
  // drop, so both must end with the same two pages.
  std::vector<int> middle;
  for (int p = 2; p < kPages; ++p) middle.push_back(p);
  std::string out = testing::run_bounded(
      [&] {
        auto split = pdf_split(ctx, {{"path", "long.pdf"}, {"ranges", "1," + std::to_string(kPages)}, {"out_path", "s.pdf"}});
        auto deleted = pdf_delete_pages(ctx, {{"path", "long.pdf"}, {"pages", middle}, {"out_path", "d.pdf"}});
        // Each half is a page count or an error text, so when a tool fails, its message shows in
        // the comparison below.
        return (split ? split->at("pages").dump() : split.error().text()) + " " +
               (deleted ? deleted->at("pages").dump() : deleted.error().text());
      },
      1ull << 30, 30);
  EXPECT_EQ(out, "2 2");
  EXPECT_EQ(pages_of("s.pdf"), (Texts{"Page 1", "Page 20000"}));
  EXPECT_EQ(pages_of("d.pdf"), (Texts{"Page 1", "Page 20000"}));
}

// Arguments are checked in a fixed order: path, then ranges, then the target, then the pages
// themselves. "Burst" with a capital is not burst mode, so that row is asked for ranges.
TEST_F(PageOps, SplitFailures) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // For "4-99" the message names page 6, the first one past the end, as 4 and 5 exist. A lone
  // comma names no page at all and counts as empty.
  const std::vector<Case> cases = {
      {{{"ranges", "1"}}, "invalid args: path required"},
      {{{"path", "five.pdf"}, {"out_dir", "d"}}, "invalid args: ranges required"},
      {{{"path", "five.pdf"}, {"mode", "Burst"}, {"out_dir", "d"}}, "invalid args: ranges required"},
      {{{"path", "five.pdf"}, {"ranges", "1"}}, "invalid args: out_path required"},
      {{{"path", "five.pdf"}, {"mode", "burst"}, {"out_path", "x.pdf"}}, "invalid args: out_dir required"},
      {{{"path", "five.pdf"}, {"ranges", "4-99"}, {"out_path", "x.pdf"}}, "invalid args: 页码 6 越界（共 5 页）"},
      {{{"path", "five.pdf"}, {"ranges", ","}, {"out_path", "x.pdf"}}, "invalid args: ranges 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = pdf_split(ctx, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().text(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(root() / "x.pdf"));
}

// Page 2 is named twice and removed once, so 3 - 1 = 2 pages stay. It must also be gone as an
// object, not just from the page tree.
TEST_F(PageOps, DeletePages) {
  auto r = pdf_delete_pages(ctx, {{"path", "three.pdf"}, {"pages", {2, 2}}, {"out_path", "d.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (nlohmann::json{{"path", (root() / "d.pdf").string()}, {"pages", 2}}));
  EXPECT_EQ(pages_of("d.pdf"), numbered({1, 3}));
  EXPECT_EQ(testing::page_objects_in_file(root() / "d.pdf"), 2);

  // The list need not be sorted, and the target may be the source.
  auto in_place = pdf_delete_pages(ctx, {{"path", "five.pdf"}, {"pages", {5, 1}}, {"out_path", "five.pdf"}});
  ASSERT_TRUE(in_place);
  EXPECT_EQ(pages_of("five.pdf"), numbered({2, 3, 4}));
  EXPECT_TRUE(no_part_files());
}

TEST_F(PageOps, DeletePagesFailures) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // Duplicates are dropped before the test for "all pages": {1, 2, 3, 3} has four entries for
  // three pages and must still be refused. In the last row page 4 is reported although ../o.pdf
  // lies outside the folder, so the pages are checked before the target path. A text such as "1,2"
  // is not taken as a list.
  const std::vector<Case> cases = {
      {{{"path", "three.pdf"}, {"pages", "1,2"}}, "invalid args: out_path required"},
      {{{"path", "three.pdf"}, {"pages", "1,2"}, {"out_path", "o.pdf"}}, "invalid args: pages required"},
      {{{"path", "three.pdf"}, {"pages", nlohmann::json::array()}, {"out_path", "o.pdf"}},
       "invalid args: pages 不能为空"},
      {{{"path", "three.pdf"}, {"pages", {3, 1, 2}}, {"out_path", "o.pdf"}}, "invalid args: 不能删除所有页"},
      {{{"path", "three.pdf"}, {"pages", {1, 2, 3, 3}}, {"out_path", "o.pdf"}}, "invalid args: 不能删除所有页"},
      {{{"path", "three.pdf"}, {"pages", {4}}, {"out_path", "../o.pdf"}}, "invalid args: 页码 4 越界（共 3 页）"},
  };
  for (const auto& c : cases) {
    auto r = pdf_delete_pages(ctx, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().text(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(root() / "o.pdf"));
  // The refused calls must not have touched the source either.
  EXPECT_EQ(pages_of("three.pdf"), numbered({1, 2, 3}));
}

TEST_F(PageOps, RotateAbsoluteAndRelative) {
  // Page 1 carries /Rotate 270 of its own; pages 2 and 3 inherit 90.
  testing::nest_pages_with_inherited_attributes(root() / "three.pdf", root() / "nested.pdf");
  // Gives the pages different starting angles, 270, 90 and 90, so that absolute and relative turns
  // lead to different results in the table.
  auto first = pdf_rotate(ctx, {{"path", "nested.pdf"}, {"rotation", 270}, {"pages", {1}}, {"out_path", "base.pdf"}});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(testing::page_rotations(root() / "base.pdf"), (std::vector<long long>{270, 90, 90}));

  struct Case {
    std::int64_t rotation;
    // null leaves the argument out of the call.
    nlohmann::json mode;
    nlohmann::json pages;  // null: none given
    std::vector<long long> expected;
  };
  // Relative turns add and wrap at 360: 270 + 90 gives 0 and 90 - 90 gives 0. Absolute values are
  // brought into the same range: -90 becomes 270 and 450 becomes 90. Without a mode, or with
  // "Relative" in another case, the angle is absolute: page 1 ends at 90, where a relative turn
  // would give 0.
  const std::vector<Case> cases = {
      {90, "absolute", {1}, {90, 90, 90}},
      {90, "relative", {1}, {0, 90, 90}},
      {90, "relative", {2, 3}, {270, 180, 180}},  // from the inherited 90
      {-90, "absolute", nullptr, {270, 270, 270}},
      {-90, "relative", {3}, {270, 90, 0}},
      {450, nullptr, {1, 1}, {90, 90, 90}},
      {0, "absolute", nullptr, {0, 0, 0}},
      {90, "Relative", {1}, {90, 90, 90}},
      {-360, "relative", "1-2", {270, 90, 90}},  // a text is no page list: every page
  };
  for (const auto& c : cases) {
    // Each case starts from base.pdf and writes r.pdf, so no case builds on the one before it.
    nlohmann::json args = {{"path", "base.pdf"}, {"rotation", c.rotation}, {"out_path", "r.pdf"}};
    if (!c.mode.is_null()) args["mode"] = c.mode;
    if (!c.pages.is_null()) args["pages"] = c.pages;
    auto r = pdf_rotate(ctx, args);
    ASSERT_TRUE(r) << args.dump() << ": " << r.error().text();
    EXPECT_EQ(testing::page_rotations(root() / "r.pdf"), c.expected) << args.dump();
    // The tool reports distinct pages, so {1, 1} counts as 1; when the argument is not an array,
    // all 3 pages are turned.
    std::size_t count = c.pages.is_array() ? std::set<int>(c.pages.begin(), c.pages.end()).size() : 3;
    EXPECT_EQ((*r)["rotated"], count) << args.dump();
  }
  // 270 + 90 wraps to 0 and 90 + 90 is 180, this time written over the source.
  auto in_place = pdf_rotate(ctx, {{"path", "base.pdf"}, {"rotation", 90}, {"mode", "relative"}, {"out_path", "base.pdf"}});
  ASSERT_TRUE(in_place);
  EXPECT_EQ(testing::page_rotations(root() / "base.pdf"), (std::vector<long long>{0, 180, 180}));
  EXPECT_EQ(pages_of("base.pdf"), numbered({1, 2, 3}));
}

TEST_F(PageOps, RotateCountsOnlyIntegerRotations) {
  QPDF q;
  q.processFile((root() / "three.pdf").c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  // A real number is no integer to the tool even when it is whole, so this page starts from 0 and
  // ends at 90.
  pages[0].getObjectHandle().replaceKey("/Rotate", QPDFObjectHandle::newReal("90.0"));
  // An angle already in the file need not be a multiple of 90; it is added as it is, 45 + 90 =
  // 135.
  pages[1].getObjectHandle().replaceKey("/Rotate", QPDFObjectHandle::newInteger(45));
  const std::string odd = (root() / "odd.pdf").string();  // the writer keeps the pointer
  QPDFWriter w(q, odd.c_str());
  w.write();
  auto r = pdf_rotate(ctx, {{"path", "odd.pdf"}, {"rotation", 90}, {"mode", "relative"}, {"out_path", "r.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testing::page_rotations(root() / "r.pdf"), (std::vector<long long>{90, 135, 90}));
}

TEST_F(PageOps, RotateFailures) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // The rotation must be a JSON integer that fits a signed 64-bit number; 90.0, "90" and 2^64 - 1
  // are treated as if it were missing. In the row with both a bad angle and page 6, the page is
  // reported first.
  const std::vector<Case> cases = {
      {{{"path", "five.pdf"}, {"rotation", 90}}, "invalid args: out_path required"},
      {{{"path", "five.pdf"}, {"rotation", 90.0}, {"out_path", "o.pdf"}}, "invalid args: rotation required"},
      {{{"path", "five.pdf"}, {"rotation", "90"}, {"out_path", "o.pdf"}}, "invalid args: rotation required"},
      {{{"path", "five.pdf"}, {"rotation", 18446744073709551615ull}, {"out_path", "o.pdf"}},
       "invalid args: rotation required"},
      {{{"path", "five.pdf"}, {"rotation", 45}, {"out_path", "o.pdf"}}, "invalid args: 旋转角度必须为 90 的倍数"},
      {{{"path", "five.pdf"}, {"rotation", 45}, {"pages", {6}}, {"out_path", "o.pdf"}},
       "invalid args: 页码 6 越界（共 5 页）"},
      {{{"path", "five.pdf"}, {"rotation", 90}, {"pages", nlohmann::json::array()}, {"out_path", "o.pdf"}},
       "invalid args: pages 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = pdf_rotate(ctx, c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().text(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(root() / "o.pdf"));
}

TEST_F(PageOps, AFailedWriteLeavesTheTargetAsItWas) {
  // The target is a folder: the finished temporary file cannot replace it,
  // and neither the folder nor a stray temporary file is left changed.
  fs::create_directory(root() / "taken.pdf");
  // Shows afterwards that the folder was neither replaced nor emptied.
  std::ofstream(root() / "taken.pdf" / "keep.txt") << "keep";
  auto r = pdf_delete_pages(ctx, {{"path", "three.pdf"}, {"pages", {1}}, {"out_path", "taken.pdf"}});
  ASSERT_FALSE(r);
  // The message names the target the caller asked for, not the temporary file.
  EXPECT_TRUE(r.error().text().starts_with("execution error: save " + (root() / "taken.pdf").string() + ": "))
      << r.error().text();
  EXPECT_TRUE(fs::exists(root() / "taken.pdf" / "keep.txt"));
  EXPECT_TRUE(no_part_files());
}

// verify_written_pdf returns a check that is then called with the path of the temporary file. Its
// messages name the final target, out.pdf, which this test never creates.
TEST_F(PageOps, AWrittenFileIsCheckedBeforeItReplacesTheTarget) {
  const fs::path out = root() / "out.pdf";
  struct Case {
    std::string written;  // copied to the temporary file
    // Without a value, the number of pages is not compared.
    std::optional<std::uint32_t> pages;
    std::string error;  // empty: accepted
  } cases[] = {
      {"three.pdf", 3, ""},
      {"three.pdf", std::nullopt, ""},
      {"three.pdf", 1, "the written file has 3 pages, expected 1"},
      {"broken.pdf", 3, "verify " + out.string() + ": "},
      // Readers would have to rebuild its cross-reference table.
      {"shifted.pdf", 3, "verify " + out.string() + ": "},
  };
  // Has a header and one object but no cross-reference table or trailer.
  std::ofstream(root() / "broken.pdf") << "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  {
    std::ifstream in(root() / "three.pdf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Forty line breaks after the header line move what follows by 40 bytes, while the offsets
    // stored in the file stay as they were and now point 40 bytes too early. The objects
    // themselves are intact, so a reader that repairs files could still open this one.
    bytes.insert(bytes.find('\n') + 1, std::string(40, '\n'));
    std::ofstream(root() / "shifted.pdf", std::ios::binary) << bytes;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    fs::copy_file(root() / c.written, root() / "tmp.pdf", fs::copy_options::overwrite_existing);
    std::uint32_t count = 0;
    // The check also reports through count how many pages it found, with or without an expected
    // number.
    auto checked = verify_written_pdf(out, c.pages, &count)(root() / "tmp.pdf");
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_EQ(count, 3u);
    } else {
      ASSERT_FALSE(checked);
      // The table holds only the telling part of the message; the prefix with the target's path is
      // the same for all refusals and is checked next.
      EXPECT_NE(checked.error().text().find(c.error), std::string::npos) << checked.error().text();
      EXPECT_TRUE(checked.error().text().starts_with("execution error: verify " + out.string() + ": "))
          << checked.error().text();
    }
  }
}

TEST_F(PageOps, EncryptedInputIsRefusedCleanly) {
  // The user password is "secret", the owner password "owner" and the key has 256 bits. The merge
  // below passes no password, so the file cannot be opened.
  ASSERT_EQ(std::system(("qpdf --encrypt secret owner 256 -- " + (root() / "three.pdf").string() + " " +
                         (root() / "locked.pdf").string())
                            .c_str()),
            0);
  auto r = pdf_merge(ctx, {{"inputs", {"locked.pdf"}}, {"out_path", "m.pdf"}});
  ASSERT_FALSE(r);
  // The refusal comes back as an ordinary load error with the file's full path, and the last check
  // makes sure no output was started.
  EXPECT_EQ(r.error().text(), "execution error: load " + (root() / "locked.pdf").string() + ": locked.pdf: invalid password");
  EXPECT_FALSE(fs::exists(root() / "m.pdf"));
}

}  // namespace
}  // namespace pennorak::tools::pdf_ops
