/*
 * Checks the Markdown to HTML export at two levels: its separate stages are called directly, and
 * the complete tool is run through its handler on files of a project folder. The stage tests cover
 * theme sheets, size limits, script conversion, page rendering, sanitizing and image paths. The
 * tool tests write their sources with put, call run, and then compare the returned JSON as well as
 * the files found under root. Expected HTML, messages and file lists are mostly literal, so a
 * change of wording or order in the exporter shows up here. One test looks for leftover threads
 * and child processes through /proc and therefore needs Linux.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/project_test.h"
#include "tools/export/markdown_html/convert.h"
#include "tools/export/markdown_html/mod.h"
#include "tools/export/markdown_html/output.h"
#include "tools/export/markdown_html/sanitize.h"
#include "tools/export/markdown_html/themes.h"

using namespace pennorak::tools;
using namespace pennorak::tools::markdown;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// JavaScriptCore keeps per-thread allocations for the life of the process;
// leaks anywhere else are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk\n"; }

namespace {

// A success gives "ok" instead of touching error(), so a test that expects a message but gets a
// result fails with a readable difference.
std::string error_text(const ToolResult& r) { return r ? "ok" : r.error().text(); }

// A file that cannot be opened gives an empty string, not a failure. The /proc scan below relies
// on this for entries that have no such file or vanish while it runs.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty needle is found in any text, so a check whose needle is built from a value means
// something only when that value is not empty.
bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

TEST(MarkdownTemplates, ListsTheSeventeenThemesInCatalogueOrder) {
  ToolContext ctx;
  auto r = markdown_list_templates_spec().handler(ctx, json::object());
  ASSERT_TRUE(r);
  const auto& list = r->at("templates");
  ASSERT_EQ(list.size(), 17u);
  // The JSON library keeps object keys sorted, which is why description comes first in the dumped
  // text whatever order the handler fills them in.
  EXPECT_EQ(list[0].dump(), R"({"description":"Marp 默认浅色主题","id":"slide/default","profile":"slide","title":"Default"})");
  EXPECT_EQ(list[16]["id"], "resume/even");
  EXPECT_EQ(list[16]["title"], "Even Split");
  // The six slide themes take indexes 0 to 5, so index 6 is the first report theme, and index 16
  // above is the last of the seventeen.
  EXPECT_EQ(list[6]["profile"], "report");
}

TEST(MarkdownTemplates, ReadGivesTheProfileSampleAndRefusesUnknownIds) {
  ToolContext ctx;
  auto read = markdown_read_template_spec().handler;
  auto gaia = read(ctx, {{"template", "slide/gaia"}});
  ASSERT_TRUE(gaia);
  EXPECT_EQ(gaia->at("id"), "slide/gaia");
  EXPECT_EQ(gaia->at("profile"), "slide");
  // The sample belongs to the profile, not to the theme: slide/gaia hands out the default slide
  // sample.
  EXPECT_EQ(gaia->at("content"), *markdown_builtin_file("samples/slide-default.md"));
  // The CR LF line end shows that the sample is passed on with its line ends unchanged.
  EXPECT_TRUE(has(gaia->at("content").get<std::string>(), "marp: true\r\n"));
  auto resume = read(ctx, {{"template", "resume/two-col"}});
  ASSERT_TRUE(resume);
  EXPECT_TRUE(has(resume->at("content").get<std::string>(), "name:"));

  EXPECT_EQ(error_text(read(ctx, json::object())), "invalid args: template required");
  // A template of the wrong type gets the same answer as a missing one.
  EXPECT_EQ(error_text(read(ctx, {{"template", 5}})), "invalid args: template required");
  std::string all =
      "slide/default, slide/gaia, slide/uncover, slide/corporate, slide/academic, slide/minimal-dark, "
      "report/github-light, report/github-dark, report/academic, report/business, report/narrow, report/data, "
      "resume/classic, resume/modern, resume/two-col, resume/compact, resume/even";
  // Ids are matched with their case, and the message then lists all seventeen in catalogue order,
  // across the three profiles.
  EXPECT_EQ(error_text(read(ctx, {{"template", "Slide/Default"}})),
            "invalid args: unknown template: Slide/Default. Available: " + all);
}

TEST(MarkdownThemes, BuiltSheetsAreSelfContainedWithImportsInOrder) {
  std::string def = build_theme_css(*find_markdown_theme("slide/default"));
  EXPECT_TRUE(def.starts_with("/* @theme default */\n"));
  EXPECT_FALSE(has(def, "\r"));

  std::string gaia = build_theme_css(*find_markdown_theme("slide/gaia"));
  EXPECT_TRUE(gaia.starts_with("/* @theme gaia */\n"));
  // A finished sheet names one theme. The gaia sheet must not carry the header of the default
  // theme, yet the pagination rules checked next have to be in it.
  EXPECT_FALSE(has(gaia, "@theme default"));
  EXPECT_TRUE(has(gaia, "data-marpit-pagination"));

  std::string academic = build_theme_css(*find_markdown_theme("report/academic"));
  EXPECT_FALSE(has(academic, "@import"));
  // Three marker texts stand for the base rules, the light report theme and the academic theme's
  // own rules. Among CSS rules of equal weight the later one wins, so a theme's own rules must
  // follow those it builds on.
  auto base = academic.find("--md-font-sans"), light = academic.find("GitHub-like"), own = academic.find("counter(section)");
  // npos is the largest value of its type, so without these checks a missing last marker would
  // still compare as greater and pass the order test.
  ASSERT_NE(base, std::string::npos);
  ASSERT_NE(light, std::string::npos);
  ASSERT_NE(own, std::string::npos);
  EXPECT_LT(base, light);
  EXPECT_LT(light, own);

  std::string even = build_theme_css(*find_markdown_theme("resume/even"));
  EXPECT_LT(even.find("Classic résumé"), even.find("Two-column résumé sections"));
  EXPECT_LT(even.find("Two-column résumé sections"), even.find("Even split"));
  for (const auto& t : markdown_themes()) EXPECT_FALSE(build_theme_css(t).empty()) << t.id;
}

TEST(MarkdownLimits, SizeAndSlideCount) {
  // The function returns a message when a limit is broken and nothing when the text fits. 524288
  // bytes (512 * 1024) still fit; one byte more is refused with both numbers in the message.
  EXPECT_FALSE(check_markdown_limits(MarkdownProfile::Report, std::string(524288, 'a')));
  EXPECT_EQ(*check_markdown_limits(MarkdownProfile::Report, std::string(524289, 'a')),
            "Markdown 超过规模上限（524289 字节 > 524288 字节），请拆分后重试");
  // The first two "---" lines enclose the front matter, so "# one" is slide 1. The loop adds 199
  // separators, which makes 200 slides, the highest count allowed.
  std::string deck = "---\nmarp: true\n---\n# one";
  for (int i = 0; i < 199; ++i) deck += "\n---\nx";
  EXPECT_FALSE(check_markdown_limits(MarkdownProfile::Slide, deck));
  // The same text with one more separator passes as a report, because slides are counted for the
  // slide profile alone.
  EXPECT_FALSE(check_markdown_limits(MarkdownProfile::Report, deck + "\n---\nx"));
  EXPECT_EQ(*check_markdown_limits(MarkdownProfile::Slide, deck + "\n---\nx"), "幻灯片页数超过上限（201 > 200），请拆分后重试");
}

TEST(MarkdownWorker, ScriptCodeStopsAtTheLimitEvenInsideAPromiseJob) {
  // The caller's wait is far longer than any run of the suite: only the
  // script limit can end these.
  ConversionLimits limits{.script = 300ms, .wait = std::chrono::minutes(30)};
  // The endless loop sits in a then callback, which runs after the driver function has returned. A
  // limit that covered just the call itself would miss it.
  auto r = run_markdown_conversion(ConversionKind::Document, json::object(),
                                   "function (s) { return Promise.resolve(1).then(function () { for (;;) {} }); }",
                                   limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "markdown conversion timeout");

  // Here the loop is in the driver call itself, and the outcome must read the same as for the
  // promise job.
  auto loop = run_markdown_conversion(ConversionKind::Document, json::object(), "function (s) { for (;;) {} }", limits);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "markdown conversion timeout");
}

// Threads of this process with the conversion's name, and child processes
// that are engine hosts.
int conversion_workers_alive() {
  int n = 0;
  // With an error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
    if (slurp(t.path() / "comm").starts_with("markdown_html")) ++n;
  std::string self = std::to_string(getpid());
  // Entries of /proc that are not processes have no process stat text to offer. They yield nothing
  // that holds the engine host's name and are skipped below.
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    std::string stat = slurp(p.path() / "stat");
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ") " marks its end.
    auto close = stat.rfind(") ");
    // Linux cuts process names to 15 characters, exactly the length of "pennorak-script". The
    // closing parenthesis is left out of the search, so it asks just for a name that begins this
    // way.
    if (stat.find("(pennorak-script") == std::string::npos || close == std::string::npos) continue;
    // Skipping the parenthesis and the space leaves the state and then the parent id. From "123
    // (pennorak-script) S 45 1" the rest is "S 45 1", which gives the parent "45".
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // Counting direct children alone keeps engine hosts started by other test processes out of the
    // result. A child that has ended but was not waited for still has its stat entry, so zero also
    // means that children were reaped.
    if (ppid == self) ++n;
  }
  return n;
}

TEST(MarkdownWorker, TimedOutConversionStopsEvenInsideOneRegularExpressionMatch) {
  // The slide libraries spend minutes in single regular-expression matches
  // here, which never look at the engine's time limit; the wait ends first,
  // whatever the conversion is doing then.
  ConversionLimits limits{.script = 60s, .wait = 3s};
  // The loop builds 120000 * 4 = 480000 bytes. That is below the 524288-byte limit, so the size of
  // the input is no reason to refuse it and the time limit has to end the run.
  std::string comments;
  for (int i = 0; i < 120000; ++i) comments += "<!--";
  auto slides = convert_slides_js(comments, "", "default", limits);
  ASSERT_FALSE(slides);
  EXPECT_EQ(slides.error(), "markdown conversion timeout");
  // The count is taken right after the call returns, so a conversion that timed out must have
  // ended its thread and engine host before it reports the error, not some time later.
  EXPECT_EQ(conversion_workers_alive(), 0);
}

TEST(MarkdownWorker, DriverOutcomesBecomeResultsOrErrorTexts) {
  // The driver gets its input as JSON text and may answer with a promise. The settled value comes
  // back as a string: 1 + 1 gives "2".
  auto echo = run_markdown_conversion(ConversionKind::Document, json{{"a", 1}},
                                      "function (s) { return Promise.resolve(JSON.parse(s).a + 1); }");
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, "2");
  auto rejected = run_markdown_conversion(ConversionKind::Document, json::object(),
                                          "function (s) { return Promise.reject(new Error('no')); }");
  EXPECT_EQ(rejected.error(), "conversion rejected: Error: no");
  // This promise can never settle. It gets a message of its own, so a driver that forgets to
  // resolve can be told apart from one that runs too long.
  auto pending = run_markdown_conversion(ConversionKind::Document, json::object(),
                                         "function (s) { return new Promise(function () {}); }");
  EXPECT_EQ(pending.error(), "conversion promise pending");
  auto thrown = run_markdown_conversion(ConversionKind::Document, json::object(), "function (s) { throw new TypeError('bad'); }");
  ASSERT_FALSE(thrown);
  // Just the start of the message is fixed here; whatever the engine appends after it is left
  // open.
  EXPECT_TRUE(thrown.error().starts_with("conversion failed: TypeError: bad")) << thrown.error();

  EXPECT_TRUE(parse_slide_result("nope").error().starts_with("parse slide result: "));
  EXPECT_TRUE(parse_document_result("nope").error().starts_with("parse document result: "));
  // One entry has a proper level, one has its level as a string and one has a negative level. The
  // last two are dropped without failing the whole result, so a single entry remains.
  auto doc = parse_document_result(
      R"({"toc":[{"id":"a","text":"A","level":2},{"id":"b","text":"B","level":"3"},{"id":"c","text":"C","level":-1}]})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->toc.size(), 1u);
  EXPECT_EQ(doc->toc[0].id, "a");
  // The input has no meta member; the result still holds an empty object, not null, so callers can
  // look up keys in it.
  EXPECT_EQ(doc->meta, json::object());
}

TEST(MarkdownWorker, DocumentConversionParsesFrontMatterAndRefusesJavaScriptFrontMatter) {
  MarkdownOptions opts;
  // An empty source is a valid document: it converts to an empty body, an empty table of contents
  // and an empty metadata object.
  auto empty = convert_document_js("", opts, false);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->body_html, "");
  EXPECT_TRUE(empty->toc.empty());
  EXPECT_EQ(empty->meta, json::object());

  // One source carries many features: front matter, an empty heading, known and unknown code
  // languages, a table, prices with dollar signs, a rule and two images with different kinds of
  // caption.
  auto doc = convert_document_js(
      "---\ntitle: T\ntags: [a, b]\n---\n## \n\n## One\n\n### Two\n\n```Python\nx = 1\n```\n\n```nope\n<a>\n```\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\nPrices $3 and $4 here.\n\n***\n\n![p](img.png)\n\n*cap*\n\n![q](q.png)\n\n图：说明\n",
      opts, false);
  ASSERT_TRUE(doc) << doc.error();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(doc->meta, (json{{"title", "T"}, {"tags", {"a", "b"}}}));
  // The class repeats the language as the author wrote it, with its capital letter. For the
  // unknown language below, the class is left out and the code is merely escaped.
  EXPECT_TRUE(has(doc->body_html, R"(<code class="hljs language-Python">)"));
  EXPECT_TRUE(has(doc->body_html, R"(<code class="hljs">&lt;a&gt;)"));
  EXPECT_TRUE(has(doc->body_html, R"(<div class="table-wrap"><table>)"));
  // An image followed by a paragraph of emphasised text becomes a figure with that text as its
  // caption. The second image has a plain line starting with 图： after it, so both paragraphs stay
  // and the second one gets the caption class.
  EXPECT_TRUE(has(doc->body_html, R"(<figure class="md-figure"><img src="img.png" alt="p"><figcaption><em>cap</em></figcaption></figure>)"));
  EXPECT_TRUE(has(doc->body_html, R"(<p><img src="q.png" alt="q"></p>
<p class="figure-caption">图：说明</p>)"));
  // The two prices hold the sole dollar signs of this source, so a pair of them is enough to set
  // the flag even though no formula was meant.
  EXPECT_TRUE(doc->needs_katex);
  EXPECT_FALSE(doc->needs_mermaid);
  // The source has three headings below level 1, but the empty one gets no entry.
  ASSERT_EQ(doc->toc.size(), 2u);
  EXPECT_EQ(doc->toc[0].text, "One");
  // The id in the entry must be the one on the heading itself, otherwise the links of the table of
  // contents lead nowhere.
  EXPECT_TRUE(has(doc->body_html, "<h2 id=\"" + doc->toc[0].id + "\">One</h2>"));
  EXPECT_EQ(doc->toc[1].level, 3);

  MarkdownOptions no_toc;
  // Turning the option off removes the heading ids as well as the entries.
  no_toc.toc = false;
  auto plain = convert_document_js("## A\n", no_toc, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->toc.empty());
  EXPECT_FALSE(has(plain->body_html, "id="));

  // Both spellings of the language tag are refused, with an object literal as well as with a
  // module export, before any page body is returned.
  for (std::string fm : {"---js\n{ title: 'x' }\n---\nbody\n", "---javascript\nmodule.exports = {a: 1}\n---\nbody\n"}) {
    auto js = convert_document_js(fm, opts, false);
    ASSERT_FALSE(js) << fm;
    EXPECT_TRUE(has(js.error(), "JavaScript front matter is not allowed")) << js.error();
  }
  // YAML that the engine rejects falls back to plain "key: value" lines.
  auto invalid = convert_document_js("---\ntitle: [unclosed\nn: 3\n---\nbody\n", opts, false);
  ASSERT_TRUE(invalid) << invalid.error();
  // In the fallback the unclosed bracket stays part of the text, while the value 3 still becomes a
  // number.
  EXPECT_EQ(invalid->meta, (json{{"title", "[unclosed"}, {"n", 3}}));
}

// The block rules as the bundle rewrites them for the engine: the text each
// one takes is the text it took before.
TEST(MarkdownWorker, BlockRulesTakeTheirUsualText) {
  MarkdownOptions opts;
  // Without a table of contents the headings carry no ids, so the expected HTML can show them as
  // bare tags.
  opts.toc = false;
  opts.highlight = false;
  struct Case {
    std::string markdown, html;
  };
  // The cases probe where a block starts and ends. A rule needs three marks, with spaces or tabs
  // allowed between them, so "__" stays text; it may also stand inside a list item. A table may
  // follow a paragraph line directly. An HTML block ends at a blank line, and the line holding
  // just a tab counts as blank too, so y becomes a paragraph.
  std::vector<Case> cases = {
      {"Title\nmore\n===\n", "<h1>Title\nmore</h1>\n"},
      {"Sub\n---\n", "<h2>Sub</h2>\n"},
      {"a\n\n- - -\n\nb\n", "<p>a</p>\n<hr>\n<p>b</p>\n"},
      {"*  *\t*\n", "<hr>\n"},
      {"__\n", "<p>__</p>\n"},
      {"- one\n- * * *\n", "<ul>\n<li>one</li>\n<li><hr>\n</li>\n</ul>\n"},
      {"a\n| x |\n|---|\n", "<p>a</p>\n<div class=\"table-wrap\"><table>"},
      {"<div>\nx\n\n\t\ny\n", "<div>\nx\n\n\t\n<p>y</p>\n"},
      {"see www.example.com/a and me@mail.example.org\n",
       "<p>see <a href=\"http://www.example.com/a\">www.example.com/a</a> and "
       "<a href=\"mailto:me@mail.example.org\">me@mail.example.org</a></p>\n"},
  };
  for (const auto& c : cases) {
    auto doc = convert_document_js(c.markdown, opts, false);
    ASSERT_TRUE(doc) << doc.error();
    // Comparing the start alone lets the table case name no more than its opening tags.
    EXPECT_TRUE(doc->body_html.starts_with(c.html)) << c.markdown << "\n" << doc->body_html;
  }
}

TEST(MarkdownWorker, ResumeGridWrapsSectionsIntoColumns) {
  // Work has three entries and Solo has one, so the same source shows a section that is laid out
  // in columns and one that is not.
  std::string md =
      "## Work\n\n### Alpha company role one\n\nDid many things of note here.\n\n### Beta company role two\n\n"
      "Did even more things of note there.\n\n### Gamma company role three\n\nAnd more.\n\n## Solo\n\n### One\n\nx\n";
  auto doc = convert_document_js(md, MarkdownOptions{}, true);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(has(doc->body_html, R"(<section class="resume-section resume-section--cols"><h2)"));
  // With three entries in Work, one must be marked as spanning the columns; the test does not say
  // which.
  EXPECT_TRUE(has(doc->body_html, R"(<div class="resume-entry resume-entry--span"><h3)"));
  EXPECT_TRUE(has(doc->body_html, R"(<section class="resume-section"><h2)"));
}

// Fixture for the complete tool. The context, the root folder and put come from the base class;
// run calls the handler directly and returns its result or error unchanged. Paths in arguments and
// results are relative to the root, so tests put root in front of them to read the files.
class MarkdownToHtml : public pennorak::testing::ProjectTest {
 protected:
  ToolResult run(json args) { return markdown_to_html_spec().handler(ctx, std::move(args)); }
};

TEST_F(MarkdownToHtml, ReportPageWithAssetsCoverTocAndImages) {
  // The content is no real image; the tests look at nothing but how its path is written into the
  // page.
  put("docs/images/a.png", "png");
  // The date is quoted so that YAML reads it as text and not as a timestamp. The angle brackets in
  // the title are there to check escaping.
  put("docs/report.md",
      "---\ntitle: Q <1>\nauthor: Ann\ndate: \"2026-01-02\"\n---\n# Q\n\n## 摘要\n\n中文正文。\n\n### 细节\n\n"
      "```js\nlet a = 1;\n```\n\n$$E=mc^2$$\n\n![chart](images/a.png)\n\n```mermaid\ngraph TD; A-->B\n```\n");
  // The same source is converted twice. This run keeps the default options, so the diagram library
  // is written and started; the second run turns it off.
  auto with_diagram = run({{"path", "docs/report.md"}, {"out_path", "full/index.html"}, {"profile", "report"}});
  ASSERT_TRUE(with_diagram) << error_text(with_diagram);
  EXPECT_EQ(with_diagram->at("written_paths"),
            (json{"full/assets/highlight.css", "full/assets/katex.min.css", "full/assets/katex.min.js",
                  "full/assets/mermaid.min.js", "full/assets/theme-report-github-light.css", "full/index.html"}));
  // The size check shows that the library itself was written and not a short placeholder.
  EXPECT_GT(fs::file_size(root / "full/assets/mermaid.min.js"), 1000000u);
  EXPECT_TRUE(has(slurp(root / "full/index.html"), "mermaid.initialize({ startOnLoad: false, theme: 'neutral' })"));

  // With diagrams off, the library must be missing both from the written files and from the page,
  // although the source still has a diagram block.
  auto r = run({{"path", "docs/report.md"}, {"out_path", "out/report.html"}, {"profile", "report"},
                {"options", {{"mermaid", false}}}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->at("path"), "out/report.html");
  EXPECT_EQ(r->at("template"), "report/github-light");
  EXPECT_EQ(r->at("written_paths"), (json{"out/assets/highlight.css", "out/assets/katex.min.css",
                                          "out/assets/katex.min.js", "out/assets/theme-report-github-light.css",
                                          "out/report.html"}));
  std::string page = slurp(root / "out/report.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n"));
  EXPECT_TRUE(has(page, "<title>Q &lt;1&gt;</title>"));
  // The order of the links matters: the theme comes first, then the highlighting and formula
  // sheets.
  EXPECT_TRUE(has(page, R"(<link rel="stylesheet" href="./assets/theme-report-github-light.css"/><link rel="stylesheet" href="./assets/highlight.css"/><link rel="stylesheet" href="./assets/katex.min.css"/>)"));
  EXPECT_TRUE(has(page, R"(<div class="cover"><h1>Q &lt;1&gt;</h1><div class="meta">Ann · 2026-01-02</div></div>)"));
  // The list starts with the second-level heading as heading-0; the "# Q" heading above it gets no
  // entry.
  EXPECT_TRUE(has(page, R"(<nav class="toc no-print"><h2>目录</h2><ul><li><a href="#heading-0">摘要</a></li>)"));
  EXPECT_TRUE(has(page, R"(<li class="level-3"><a href="#heading-1">细节</a></li>)"));
  EXPECT_TRUE(has(page, R"(<main class="content markdown-body">)"));
  // The author wrote images/a.png relative to docs. Seen from the out folder, the same file is
  // ../docs/images/a.png.
  EXPECT_TRUE(has(page, R"(src="../docs/images/a.png")"));
  EXPECT_TRUE(has(page, "katex.min.js"));
  EXPECT_FALSE(has(page, "mermaid.min.js"));
  EXPECT_TRUE(page.ends_with("</body></html>"));
  // The written sheet must equal the built one byte for byte, imports included.
  EXPECT_EQ(slurp(root / "out/assets/theme-report-github-light.css"), build_theme_css(*find_markdown_theme("report/github-light")));
}

TEST_F(MarkdownToHtml, ResumeAndSlideProfiles) {
  // The phone consists of spaces, so the contact line below must show the address alone, with no
  // empty item or separator.
  put("cv.md", "---\nname: 张三\ntitle: 工程师\nemail: a@b.c\nphone: \"  \"\n---\n## 经历\n\n### A 公司\n\n做事。\n");
  // An output path without an HTML extension names a folder, and the page becomes index.html
  // inside it.
  auto cv = run({{"path", "cv.md"}, {"out_path", "cv"}, {"profile", "resume"}, {"template", "resume/modern"},
                 {"options", {{"highlight", false}}}});
  ASSERT_TRUE(cv) << error_text(cv);
  EXPECT_EQ(cv->at("path"), "cv/index.html");
  // With highlighting off and no formula in the text, the theme's sheet is the sole asset.
  EXPECT_EQ(cv->at("written_paths"), (json{"cv/assets/theme-resume-modern.css", "cv/index.html"}));
  std::string page = slurp(root / "cv/index.html");
  EXPECT_TRUE(has(page, R"(<header class="resume-header"><h1>张三</h1><div class="role">工程师</div><div class="contact">a@b.c</div></header>)"));
  EXPECT_TRUE(has(page, R"(<main class="content resume-main">)"));
  // The table of contents was not turned off here; the resume profile leaves it out by itself.
  EXPECT_FALSE(has(page, "toc"));

  // The foo key has no meaning for slides and must not disturb the conversion. The formula on the
  // second slide is what brings in the two formula assets.
  put("deck.md", "---\nmarp: true\ntitle: T\nfoo: [1]\n---\n# One\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n\n## Two $x^2$\n");
  // A trailing backslash marks a folder just as a missing extension does, and it must not end up
  // in the reported path.
  auto deck = run({{"path", "deck.md"}, {"out_path", "deck\\"}, {"profile", "slide"}, {"template", "slide/gaia"}});
  ASSERT_TRUE(deck) << error_text(deck);
  EXPECT_EQ(deck->at("path"), "deck/index.html");
  // No theme sheet is listed, since a deck carries its theme's rules inside the page.
  EXPECT_EQ(deck->at("written_paths"), (json{"deck/assets/katex.min.css", "deck/assets/katex.min.js", "deck/index.html"}));
  std::string slides = slurp(root / "deck/index.html");
  EXPECT_TRUE(has(slides, R"(<div id=":$p">)"));
  EXPECT_TRUE(has(slides, R"(data-bespoke-marp-osc="presenter")"));
  EXPECT_TRUE(has(slides, "<script>/*!! License: https://unpkg.com/@marp-team/marp-cli@4.4.0/lib/bespoke.js.LICENSE.txt */"));
  EXPECT_TRUE(has(slides, ".bespoke-marp-osc"));
  EXPECT_TRUE(has(slides, R"(data-theme="gaia")"));
  EXPECT_TRUE(has(slides, R"(data-marpit-pagination="2")"));
  EXPECT_TRUE(has(slides, R"(<div class="table-wrap"><table>)"));
  // The slides sit in the element with the id ":$p". Both characters need a backslash in a CSS
  // selector, and no rule may still aim at the div.marpit container.
  EXPECT_TRUE(has(slides, R"(div#\:\$p)"));
  EXPECT_FALSE(has(slides, "div.marpit"));
  EXPECT_TRUE(has(slides, R"(<link rel="stylesheet" href="./assets/katex.min.css"/>)"));

  put("plain.md", "# Just one\n");
  // The extension is recognised in capitals too, so this is a file name and not a folder. A deck
  // without formulas needs no assets at all.
  auto plain = run({{"path", "plain.md"}, {"out_path", "p.HTML"}, {"profile", "slide"}});
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(plain->at("written_paths"), (json{"p.HTML"}));
}

TEST_F(MarkdownToHtml, PagesInOneFolderKeepTheirOwnThemes) {
  put("a.md", "---\ntitle: A\n---\ntext\n");
  auto light = run({{"path", "a.md"}, {"out_path", "out/light.html"}, {"profile", "report"}});
  ASSERT_TRUE(light) << error_text(light);
  auto dark = run({{"path", "a.md"}, {"out_path", "out/dark.html"}, {"profile", "report"},
                   {"template", "report/github-dark"}, {"options", {{"highlight", false}}}});
  ASSERT_TRUE(dark) << error_text(dark);
  // The list names the files of this run alone. The light theme's sheet is still in the folder but
  // does not belong to this page.
  EXPECT_EQ(dark->at("written_paths"), (json{"out/assets/theme-report-github-dark.css", "out/dark.html"}));
  // Each page links a sheet that still holds its own theme's rules.
  for (const char* id : {"report/github-light", "report/github-dark"}) {
    std::string file = theme_css_file_name(*find_markdown_theme(id));
    // The id is a plain character pointer, so one side is made a string; comparing two pointers
    // would compare addresses instead of text.
    std::string page = slurp(root / (std::string("out/") + (id == std::string("report/github-light") ? "light" : "dark") + ".html"));
    EXPECT_TRUE(has(page, "<link rel=\"stylesheet\" href=\"./assets/" + file + "\"/>")) << id;
    EXPECT_EQ(slurp(root / "out/assets" / file), build_theme_css(*find_markdown_theme(id))) << id;
  }
  // A name shared by all themes would let the second page overwrite the rules of the first.
  EXPECT_FALSE(fs::exists(root / "out/assets/theme.css"));
  std::set<std::string> names;
  for (const auto& t : markdown_themes()) names.insert(theme_css_file_name(t));
  // A set drops duplicates, so equal sizes prove that no two themes share a file name.
  EXPECT_EQ(names.size(), markdown_themes().size());
}

// Only headings the front matter gives are printed; the page's <title>
// alone falls back.
TEST(MarkdownPage, HeadingsComeOnlyFromTheFrontMatter) {
  struct Case {
    MarkdownProfile profile;
    json meta;
    std::string title, header;  // header: the text between <body> and <main
  };
  using P = MarkdownProfile;
  // A title that is present but not text blocks the fallback to name: with title 5 and name N the
  // page is called "Document" and prints no heading. A report without title uses its name. On a
  // resume a lone title serves as heading and role, whereas a title equal to the name is not
  // repeated as role. Author, date or contact data alone give a header without a heading.
  std::vector<Case> cases = {
      {P::Report, json::object(), "Document", ""},
      {P::Report, {{"author", "Ann"}}, "Document", R"(<div class="cover"><div class="meta">Ann</div></div>)"},
      {P::Report, {{"title", 5}, {"name", "N"}}, "Document", ""},
      {P::Report, {{"name", "N"}}, "N", R"(<div class="cover"><h1>N</h1></div>)"},
      {P::Report, {{"title", "T"}, {"date", "D"}}, "T", R"(<div class="cover"><h1>T</h1><div class="meta">D</div></div>)"},
      {P::Resume, json::object(), "Document", ""},
      {P::Resume, {{"email", "a@b.c"}}, "Document", R"(<header class="resume-header"><div class="contact">a@b.c</div></header>)"},
      {P::Resume, {{"title", "Dev"}}, "Dev",
       R"(<header class="resume-header"><h1>Dev</h1><div class="role">Dev</div></header>)"},
      {P::Resume, {{"name", "Li"}, {"title", "Li"}}, "Li", R"(<header class="resume-header"><h1>Li</h1></header>)"},
  };
  for (const auto& c : cases) {
    DocumentConversion doc;
    doc.meta = c.meta;
    // The renderer is called with ready-made metadata and body, so no script conversion runs in
    // this test.
    std::string page = render_document_page(c.profile, "en", doc, "<p>x</p>", MarkdownOptions{}, false, false, false,
                                            "theme-x.css");
    SCOPED_TRACE(c.meta.dump());
    EXPECT_TRUE(has(page, "<title>" + c.title + "</title>"));
    EXPECT_FALSE(has(page, "Resume"));
    // The needle spans everything from the body tag to the main tag, so an empty header means that
    // nothing at all may stand between them.
    EXPECT_TRUE(has(page, "<body>\n" + c.header + "<main class=")) << page;
  }
}

TEST_F(MarkdownToHtml, ArgumentAndPlacementErrors) {
  put("a.md", "# A\n");
  // Profiles are matched with their case, like template ids.
  EXPECT_EQ(error_text(run({{"path", "a.md"}, {"out_path", "a.html"}, {"profile", "Slide"}})),
            "invalid args: profile must be slide, report, or resume (got Slide)");
  // A template that exists but belongs to another profile gets its own message. For an unknown
  // one, below, the list is limited to templates of the requested profile.
  EXPECT_EQ(error_text(run({{"path", "a.md"}, {"out_path", "a.html"}, {"profile", "slide"}, {"template", "report/github-light"}})),
            "invalid args: template report/github-light is for profile report, not slide");
  EXPECT_EQ(error_text(run({{"path", "a.md"}, {"out_path", "a.html"}, {"profile", "resume"}, {"template", "resume/x"}})),
            "invalid args: unknown template: resume/x. Available: resume/classic, resume/modern, resume/two-col, "
            "resume/compact, resume/even");
  // The refused folder lies below docs here, so it is recognised away from the project root as
  // well.
  EXPECT_EQ(error_text(run({{"path", "a.md"}, {"out_path", "docs/.cache/skill-runner/a.html"}, {"profile", "report"}})),
            "invalid args: 禁止写入 .cache/skill-run/，请使用项目目录内路径");
  // A source that does not exist is an execution error, while a path that was not given at all
  // counts as an invalid argument.
  EXPECT_EQ(error_text(run({{"path", "missing.md"}, {"out_path", "a.html"}, {"profile", "report"}})),
            "execution error: 路径不存在: missing.md");
  EXPECT_EQ(error_text(run({{"out_path", "a.html"}, {"profile", "report"}})), "invalid args: path required");
  // Neither of these two bytes can occur in UTF-8.
  put("bad.md", "\xff\xfe");
  EXPECT_TRUE(has(error_text(run({{"path", "bad.md"}, {"out_path", "a.html"}, {"profile", "report"}})), "UTF-8"));
  put("js.md", "---js\n{a: 1}\n---\n# x\n");
  EXPECT_TRUE(has(error_text(run({{"path", "js.md"}, {"out_path", "js.html"}, {"profile", "report"}})),
                  "JavaScript front matter is not allowed"));
  // A refused conversion must leave no page behind.
  EXPECT_FALSE(fs::exists(root / "js.html"));
  // A template that is not a string falls back to the default theme.
  auto r = run({{"path", "a.md"}, {"out_path", "a.html"}, {"profile", "report"}, {"template", 3}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->at("template"), "report/github-light");
}

// Author HTML goes in and the rewritten text is compared whole, so the cases also fix how kept
// markup is written out: attribute values get double quotes, and a lone "<" in text is escaped.
TEST(MarkdownSanitize, TheAuthorsHtmlLosesScriptsHandlersAndScriptUrls) {
  struct Case {
    std::string in, out;
  };
  // URL values are judged after decoding: "java&#115;cript:" has character 115, an s, and is
  // dropped, as are spellings with capitals, a leading space or an encoded tab. The same words in
  // a title stay. An unclosed script takes the rest of the text with it, and an unfinished tag at
  // the end is dropped. An SVG data URL may stay on an image but not on an object. Removing a
  // comment must not join "<" and "script" into a tag, so that "<" is escaped. Comments end where
  // a browser ends them, so "<!-->" hides nothing.
  std::vector<Case> cases = {
      {"<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"<SCRIPT src=x.js></SCRIPT >c<script>never closed", "c"},
      {"<svg><script href='x'/><circle r=1 /></svg>", "<svg>"},
      {"<img src=x onerror=alert(1) ONLOAD=\"y\" alt='a\"b'>", "<img src=\"x\" alt=\"a&quot;b\">"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" JaVa&#x09;Script&colon;alert(1)\">x</a><a href='java&#115;cript:x'>y</a>", "<a>x</a><a>y</a>"},
      {"<a href=\"vbscript:x\" title=\"javascript: a guide\">x</a>", "<a title=\"javascript: a guide\">x</a>"},
      {"<a href=\"https://example.com/?q=1&amp;r=2\">x</a><a href=\"#top\">t</a>",
       "<a href=\"https://example.com/?q=1&amp;r=2\">x</a><a href=\"#top\">t</a>"},
      {"<iframe src=\"data:text/html,<script>alert(1)</script>\" srcdoc=\"&lt;script&gt;\"></iframe>", "<iframe></iframe>"},
      {"<img src=\"data:image/svg+xml;base64,AA\"><object data=\"data:image/svg+xml,x\"></object>",
       "<img src=\"data:image/svg+xml;base64,AA\"><object></object>"},
      {"<svg><a><set attributeName=href to=javascript:alert(1) /><animate values=\"#;javascript:x\"/></a></svg>",
       "<svg><a><set attributeName=\"href\" /><animate /></a></svg>"},
      {"<base href=\"https://elsewhere/\"><meta http-equiv=refresh content=\"0;url=x\">", "<meta content=\"0;url=x\">"},
      {"<!--<script>x</script>--><p>k</p><!--><p>l</p>", "<p>k</p><p>l</p>"},
      {"<<!-- -->script>alert(1)<</script>", "&lt;script>alert(1)&lt;"},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<noscript><p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></noscript>"},
      {"<p \"onclick=x\" on=1 a/b=c>1 < 2 &amp; 3 > 0</p>", "<p a b=\"c\">1 &lt; 2 &amp; 3 > 0</p>"},
      {"<div class=\"katex\" style=\"color:red\" data-x=1>k</div><img src=a.png", "<div class=\"katex\" style=\"color:red\" data-x=\"1\">k</div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_author_html(c.in), c.out) << c.in;
  // In a style element just a closing style tag ends the text, so that tag alone gets a backslash,
  // in any case of letters. The script tag after it is then plain style text and stays as it is.
  EXPECT_EQ(inert_style_text("a{} </STYLE><script>x</script> b{}"), "a{} <\\/STYLE><script>x</script> b{}");
}

TEST_F(MarkdownToHtml, RawHtmlIsMadeInertWhileThePagesOwnScriptsStay) {
  // Report and deck share this fragment, so both ways of building a page face the same scripts,
  // handlers and links.
  std::string raw =
      "<script>fetch('private.txt')</script>\n\n<img src=\"x.png\" onerror=\"alert(1)\">\n\n"
      "[go](javascript:alert(1)) <a href=\"javascript:alert(2)\">two</a>\n\n$$E=mc^2$$\n";
  put("r.md", "# R\n\n" + raw);
  auto r = run({{"path", "r.md"}, {"out_path", "r.html"}, {"profile", "report"}});
  ASSERT_TRUE(r) << error_text(r);
  // The style key of the front matter is a second way into the page, besides the body, so it tries
  // to close the style element and open a script.
  put("s.md", "---\nmarp: true\nstyle: |\n  section { color: red; } </style><script>alert(3)</script>\n---\n# S\n\n" + raw);
  auto s = run({{"path", "s.md"}, {"out_path", "s.html"}, {"profile", "slide"}});
  ASSERT_TRUE(s) << error_text(s);
  for (const char* page : {"r.html", "s.html"}) {
    std::string html = slurp(root / page);
    EXPECT_FALSE(has(html, "private.txt")) << page;
    EXPECT_FALSE(has(html, "onerror")) << page;
    // The leading quote limits the search to values that begin with the scheme; the bare word may
    // occur elsewhere in a page.
    EXPECT_FALSE(has(html, "\"javascript:")) << page;
    EXPECT_FALSE(has(html, "<script>alert(3)")) << page;
    EXPECT_TRUE(has(html, "<script src=\"./assets/katex.min.js\"></script>")) << page;
    // The image itself must survive: the handler is removed, not the element that carried it.
    EXPECT_TRUE(has(html, "x.png")) << page;
  }
  // The deck's own inline navigation script has to remain after the author's scripts are gone.
  EXPECT_TRUE(has(slurp(root / "s.html"), "bespoke"));
}

TEST(MarkdownPage, ImageSourcesResolveFromThePagesFolder) {
  pennorak::testing::TempDir project;
  fs::path root = fs::canonical(project.path());
  // Each image exists in one place: a.png beside the source in docs, b.png under the project root.
  fs::create_directories(root / "docs/images");
  std::ofstream(root / "docs/images/a.png") << "x";
  fs::create_directories(root / "images");
  std::ofstream(root / "images/b.png") << "x";
  std::string html = R"(<p><img src="images/a.png"><img src='images/b.png'><IMG src="images/a.png">)"
                     R"(<img src="https://x/y.png"><img data-src="images/a.png" src="z.png"><img src="data:x">)";
  // The source's folder is tried for images/a.png. images/b.png is not there but is found from the
  // root, so it becomes ../images/b.png. Left as they are: the tag in capitals, full and data
  // URLs, and z.png, for which no file exists. A data-src is rewritten like a src, and the quote
  // style is kept.
  std::string out = rewrite_page_images(html, "docs/report.md", "out/report.html", root);
  EXPECT_EQ(out, R"(<p><img src="../docs/images/a.png"><img src='../images/b.png'><IMG src="images/a.png">)"
                 R"(<img src="https://x/y.png"><img data-src="../docs/images/a.png" src="z.png"><img src="data:x">)");
}

}  // namespace
