// Sheet parts large enough to be read as they inflate: what they give is
// what reading them whole gives, and they are never held whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "data_fixture.h"
#include "support/bounded_child.h"
#include "tools/data/xlsx_reader.h"

using namespace pennorak::testing;
using namespace pennorak::tools;
using namespace pennorak::tools::data;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

class SheetStreamTest : public ProjectTest {
 protected:
  // Rows of an inline text of `pad` bytes (with characters of two and three
  // bytes), a shared string and a number, `rows` of them; edit(n) may give
  // a row its own markup.
  static std::string rows(int count, std::size_t pad, const std::function<std::string(int)>& edit = {}) {
    std::string text(pad, 'p');
    text.replace(pad / 3, 5, "\xC3\xA9\xE6\xBC\xA2");
    std::string out;
    for (int n = 1; n <= count; ++n) {
      std::string row = edit ? edit(n) : std::string();
      if (row.empty())
        row = fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"inlineStr\"><is><t>{1}</t></is></c><c r=\"B{0}\" t=\"s\">"
                          "<v>{2}</v></c><c r=\"C{0}\"><v>{0}.5</v></c></row>",
                          n, text, n % 2);
      out += row;
    }
    return out;
  }

  void write_book(const std::string& sheet_data) {
    write_package(root_ / "big.xlsx", workbook_parts({{"Data", "<sheetData>" + sheet_data + "</sheetData>"}},
                                                     "<si><t>a</t></si><si><t>b</t></si>"));
  }

  // Each cell a reading hands on, then its error; a digest, not the cells.
  struct Digest {
    std::size_t cells = 0, hash = 0;
    std::string last, error;
    CellVisitor visitor() {
      return [this](std::uint32_t row, std::uint32_t col, CellValue&& v) -> std::expected<void, std::string> {
        last = fmt::format("({},{}) {} {} [{}]", row, col, static_cast<int>(v.kind), v.number, v.text);
        hash = hash * 1000003 ^ std::hash<std::string>()(last);
        ++cells;
        return {};
      };
    }
    std::string text() const { return fmt::format("{} cells, {:x}, last {}, {}", cells, hash, last, error); }
  };

  // The reading of the sheet as it inflates, and of its text read whole.
  std::pair<std::string, std::string> both() {
    auto wb = XlsxWorkbook::open(root_ / "big.xlsx");
    if (!wb) return {wb.error(), wb.error()};
    Digest streamed, whole;
    std::vector<CellRange> merges;
    if (auto done = wb->visit_sheet_at(0, streamed.visitor(), &merges); !done) streamed.error = done.error();
    auto again = XlsxWorkbook::open(root_ / "big.xlsx");
    auto text = read_zip_part(again->zip(), again->sheet_parts()[0]);
    if (!text) whole.error = text.error();
    else if (auto done = visit_sheet_text(*text, {"a", "b"}, whole.visitor(), &merges); !done) whole.error = done.error();
    return {streamed.text(), whole.text()};
  }
};

TEST_F(SheetStreamTest, ALargeSheetReadsAsItsWholeText) {
  const std::vector<std::function<std::string(int)>> edits = {
        nullptr,
      // Rows the tokenizer reads all through the part, then faults half
      // way: an XML error, whose offset is the part's, and a bad value.
      [](int n) {
        if (n == 13000) return std::string("<row r=\"13000\"><c r=\"A13000\"><v>1</c></row>");
        return n % 100 == 0 ? fmt::format("<row r=\"{0}\"><!-- c --><c r=\"A{0}\"><v><![CDATA[{0}]]></v></c></row>", n)
                            : std::string();
      },
      [](int n) {
        if (n == 13000) return std::string("<row r=\"13000\"><c r=\"A13000\"><v>x</v></c></row>");
        return n % 100 == 0 ? fmt::format("<row r=\"{0}\"><!-- c --><c r=\"A{0}\"><v>{0}</v></c></row>", n) : std::string();
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string data = rows(20000, 900, edits[i]);
    ASSERT_GT(data.size(), 17 * kMiB);  // past the size read whole
    write_book(data);
    auto [streamed, whole] = both();
    EXPECT_EQ(streamed, whole) << i;
    EXPECT_EQ(whole.ends_with(", "), i == 0) << whole;
  }
  // A UTF-16 part is read whole, after a look at its first bytes.
  auto parts = workbook_parts({{"Data", "<sheetData>" + rows(10000, 900) + "</sheetData>"}},
                              "<si><t>a</t></si><si><t>b</t></si>");
  std::string& sheet = parts["xl/worksheets/sheet1.xml"];
  std::string utf16 = "\xFF\xFE";
  for (std::size_t k = 0; k < sheet.size();) {
    const auto b = static_cast<unsigned char>(sheet[k]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    std::uint32_t unit = n == 1 ? b : n == 2 ? b & 0x1F : b & 0x0F;
    for (std::size_t m = 1; m < n; ++m) unit = unit << 6 | (static_cast<unsigned char>(sheet[k + m]) & 0x3F);
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>(unit >> 8);
    k += n;
  }
  ASSERT_GT(utf16.size(), 17 * kMiB);
  sheet = utf16;
  write_package(root_ / "big.xlsx", parts);
  auto [streamed, whole] = both();
  EXPECT_EQ(streamed, whole);
  EXPECT_TRUE(whole.starts_with("30000 cells")) << whole;
}

TEST_F(SheetStreamTest, AReadAsItInflatesCountsAgainstTheBoundsTheWorkbookWasOpenedWith) {
  write_book(rows(20000, 900));
  std::uint64_t sheet = 0;
  {
    auto wb = XlsxWorkbook::open(root_ / "big.xlsx");
    ASSERT_TRUE(wb) << wb.error();
    sheet = wb->zip().info(*find_part(wb->zip(), wb->sheet_parts()[0]))->size;
  }
  // Below the sheet: refused, as reading it whole would be.
  ooxml::PackageLimits limits;
  limits.max_read_bytes = 16 * kMiB;
  auto small = XlsxWorkbook::open(root_ / "big.xlsx", limits);
  ASSERT_TRUE(small) << small.error();
  Digest refused;
  auto done = small->visit_sheet_at(0, refused.visitor());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("past 16777216 bytes"), std::string::npos) << done.error();
  // Room for one read of it: the second is refused, the first counted.
  limits.max_read_bytes = sheet + sheet / 2;
  auto once = XlsxWorkbook::open(root_ / "big.xlsx", limits);
  ASSERT_TRUE(once) << once.error();
  Digest first, second;
  ASSERT_TRUE(once->visit_sheet_at(0, first.visitor()));
  EXPECT_EQ(first.cells, 60000u);
  EXPECT_FALSE(once->visit_sheet_at(0, second.visitor()));
}

TEST_F(SheetStreamTest, ADamagedPartFailsAsWhenReadWhole) {
  write_book(rows(20000, 900));
  const std::string intact = get_file(root_ / "big.xlsx");
  // The sheet is the package's last and by far its largest entry: bytes
  // in the middle of the file are its compressed bytes. Damage here and
  // there fails in the inflating, in the size or in the check sum.
  // And a block of a kind deflate does not have, at the start of its data.
  const std::size_t name = intact.find("xl/worksheets/sheet1.xml");
  ASSERT_NE(name, std::string::npos);
  const std::size_t data = name + 24 + static_cast<unsigned char>(intact[name - 2]) +
                           256 * static_cast<unsigned char>(intact[name - 1]);
  for (const std::size_t at : {data, intact.size() / 3, intact.size() / 2, intact.size() * 2 / 3}) {
    std::string bytes = intact;
    bytes[at] = at == data ? '\xFF' : static_cast<char>(bytes[at] ^ 0x5A);
    put_file(root_ / "big.xlsx", bytes);
    // The cells read before the fault showed are handed on; the error is
    // the one reading whole gives.
    auto [streamed, whole] = both();
    const std::string error = whole.substr(whole.rfind(", ") + 2);
    EXPECT_FALSE(error.empty()) << whole;
    EXPECT_TRUE(streamed.ends_with(", " + error)) << streamed << " / " << whole;
  }
}

// The reading below, in a process of its own: a fresh heap, where memory
// freed by earlier tests cannot lend the room a bound would refuse.
TEST(SheetStreamChild, DISABLED_ReadUnderABound) {
  const char* book = std::getenv("PENNORAK_BOUNDED_BOOK");
  const char* how = std::getenv("PENNORAK_BOUNDED_HOW");
  if (!book || !how) GTEST_SKIP();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = address_space_now() + 48 * kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  std::string out;
  try {
    auto wb = XlsxWorkbook::open(book);
    if (std::string_view(how) == "whole") {
      auto text = read_zip_part(wb->zip(), wb->sheet_parts()[0]);
      out = text ? "read whole" : text.error();
    } else {
      std::size_t cells = 0;
      auto done = wb->visit_sheet_at(0, [&](std::uint32_t, std::uint32_t, CellValue&&) -> std::expected<void, std::string> {
        ++cells;
        return {};
      });
      out = done ? std::to_string(cells) + " cells" : done.error();
    }
  } catch (const std::bad_alloc&) {
    out = "out of memory";
  }
  std::cout << "result: " << out << std::endl;
}

TEST_F(SheetStreamTest, ALargeSheetIsReadWithinABoundedAddressSpace) {
  // The sanitizer build maps terabytes of shadow and pads every block.
  if (kAddressSanitizer) GTEST_SKIP() << "address space is bounded in a build without AddressSanitizer";
  {
    std::string data = rows(100000, 900);
    ASSERT_GT(data.size(), 90 * kMiB);
    write_book(data);
  }
  auto run = [&](const std::string& how) {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {exe, "--gtest_filter=SheetStreamChild.DISABLED_ReadUnderABound",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env = {"PENNORAK_BOUNDED_BOOK=" + (root_ / "big.xlsx").string(),
                                    "PENNORAK_BOUNDED_HOW=" + how};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::size_t at = text.find("result: ");
    if (at == std::string::npos) return "child died: " + std::to_string(status);
    return text.substr(at + 8, text.find('\n', at) - at - 8);
  };
  // Reading the part whole does not fit; reading it as it inflates does.
  EXPECT_NE(run("whole"), "read whole");
  EXPECT_EQ(run("streamed"), "300000 cells");
}

}  // namespace
