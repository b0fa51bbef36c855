#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sandbox.h"
#include "print_view/pdf_probe.h"
#include "print_view/print_project.h"
#include "shell/invoke_carrier.h"
#include "shell/print_style.h"
#include "shell/print_view.h"
#include "support/helper_guards.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "tools/export/html_export/print.h"
#include "util/group_memory.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using pennorak::testing::pdfinfo_line;

TEST(PrintStyle, PaperAndMarginAsTheLastPageRule) {
  struct Case {
    bool letter, landscape;
    double margin;
    std::string rule;
  };
  std::vector<Case> cases = {{false, false, 15, "@page { size: A4; margin: 15mm; }"},
                             {false, true, 0, "@page { size: A4 landscape; margin: 0mm; }"},
                             {true, false, 12.5, "@page { size: letter; margin: 12.5mm; }"},
                             {true, true, 100, "@page { size: letter landscape; margin: 100mm; }"},
                             {false, false, 0.1, "@page { size: A4; margin: 0.1mm; }"}};
  for (const auto& c : cases)
    EXPECT_EQ(shell::print_page_style(c.letter, c.landscape, c.margin),
              c.rule + "\n@media print { body { -webkit-print-color-adjust: exact; print-color-adjust: exact; }"
                       " :where(tr) { break-inside: avoid; } }");
}

// The real print (headless Chromium), through the same handle `pennorak tool` uses.
class PrintView : public pennorak::testing::PrintProject {
 protected:
  void SetUp() override {
    PrintProject::SetUp();
    put("report/img/dot.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='80' height='80'><circle cx='40' cy='40' r='30' "
        "fill='red'/></svg>");
    std::string rows;
    for (int i = 0; i < 60; ++i) rows += "<tr><td>第 " + std::to_string(i) + " 行</td><td>数值 " + std::to_string(i * 7) + "</td></tr>";
    put("report/index.html",
        "<!doctype html><html><head><meta charset='utf-8'><style>td{border:1px solid #444;background:#fde}"
        "</style></head><body><h1>季度报告</h1><p>这是一段中文正文，用来检查字体。</p><img src='img/dot.svg'>"
        "<table>" + rows + "</table></body></html>");
  }
};

TEST_F(PrintView, ChineseTableAndImageOnBothPapersInBothOrientations) {
  struct Case {
    std::string size;
    bool landscape;
    std::string page;
  };
  std::vector<Case> cases = {{"A4", false, "595 x 842 pts (A4)"},
                             {"A4", true, "842 x 595 pts (A4)"},
                             {"Letter", false, "612 x 792 pts (letter)"},
                             {"Letter", true, "792 x 612 pts (letter)"}};
  for (const auto& c : cases) {
    std::string out = "out/" + c.size + (c.landscape ? "-wide" : "") + ".pdf";
    auto done = print({{"path", "report"}, {"out_path", out}, {"page_size", c.size}, {"landscape", c.landscape}});
    ASSERT_TRUE(done) << done.error().text();
    fs::path pdf = root / out;
    EXPECT_PRED2(pennorak::testing::same_paper, pdfinfo_line(pdf, "Page size"), c.page) << out;
    std::string pages = pdfinfo_line(pdf, "Pages");
    EXPECT_EQ((*done)["pages"].get<int>(), std::stoi(pages));
    EXPECT_GE(std::stoi(pages), 2) << "60 rows do not fit one page";
    std::string text = pennorak::testing::pdf_text(pdf);
    EXPECT_NE(text.find("季度报告"), std::string::npos);
    EXPECT_NE(text.find(" 413"), std::string::npos) << "the last row";
  }
}

// pdffonts' table: one row per font, the columns as its dashes mark them.
std::vector<std::vector<std::string>> font_rows(const fs::path& pdf) {
  std::istringstream in(pennorak::testing::run_command("pdffonts " + pennorak::testing::quoted(pdf)));
  std::string line, dashes;
  std::getline(in, line);
  std::getline(in, dashes);
  std::vector<std::pair<std::size_t, std::size_t>> cols;
  for (std::size_t at = 0; (at = dashes.find('-', at)) != std::string::npos;) {
    std::size_t end = dashes.find(' ', at);
    if (end == std::string::npos) end = dashes.size();
    cols.emplace_back(at, end - at);
    at = end;
  }
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    for (auto [at, len] : cols) {
      std::string cell = at < line.size() ? line.substr(at, len) : "";
      cell.erase(cell.find_last_not_of(' ') + 1);
      row.push_back(cell.substr(std::min(cell.size(), cell.find_first_not_of(' '))));
    }
    rows.push_back(row);
  }
  return rows;
}

// Fonts with TrueType outlines go in as fonts, not as drawn glyphs. The CJK
// fonts installed (Noto CJK) have CFF outlines, which Chromium's PDF writer
// embeds as Type 3 glyphs, but with their true characters: Chinese text
// copies and searches as written, not as radical look-alikes.
TEST_F(PrintView, FontsAreEmbeddedAndChineseTextCopiesOutRight) {
  put("latin.html",
      "<!doctype html><meta charset='utf-8'><h1>Quarterly Report</h1><p>Plain Latin text.</p>"
      "<p style='font-family:serif'>Serif text.</p><pre>monospace text</pre>");
  put("chinese.html",
      "<!doctype html><meta charset='utf-8'><h1>长报告测试</h1><p>这是长报告测试，用于检查文字。Plain Latin text.</p>"
      "<p style='font-family:serif'>衬线字体：长报告测试，用。</p><pre>monospace 用</pre>");
  for (const char* page : {"latin", "chinese"}) {
    std::string out = std::string(page) + ".pdf";
    auto r = print({{"path", std::string(page) + ".html"}, {"out_path", out}});
    ASSERT_TRUE(r) << r.error().text();
    auto rows = font_rows(root / out);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
      ASSERT_GE(row.size(), 4u);
      if (std::string(page) == "latin") {
        EXPECT_NE(row[1], "Type 3") << row[0];
      }
      EXPECT_EQ(row[3], "yes") << row[0] << " is embedded";
    }
  }
  std::string text = pennorak::testing::pdf_text(root / "chinese.pdf");
  for (const char* seen : {"长报告测试", "用于检查文字", "衬线字体", "Plain Latin text.", "monospace"})
    EXPECT_NE(text.find(seen), std::string::npos) << seen << " in " << text;
  // The radicals that look like 长 and 用.
  for (const char* radical : {"\u2ed3", "\u2f64"}) EXPECT_EQ(text.find(radical), std::string::npos);
}

// A page of any origin: its long table breaks between rows, and a header
// row it marks as such comes again on every sheet.
TEST_F(PrintView, ATableOfAnyPageBreaksBetweenRowsAndRepeatsItsHead) {
  std::string rows;
  for (int i = 0; i < 120; ++i) {
    std::string n = std::to_string(1000 + i);
    rows += "<tr><td>FIRST-" + n + "<br>中间<br>LAST-" + n + "</td></tr>";
  }
  put("table.html", "<!doctype html><meta charset='utf-8'><table><thead><tr><th>HEAD-ROW</th></tr></thead>" + rows +
                        "</table>");
  auto r = print({{"path", "table.html"}, {"out_path", "table.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  auto pages = pennorak::testing::page_texts(root / "table.pdf");
  ASSERT_GE(pages.size(), 3u);
  for (int i = 0; i < 120; ++i) {
    std::string n = std::to_string(1000 + i);
    EXPECT_EQ(pennorak::testing::page_of(pages, "FIRST-" + n), pennorak::testing::page_of(pages, "LAST-" + n))
        << "row " << n << " split";
  }
  for (std::size_t p = 0; p < pages.size(); ++p)
    EXPECT_NE(pages[p].find("HEAD-ROW"), std::string::npos) << "page " << p + 1;
}

TEST_F(PrintView, AHeadingGoesToTheNextPageWithTheTextAfterIt) {
  // The heading falls ever nearer the foot of the page; in some of these it
  // would be left there alone but for the page's break-after: avoid.
  std::string body;
  for (int k = 0; k < 14; ++k) {
    std::string n = std::to_string(k);
    body += "<section><p>TOP-" + n + "</p><div style='height:" + std::to_string(236 + 2 * k) + "mm'></div><h2>HEAD-" +
            n + "</h2><p>AFTER-" + n + " 正文第一行。</p></section>";
  }
  put("headings.html",
      "<!doctype html><meta charset='utf-8'><style>section { break-before: page; }"
      "h2 { break-after: avoid; margin: 6mm 0 0; } p { margin: 0; }</style>" + body);
  auto r = print({{"path", "headings.html"}, {"out_path", "headings.pdf"}});
  ASSERT_TRUE(r) << r.error().text();
  auto pages = pennorak::testing::page_texts(root / "headings.pdf");
  int moved = 0;
  for (int k = 0; k < 14; ++k) {
    std::string n = std::to_string(k);
    int head = pennorak::testing::page_of(pages, "HEAD-" + n + "\n");
    ASSERT_GE(head, 0) << k;
    EXPECT_EQ(head, pennorak::testing::page_of(pages, "AFTER-" + n + "\n")) << "heading " << k << " left alone";
    if (head != pennorak::testing::page_of(pages, "TOP-" + n + "\n")) ++moved;
  }
  EXPECT_GT(moved, 0) << "no heading reached the foot of a page";
}

TEST_F(PrintView, TheMarginComesFromThePageSetup) {
  put("box.html", "<!doctype html><body style='margin:0'><div style='height:50px;background:#000'></div></body>");
  for (double margin : {0.0, 40.0}) {
    std::string out = "m" + std::to_string(static_cast<int>(margin)) + ".pdf";
    ASSERT_TRUE(print({{"path", "box.html"}, {"out_path", out}, {"margin_mm", margin}}));
    // The black bar starts at the margin: 40 mm is about 113 px at 72 dpi.
    auto g = pennorak::testing::grey_page(root / out, 1, root);
    ASSERT_GT(g.width, 0);
    int top = -1, left = -1;
    for (int y = 0; y < g.height && top < 0; ++y)
      for (int x = 0; x < g.width; ++x)
        if (g.at(x, y) < 60) {
          top = y;
          left = x;
          break;
        }
    if (margin == 0) {
      EXPECT_LE(top, 2);
      EXPECT_LE(left, 2);
    } else {
      EXPECT_NEAR(top, 113, 3);
      EXPECT_NEAR(left, 113, 3);
    }
  }
}

TEST_F(PrintView, APageIsPrintedOnceItsScriptsHaveDrawnIt) {
  // Drawn a little after the load, and a page that never stops changing:
  // both print, the first with its late text.
  put("late.html",
      "<!doctype html><body><p>early</p><script>addEventListener('load', () => setTimeout(() => {"
      "const p = document.createElement('p'); p.textContent = 'drawn late'; document.body.append(p); }, 60));"
      "</script></body>");
  put("busy.html",
      "<!doctype html><body><p id=n>busy</p><script>let i = 0; setInterval(() => { n.dataset.i = i++; }, 5);"
      "</script></body>");
  ASSERT_TRUE(print({{"path", "late.html"}, {"out_path", "late.pdf"}}));
  EXPECT_NE(pennorak::testing::pdf_text(root / "late.pdf").find("drawn late"), std::string::npos);
  // A print that waited for quiet would end at its limit, a failure.
  ASSERT_TRUE(print({{"path", "busy.html"}, {"out_path", "busy.pdf"}}));
  EXPECT_NE(pennorak::testing::pdf_text(root / "busy.pdf").find("busy"), std::string::npos);
}

TEST_F(PrintView, APageThatNeverFinishesLoadingIsStoppedAndLeavesNoFile) {
  put("stuck.html", "<!doctype html><body><p>never</p><script>for(;;){}</script></body>");
  auto r = export_html_to_pdf(ctx, {{"path", "stuck.html"}, {"out_path", "stuck.pdf"}}, {.limit = 3s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: html_to_pdf 超时（3s）");
  for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().extension(), ".part");
  EXPECT_FALSE(fs::exists(root / "stuck.pdf"));
  // The view still serves the next print.
  EXPECT_TRUE(print({{"path", "report"}, {"out_path", "after.pdf"}}));
}

// A page that fills memory is stopped near the bound of the browser's whole
// process group (its renderer is a process of its own) with a clear
// failure, and the next print works. The bound is 512 MB here; the page
// stops by itself at 2 GB, so a missing watch fails the test without
// taking the machine.
TEST_F(PrintView, APageThatFillsMemoryIsStoppedAtTheBoundAndTheNextPrintWorks) {
  put("hungry.html",
      "<!doctype html><body><p>hungry</p><script>"
      "const keep = [];"
      "for (let i = 0; i < 32; ++i) { const b = new ArrayBuffer(64 << 20); new Uint8Array(b).fill(1); keep.push(b); }"
      "</script></body>");
  shell::set_print_memory_limit(512ull << 20);
  auto r = print({{"path", "hungry.html"}, {"out_path", "hungry.pdf"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: PDF 生成失败: 打印进程占用内存超过上限（512 MB）");
  EXPECT_TRUE(print({{"path", "report"}, {"out_path", "after.pdf"}}));
  shell::set_print_memory_limit(util::kHelperMemoryLimit);
}

TEST_F(PrintView, ThePageReadsNothingOutsideTheProject) {
  fs::path outside = project.path().parent_path() / ("outside-" + root.filename().string() + ".txt");
  std::ofstream(outside) << "SECRET-OUTSIDE";
  put("peek.html",
      "<!doctype html><body><p>inside</p><iframe src='file://" + outside.string() + "'></iframe>"
      "<iframe src='../" + outside.filename().string() + "'></iframe>"
      "<object data='/" + outside.filename().string() + "'></object></body>");
  auto r = print({{"path", "peek.html"}, {"out_path", "peek.pdf"}});
  fs::remove(outside);
  ASSERT_TRUE(r) << r.error().text();
  std::string text = pennorak::testing::pdf_text(root / "peek.pdf");
  EXPECT_NE(text.find("inside"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-OUTSIDE"), std::string::npos);
}

// A TCP listener on loopback that counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) accept_waiting(50);
    });
  }
  ~CountingListener() {
    thread_ = {};
    close(fd_);
  }
  int port() const { return port_; }
  // Every connection made so far, those still in the queue included.
  int connections() {
    thread_ = {};
    accept_waiting(0);
    return count_;
  }

 private:
  void accept_waiting(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ++count_;
      close(c);
      wait_ms = 0;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::jthread thread_;
};

TEST_F(PrintView, APrintedPageReachesNoNetworkAndOnlyTheProject) {
  CountingListener listener;
  std::string far = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  put("outside.txt", "PARENT-FILE");
  put("site/private.txt", "private-data");
  put("site/own.css", "body { color: rgb(1, 2, 3); }");
  put("site/own.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>");
  // Every way out the page has, and a note of what it saw; it keeps
  // changing until all its attempts have ended, so the print waits for them.
  put("site/index.html",
      "<!doctype html><html><head><meta charset='utf-8'>"
      "<link rel='stylesheet' href='" + far + "link.css'><link rel='stylesheet' href='own.css'>"
      "<link rel='preconnect' href='" + far + "'><link rel='prefetch' href='" + far + "prefetch'>"
      "<style>@import url(" + far + "import.css); body { background: url(" + far + "bg.png); }</style>"
      "</head><body><p>page</p><img src='" + far + "img.png'><img id=own src='own.svg'>"
      "<iframe src='" + far + "frame'></iframe><script>"
      "const far = '" + far + "';"
      "const note = (t) => { const p = document.createElement('p'); p.textContent = t; document.body.append(p); };"
      "const busy = setInterval(() => { document.body.dataset.t = Date.now(); }, 5);"
      "const tries = [];"
      "tries.push(fetch(far + 'post', { method: 'POST', body: 'x' }).then(() => note('FETCH-SENT'),"
      "  () => note('FETCH-BLOCKED')));"
      "tries.push(fetch('private.txt').then((r) => r.text()).then((t) => { note('OWN-FILE:' + t);"
      "  const i = new Image(); i.src = far + 'leak?' + t;"
      "  return new Promise((done) => { i.onload = i.onerror = done; }); }));"
      "tries.push(fetch('../outside.txt').then((r) => r.text()).then((t) => note('PARENT:' + t),"
      "  () => note('PARENT-BLOCKED')));"
      "tries.push(new Promise((done) => { const w = new WebSocket('ws' + far.slice(4));"
      "  w.onopen = () => { note('WS-OPEN'); done(); }; w.onerror = w.onclose = () => { note('WS-CLOSED'); done(); }; }));"
      "try { navigator.sendBeacon(far + 'beacon', 'x'); } catch (e) {}"
      "tries.push(new Promise((done) => addEventListener('load', () => {"
      "  if (own.naturalWidth === 10) note('OWN-IMAGE');"
      "  if (getComputedStyle(document.body).color === 'rgb(1, 2, 3)') note('OWN-STYLE');"
      "  done(); })));"
      "Promise.allSettled(tries).then(() => setTimeout(() => clearInterval(busy), 200));"
      "</script></body></html>");
  auto r = export_html_to_pdf(ctx, {{"path", "site"}, {"out_path", "site.pdf"}},
                              {.limit = std::chrono::seconds(100), .settle = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(listener.connections(), 0);
  std::string text = pennorak::testing::pdf_text(root / "site.pdf");
  for (const char* seen : {"FETCH-BLOCKED", "OWN-FILE:private-data", "PARENT:PARENT-FILE", "WS-CLOSED", "OWN-IMAGE",
                           "OWN-STYLE"})
    EXPECT_NE(text.find(seen), std::string::npos) << seen << " in " << text;
}

TEST_F(PrintView, APageLoadsPicturesFromAnywhereInTheProjectButNotFromAFencedFolder) {
  // Where image_download saves pictures, beside the folder of the reports.
  put("images/chart.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>");
  put("fenced/key.txt", "FENCED-KEY");
  core::fence_off_folder(root / "fenced");
  put("reports/q3.html",
      "<!doctype html><body><p>q3</p><img id=up src='../images/chart.svg'><img id=rooted src='/images/chart.svg'>"
      "<img id=shut src='../fenced/key.txt'><script>"
      "const note = (t) => { const p = document.createElement('p'); p.textContent = t; document.body.append(p); };"
      "const busy = setInterval(() => { document.body.dataset.t = Date.now(); }, 5);"
      "const fenced = fetch('../fenced/key.txt').then((r) => r.text()).then((t) => note('FENCED:' + t),"
      "  () => note('FENCED-BLOCKED'));"
      "const loaded = new Promise((done) => addEventListener('load', () => {"
      "  if (up.naturalWidth === 10) note('UP-PICTURE');"
      "  if (rooted.naturalWidth === 10) note('ROOT-PICTURE');"
      "  done(); }));"
      "Promise.allSettled([fenced, loaded]).then(() => setTimeout(() => clearInterval(busy), 200));"
      "</script></body>");
  auto r = export_html_to_pdf(ctx, {{"path", "reports/q3.html"}, {"out_path", "q3.pdf"}},
                              {.limit = std::chrono::seconds(100), .settle = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().text();
  std::string text = pennorak::testing::pdf_text(root / "q3.pdf");
  for (const char* seen : {"UP-PICTURE", "ROOT-PICTURE", "FENCED-BLOCKED"})
    EXPECT_NE(text.find(seen), std::string::npos) << seen << " in " << text;
  EXPECT_EQ(text.find("FENCED-KEY"), std::string::npos);
}

TEST_F(PrintView, PrintsRunSideBySideEachWithinItsOwnLimit) {
  // A page that keeps changing holds its print for its whole settle time.
  put("slow.html",
      "<!doctype html><body><p id=n>slow</p><script>let i = 0; setInterval(() => { n.dataset.i = i++; }, 5);"
      "</script></body>");
  put("quick.html", "<!doctype html><body><p>quick</p></body>");
  using Clock = std::chrono::steady_clock;
  Clock::time_point slow_end;
  ToolResult slow;
  std::uint64_t reads = util::memory_reads();
  std::thread slow_print([&] {
    slow = export_html_to_pdf(ctx, {{"path", "slow.html"}, {"out_path", "slow.pdf"}}, {.limit = 100s, .settle = 10s});
    slow_end = Clock::now();
  });
  // Once a browser's memory is read, the slow print has one and waits on it.
  for (int i = 0; i < 3000 && util::memory_reads() == reads; ++i) std::this_thread::sleep_for(10ms);
  // Behind the slow print it would wait out its limit.
  auto quick = export_html_to_pdf(ctx, {{"path", "quick.html"}, {"out_path", "quick.pdf"}}, {.limit = 7s});
  auto quick_end = Clock::now();
  slow_print.join();
  ASSERT_TRUE(quick) << quick.error().text();
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_LT(quick_end, slow_end);
  EXPECT_NE(pennorak::testing::pdf_text(root / "quick.pdf").find("quick"), std::string::npos);
  EXPECT_NE(pennorak::testing::pdf_text(root / "slow.pdf").find("slow"), std::string::npos);
}

TEST_F(PrintView, APageWithoutACharsetIsReadAsUtf8WhenItIs) {
  struct Case {
    std::string name, html, text;
  };
  std::vector<Case> cases = {
      {"plain.html", "<!doctype html><p>你好，世界</p>", "你好，世界"},
      {"declared.html", "<!doctype html><meta charset='iso-8859-1'><p>\xC3\xA9t\xC3\xA9</p>", "Ã©tÃ©"},
      {"latin.html", "<!doctype html><p>caf\xE9</p>", "café"},
  };
  for (const auto& c : cases) {
    put(c.name, c.html);
    auto r = print({{"path", c.name}, {"out_path", c.name + ".pdf"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(pennorak::testing::pdf_text(root / (c.name + ".pdf")).find(c.text), std::string::npos) << c.name;
  }
}

// The children of a process, by pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

std::string command_line(pid_t pid) {
  return pennorak::testing::read_proc_text("/proc/" + std::to_string(pid) + "/cmdline");
}

// User and system time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string text = pennorak::testing::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long ticks = 0;
  // Fields 14 and 15 of the line; the third is the first after the name.
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stol(f);
  return ticks;
}

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The browsers this test process started itself.
// The helpers pid started: each runs below a reaper, its child.
std::vector<pid_t> helpers_of(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t reaper : children_of(pid))
    for (pid_t helper : children_of(reaper)) out.push_back(helper);
  return out;
}

std::vector<pid_t> own_browsers() {
  std::vector<pid_t> out;
  // Not its own helpers (a zygote, the crash handler) its reaper took in.
  for (pid_t c : helpers_of(getpid()))
    if (command_name(c).starts_with("chromium") && command_line(c).find("--type=") == std::string::npos) out.push_back(c);
  return out;
}

// Waits until the browsers this process started have gone.
bool browsers_gone() {
  for (int i = 0; i < 3000; ++i) {
    if (own_browsers().empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits (a while) until a page's renderer in the browser that pid started
// spins in its loop: the print is on. The browser, and whether it spun.
struct SpinningPage {
  pid_t browser = -1;
  bool spinning = false;
};
SpinningPage wait_for_spinning_page(pid_t pid) {
  SpinningPage seen;
  for (int i = 0; i < 6000 && !seen.spinning; ++i) {
    for (pid_t c : helpers_of(pid))
      if (command_name(c).starts_with("chromium") && command_line(c).find("--type=") == std::string::npos)
        seen.browser = c;
    if (seen.browser > 0)
      for (pid_t g : pennorak::testing::descendants(seen.browser))
        if (command_line(g).find("--type=renderer") != std::string::npos && cpu_ticks(g) > 50) seen.spinning = true;
    if (!seen.spinning) std::this_thread::sleep_for(20ms);
  }
  return seen;
}

TEST_F(PrintView, ACancelStopsThePrint) {
  put("stuck.html", "<!doctype html><body><script>for(;;){}</script></body>");
  ctx.cancel = util::new_cancel_flag();
  bool spun = false;
  std::thread canceller([flag = ctx.cancel, &spun] {
    spun = wait_for_spinning_page(::getpid()).spinning;
    flag->cancel();
  });
  auto r = print({{"path", "stuck.html"}, {"out_path", "stuck.pdf"}});
  canceller.join();
  EXPECT_TRUE(spun) << "the page never ran";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: html_to_pdf 已取消");
  EXPECT_FALSE(fs::exists(root / "stuck.pdf"));
}

TEST_F(PrintView, TheBrowserIsKeptForTheNextPrintAndClosedWhenIdleLeavingNothingBehind) {
  // A browser of its own, started where the system's temporary folder is
  // one the test can look into.
  shell::set_print_idle_limit(100ms);
  ASSERT_TRUE(browsers_gone());
  char temp_name[] = "/tmp/pnk-XXXXXX";
  ASSERT_NE(::mkdtemp(temp_name), nullptr);
  fs::path temp = temp_name;
  const char* old_temp = std::getenv("TMPDIR");
  std::string kept = old_temp ? old_temp : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  shell::set_print_idle_limit(2s);
  auto printed = print({{"path", "report"}, {"out_path", "first.pdf"}});
  ASSERT_TRUE(printed) << printed.error().text();
  auto first = own_browsers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(print({{"path", "report"}, {"out_path", "second.pdf"}}));
  EXPECT_EQ(own_browsers(), first) << "the second print reuses the browser";
  EXPECT_TRUE(browsers_gone()) << "an idle browser is closed";
  // Its profile goes just after it.
  std::vector<std::string> left = {"?"};
  for (int i = 0; i < 250 && !left.empty(); ++i) {
    left.clear();
    for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
    if (!left.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << left.front();

  // A temporary folder where the browser's socket fits, but not below its
  // profile: it keeps that folder and still starts.
  fs::path deep = temp / std::string(40, 'd');
  fs::create_directories(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  shell::set_print_idle_limit(60s);
  auto again = print({{"path", "report"}, {"out_path", "third.pdf"}});
  EXPECT_TRUE(again) << "and started again for the next print: " << again.error().text();
  old_temp ? ::setenv("TMPDIR", kept.c_str(), 1) : ::unsetenv("TMPDIR");
  shell::set_print_idle_limit(100ms);
  EXPECT_TRUE(browsers_gone());
  shell::set_print_idle_limit(60s);
  // The profile is removed just after the browser: wait for that, so the
  // two removals do not race.
  auto profile_left = [&] {
    for (const auto& e : fs::directory_iterator(deep))
      if (e.path().filename().string().starts_with("pennorak-print-")) return true;
    return false;
  };
  for (int i = 0; i < 250 && profile_left(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(profile_left());
  std::error_code ec;
  fs::remove_all(temp, ec);
}

TEST_F(PrintView, CtrlCInATerminalCancelsThePrintWithTheCancelText) {
  put("stuck.html", "<!doctype html><body><script>for(;;){}</script></body>");
  pennorak::testing::TempDir data;
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "pennorak";
  std::string data_env = "XDG_DATA_HOME=" + data.path().string();
  std::vector<std::string> env_text = {data_env};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = {program.string(), "tool", "html_to_pdf",
                                       R"({"path":"stuck.html","out_path":"stuck.pdf"})", "--project", root.string()};
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);

  // As a shell starts a job: in a group of its own, which a Ctrl-C reaches whole.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);

  auto [browser, spinning] = wait_for_spinning_page(pid);
  EXPECT_TRUE(spinning);
  ASSERT_GT(browser, 0);
  EXPECT_NE(getpgid(browser), getpgid(pid)) << "the browser runs in a group of its own";
  EXPECT_NE(getsid(browser), getsid(pid)) << "and a session of its own";
  // Its private profile folder, from its command line (which it may have
  // rewritten as one line).
  std::string profile, line = command_line(browser);
  if (auto at = line.find("--user-data-dir="); at != std::string::npos) {
    at += 16;
    profile = line.substr(at, line.find_first_of(std::string(" \0", 2), at) - at);
  }
  kill(-pid, SIGINT);

  std::string answer;
  char chunk[512];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(answer, "execution error: html_to_pdf 已取消\n");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(fs::exists(root / "stuck.pdf"));
  // The browser went with the print, and its profile with it.
  EXPECT_TRUE(kill(browser, 0) != 0 && errno == ESRCH) << "the browser outlived the program";
  ASSERT_FALSE(profile.empty());
  EXPECT_FALSE(fs::exists(profile)) << profile;
}

}  // namespace
