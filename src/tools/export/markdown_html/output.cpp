/*
 * Builds the finished HTML pages of the export as strings and rewrites local image paths in a
 * converted body. render_document_page wraps a report or résumé body in a header, an optional
 * contents list and the asset links its flags ask for; assemble_marp_page wraps a slide deck and
 * inlines its driver scripts. The script constants are appended after the content they search,
 * each behind the library it calls. rewrite_page_images walks the img tags, lets
 * rewrite_image_sources pick a path under the root, and turns that into one relative to the output
 * page's folder. Nothing is kept between calls.
 */
#include "tools/export/markdown_html/output.h"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/export/markdown_html/texts.h"
#include "util/unicode.h"

namespace pennorak::tools::markdown {
namespace {

namespace fs = std::filesystem;

// Reads a missing key, a non-string value and metadata that is not an object alike as an empty
// string, so callers that must tell an empty value from an absent one ask meta_has_str too.
std::string meta_str(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return {};
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool meta_has_str(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return false;
  auto it = meta.find(key);
  return it != meta.end() && it->is_string();
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Swaps each highlighted-code wrapper for a plain div, because the library draws from elements it
// can replace. Reading textContent turns escaped markup such as "--&gt;" back into "-->" first.
// startOnLoad is off so that the explicit run call, made after the swap, is the one that draws.
constexpr std::string_view kMermaidBlock =
    "<script>\n(function () {\n"
    "  document.querySelectorAll('pre code.language-mermaid').forEach(function (code) {\n"
    "    var pre = code.closest('pre') || code.parentElement;\n"
    "    var div = document.createElement('div');\n"
    "    div.className = 'mermaid';\n"
    "    div.textContent = code.textContent;\n"
    "    pre.replaceWith(div);\n"
    "  });\n"
    "  if (window.mermaid) {\n"
    "    mermaid.initialize({ startOnLoad: false, theme: 'neutral' });\n"
    "    mermaid.run({ querySelector: '.mermaid' });\n"
    "  }\n"
    "})();\n</script>\n";

// Two passes. Inline code such as `$x$` outside pre becomes math first; the length test stops a
// lone "$" from counting as both delimiters. Paragraphs follow, with "$$...$$" handled before
// "$...$", since the single-dollar pattern would otherwise match inside "$$x$$" and leave the
// outer dollars behind. That pattern also excludes '<', so a match in innerHTML cannot run across
// a tag.
constexpr std::string_view kDocumentKatex =
    "<script>\n(function () {\n"
    "  if (!window.katex) return;\n"
    "  var opts = { throwOnError: false };\n"
    "  document.querySelectorAll('code').forEach(function (el) {\n"
    "    if (el.closest('pre')) return;\n"
    "    var t = el.textContent;\n"
    "    if (t.length < 2 || t[0] !== '$' || t[t.length - 1] !== '$') return;\n"
    "    try {\n"
    "      var span = document.createElement('span');\n"
    "      span.innerHTML = katex.renderToString(t.slice(1, -1), opts);\n"
    "      el.replaceWith(span);\n"
    "    } catch (e) {}\n"
    "  });\n"
    "  document.querySelectorAll('p').forEach(function (p) {\n"
    "    var h = p.innerHTML;\n"
    "    if (h.indexOf('$$') >= 0) h = h.replace(/\\$\\$([\\s\\S]+?)\\$\\$/g, function (_, m) {\n"
    "      return '<div class=\"katex-display\">' + katex.renderToString(m, Object.assign({ displayMode: true }, opts)) + '</div>';\n"
    "    });\n"
    "    h = h.replace(/\\$([^$\\n<]+)\\$/g, function (_, m) { return katex.renderToString(m, opts); });\n"
    "    p.innerHTML = h;\n"
    "  });\n"
    "})();\n</script>\n";

// Touches only elements without child elements: assigning innerHTML would destroy the children,
// and a parent and its child would both be rendered. The node list is fixed before the loop, so
// spans that KaTeX adds are not visited.
constexpr std::string_view kSlideKatex =
    "<script>\n(function () {\n"
    "  if (!window.katex) return;\n"
    "  document.querySelectorAll('p, span, div').forEach(function (el) {\n"
    "    if (el.children.length) return;\n"
    "    var t = el.textContent;\n"
    "    if (!/\\$[^$\\n]+\\$/.test(t)) return;\n"
    "    try { el.innerHTML = katex.renderToString(t.replace(/\\$/g, ''), { throwOnError: false }); } catch (e) {}\n"
    "  });\n"
    "})();\n</script>\n";

// The raw strings need the "x" delimiter because titles such as "全屏 (f)" put a parenthesis right
// before a quote, which would end a plain raw string early.
constexpr std::string_view kSlideControls =
    R"x(<div class="bespoke-marp-osc"><button data-bespoke-marp-osc="prev" tabindex="-1" title="上一页">Previous slide</button>)x"
    R"x(<span data-bespoke-marp-osc="page"></span>)x"
    R"x(<button data-bespoke-marp-osc="next" tabindex="-1" title="下一页">Next slide</button>)x"
    R"x(<button data-bespoke-marp-osc="fullscreen" tabindex="-1" title="全屏 (f)">Toggle fullscreen</button>)x"
    R"x(<button data-bespoke-marp-osc="overview" tabindex="-1" title="概览 (o)">Toggle overview view</button>)x"
    R"x(<button data-bespoke-marp-osc="presenter" tabindex="-1" title="演讲者模式 (p)">Open presenter view</button></div>)x"
    "\n";

// The folders above a file, without its name: "docs/a/b.md" gives "docs", "a", and "b.md" gives an
// empty list.
std::vector<std::string> parent_components(std::string_view p) {
  return normal_path_components(fs::path(std::string(p)).parent_path());
}

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "/")); }

}  // namespace

// Escapes the double quote as well, so the result fits both element text and a double-quoted
// attribute such as the contents links' href. Apply it once per value: a second pass would turn
// "&amp;" into "&amp;amp;".
std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_document_page(MarkdownProfile profile, std::string_view lang, const DocumentConversion& doc,
                                 std::string_view body_html, const MarkdownOptions& options, bool katex, bool mermaid,
                                 bool highlight, std::string_view theme_file) {
  const auto& meta = doc.meta;
  // A title key of any type blocks the fallback to name. With title 5 and name "A", nothing is
  // given: a report gets no heading and its <title> reads "Document".
  bool has_title = meta.is_object() && meta.contains("title");
  // The heading the front matter gives, if any; only the page's <title>
  // falls back to a stand-in, so nothing the author never wrote is printed.
  std::optional<std::string> given = has_title ? (meta_has_str(meta, "title") ? std::optional(meta_str(meta, "title")) : std::nullopt)
                                     : meta_has_str(meta, "name") ? std::optional(meta_str(meta, "name"))
                                                                  : std::nullopt;
  // Escaped here once; the report heading further down reuses this string and must not escape it
  // again.
  std::string title = escape_html_text(given.value_or("Document"));
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>{}</title>\n"
      "<link rel=\"stylesheet\" href=\"./assets/{}\"/>",
      lang, title, theme_file);
  // These sheets come after the theme's, so where rules are equally specific theirs win.
  if (highlight) page += "<link rel=\"stylesheet\" href=\"./assets/highlight.css\"/>";
  if (katex) page += "<link rel=\"stylesheet\" href=\"./assets/katex.min.css\"/>";
  page += "\n</head>\n<body>\n";

  std::string header;
  if (profile == MarkdownProfile::Resume) {
    // Résumés work from name and title separately instead of using the given heading: name "Ann"
    // with title "Engineer" yields an h1 of "Ann" and a role line of "Engineer". When both hold
    // the same text, the role line is dropped so it is not printed twice.
    std::string name = meta_has_str(meta, "name")    ? meta_str(meta, "name")
                       : meta_has_str(meta, "title") ? meta_str(meta, "title")
                                                     : "";
    std::string heading = name.empty() ? "" : fmt::format("<h1>{}</h1>", escape_html_text(name));
    std::string role;
    if (meta_has_str(meta, "title") &&
        !(meta_has_str(meta, "name") && meta_str(meta, "name") == meta_str(meta, "title")))
      role = fmt::format("<div class=\"role\">{}</div>", escape_html_text(meta_str(meta, "title")));
    std::vector<std::string> contacts;
    // This list fixes the display order, whatever order the front matter uses. Blank values are
    // skipped so that they leave no stray separator between their neighbours.
    for (const char* key : {"email", "phone", "location", "website", "github", "linkedin"})
      if (meta_has_str(meta, key) && !blank(meta_str(meta, key))) contacts.push_back(escape_html_text(meta_str(meta, key)));
    std::string contact =
        contacts.empty() ? "" : fmt::format("<div class=\"contact\">{}</div>", fmt::join(contacts, " · "));
    // An empty header element would still be styled and take up space, so none is written when all
    // three parts are empty.
    if (!heading.empty() || !role.empty() || !contact.empty())
      header = fmt::format("<header class=\"resume-header\">{}{}{}</header>", heading, role, contact);
  } else {
    std::string author = meta_has_str(meta, "author") ? escape_html_text(meta_str(meta, "author")) : "";
    // One slot for two keys: a string date wins, and the subtitle shows only when there is no such
    // date.
    std::string second = meta_has_str(meta, "date")       ? escape_html_text(meta_str(meta, "date"))
                         : meta_has_str(meta, "subtitle") ? escape_html_text(meta_str(meta, "subtitle"))
                                                          : "";
    bool has_author = meta_has_str(meta, "author");
    bool has_second = meta_has_str(meta, "date") || meta_has_str(meta, "subtitle");
    std::string text = has_author && has_second ? author + " · " + second : has_author ? author : second;
    std::string meta_line = text.empty() ? "" : fmt::format("<div class=\"meta\">{}</div>", text);
    std::string heading = given && !given->empty() ? fmt::format("<h1>{}</h1>", title) : "";
    if (!heading.empty() || !meta_line.empty())
      header = fmt::format("<div class=\"cover\">{}{}</div>", heading, meta_line);
  }

  std::string toc;
  // Contents lists belong to reports alone, and an empty one is left out together with its
  // heading.
  if (profile == MarkdownProfile::Report && options.toc && !doc.toc.empty()) {
    std::string items;
    for (const auto& e : doc.toc)
      items += fmt::format("<li{}><a href=\"#{}\">{}</a></li>\n", e.level == 3 ? " class=\"level-3\"" : "",
                           escape_html_text(e.id), escape_html_text(e.text));
    toc = fmt::format("<nav class=\"toc no-print\"><h2>目录</h2><ul>{}</ul></nav>", items);
  }
  // The body goes in as it comes, already HTML, whereas the header and contents entries were
  // escaped above.
  page += fmt::format("{}{}<main class=\"{}\">{}</main>\n", header, toc,
                      profile == MarkdownProfile::Resume ? "content resume-main" : "content markdown-body", body_html);
  // Order matters: the library tag must precede its driver, which looks for window.katex as soon
  // as it runs, and both must follow <main> so that the elements they query exist.
  if (katex) {
    page += "<script src=\"./assets/katex.min.js\"></script>\n";
    page += kDocumentKatex;
  }
  if (mermaid) {
    page += "<script src=\"./assets/mermaid.min.js\"></script>\n";
    page += kMermaidBlock;
  }
  page += "</body></html>";
  return page;
}

std::string assemble_marp_page(std::string_view lang, std::string_view deck_html, std::string_view deck_css, bool katex,
                               bool mermaid, std::string_view asset_prefix) {
  // Trimming first lets the prefix and suffix tests below see the wrapper even when the renderer
  // surrounds it with newlines.
  std::string_view html = util::trim_ascii(deck_html);
  constexpr std::string_view open = "<div class=\"marpit\">";
  std::string deck;
  // The opening tag has 20 characters and "</div>" has 6, so 26 is the shortest complete wrapper
  // and the length passed to substr cannot go below zero. The wrapper's class is exchanged for the
  // id; a deck that already carries the id stays as it is, and anything else gets wrapped.
  if (html.size() >= 26 && html.starts_with(open) && html.ends_with("</div>"))
    deck = fmt::format("<div id=\":$p\">{}</div>", html.substr(open.size(), html.size() - open.size() - 6));
  else if (html.find("id=\":$p\"") != std::string_view::npos)
    deck = std::string(html);
  else
    deck = fmt::format("<div id=\":$p\">{}</div>", html);
  std::string css(deck_css);
  // Keeps the selectors in step with the id given to the deck. In CSS the colon and dollar need
  // backslashes, so 10 characters become 9, and the search resumes 9 further on, just past the
  // replacement.
  for (std::size_t pos = css.find("div.marpit"); pos != std::string::npos; pos = css.find("div.marpit", pos + 9))
    css.replace(pos, 10, "div#\\:\\$p");

  // The deck's own CSS follows the bundled sheet so that it wins ties. A bundled text that is not
  // found leaves an empty element here and in the scripts below, not an error.
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      "<meta name=\"viewport\" content=\"width=device-width,height=device-height,initial-scale=1\"/>\n"
      "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\"/>\n<title>Slide</title>\n<style>{}</style>\n"
      "<style>{}</style>\n",
      lang, markdown_text("bundle/bespoke.css").value_or(""), css);
  if (katex) page += fmt::format("<link rel=\"stylesheet\" href=\"{}katex.min.css\"/>\n", asset_prefix);
  page += "</head>\n<body>\n";
  page += kSlideControls;
  // The deck must be in the page before the inlined scripts, which run as soon as the browser
  // reaches them.
  page += deck;
  page += "\n<script>";
  page += markdown_text("bundle/marp-browser.js").value_or("");
  page += "</script>\n<script>";
  page += markdown_text("bundle/bespoke.js").value_or("");
  page += "</script>\n";
  if (katex) {
    page += fmt::format("<script src=\"{}katex.min.js\"></script>\n", asset_prefix);
    page += kSlideKatex;
  }
  if (mermaid) {
    page += fmt::format("<script src=\"{}mermaid.min.js\"></script>\n", asset_prefix);
    page += kMermaidBlock;
  }
  page += "</body></html>";
  return page;
}

// Drops "..", rather than applying it: "a/../b" gives "a", "b". Paths whose ".." must take effect
// go through rewrite_image_sources first. Root parts go too, so "/docs/a.md" gives "docs", "a.md".
std::vector<std::string> normal_path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& c : path) {
    std::string s = c.string();
    if (s.empty() || s == "." || s == ".." || c == path.root_name() || c == path.root_directory()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string rewrite_image_sources(const fs::path& root, const std::vector<std::string>& base, std::string_view source) {
  std::string value(source);
  // Backslash paths are accepted on every platform by turning them into slashes before the path is
  // split.
  for (auto& ch : value)
    if (ch == '\\') ch = '/';
  // Takes the starting folder by value, so base survives for the caller. A ".." with nothing left
  // to pop is ignored, which keeps the result free of leading ".." parts: from "docs",
  // "../../x.png" gives "x.png".
  auto resolve = [&](std::vector<std::string> parts) {
    for (const auto& c : fs::path(value)) {
      std::string s = c.string();
      if (s == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!s.empty() && s != "." && s != "/") {
        parts.push_back(std::move(s));
      }
    }
    return join(parts);
  };
  // The document's folder is tried first, then the root: with base "docs", "img/a.png" means
  // "docs/img/a.png" if that exists, else "img/a.png". When neither exists the first reading is
  // returned. The error_code overload makes a failed lookup count as absent instead of throwing.
  std::string first = resolve(base);
  std::error_code ec;
  if (fs::exists(root / first, ec)) return first;
  std::string second = resolve({});
  if (fs::exists(root / second, ec)) return second;
  return first;
}

std::string rewrite_page_images(std::string_view html, std::string_view path_arg, std::string_view output_rel,
                                const fs::path& root) {
  auto base = parent_components(path_arg);
  auto out_dir = parent_components(output_rel);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = html.find("<img", pos);
    if (at == std::string_view::npos) break;
    out.append(html.substr(pos, at - pos));
    // Takes the first '>' as the tag's end. That holds for tags written by sanitize_author_html,
    // which stores '>' in attribute values as "&gt;".
    std::size_t end = html.find('>', at);
    // An unfinished tag is copied unchanged by the final append, along with all that follows.
    if (end == std::string_view::npos) {
      pos = at;
      break;
    }
    std::string tag(html.substr(at, end - at + 1));
    pos = end + 1;
    std::size_t vstart = std::string::npos, vend = std::string::npos;
    for (char q : {'"', '\''}) {
      std::size_t s = tag.find(std::string("src=") + q);
      if (s == std::string::npos) continue;
      std::size_t e = tag.find(q, s + 5);
      if (e == std::string::npos) continue;
      // "src=" plus the quote is 5 characters, so this is where the value begins; both offsets
      // count within tag, not html.
      vstart = s + 5;
      vend = e;
      break;
    }
    if (vstart == std::string::npos) {
      out += tag;
      continue;
    }
    std::string old = tag.substr(vstart, vend - vstart);
    std::string_view v = util::trim_ascii(old);
    // Remote and inline images do not depend on the page's folder and stay untouched.
    if (v.starts_with("http://") || v.starts_with("https://") || v.starts_with("data:") || v.starts_with("//")) {
      out += tag;
      continue;
    }
    auto image = normal_path_components(fs::path(rewrite_image_sources(root, base, v)));
    // Whole components are compared, so "doc" and "docs" share nothing. For a page in "docs/out"
    // and the image "docs/img/a.png", one component is shared; the remaining "out" becomes "..",
    // giving "../img/a.png".
    std::size_t shared = 0;
    while (shared < image.size() && shared < out_dir.size() && image[shared] == out_dir[shared]) ++shared;
    std::vector<std::string> rel;
    for (std::size_t i = shared; i < out_dir.size(); ++i) rel.emplace_back("..");
    for (std::size_t i = shared; i < image.size(); ++i) rel.push_back(image[i]);
    std::string value = rel.empty() ? "." : join(rel);
    tag.replace(vstart, vend - vstart, value);
    out += tag;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace pennorak::tools::markdown
