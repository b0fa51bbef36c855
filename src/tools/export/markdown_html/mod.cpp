/*
 * Implements the tool that turns a project's Markdown file into an HTML page, and declares the two
 * tools for its templates. The handler checks arguments and input, converts the text in the engine
 * host, sanitizes the returned HTML, assembles a page and writes it with the asset files it needs.
 * Slides and documents take separate branches that meet again at writing, joined by the page text
 * and a record of the assets asked for. A planner declares the paths the handler will touch, so
 * the two must derive the output and assets locations alike.
 */
#include "tools/export/markdown_html/mod.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_state.h"
#include "core/file_read.h"
#include "tools/changed_paths.h"
#include "tools/export/export_args.h"
#include "tools/io_plan.h"
#include "tools/export/markdown_html/convert.h"
#include "tools/export/markdown_html/output.h"
#include "tools/export/markdown_html/sanitize.h"
#include "tools/export/markdown_html/texts.h"
#include "tools/export/markdown_html/themes.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;
namespace fs = std::filesystem;
using namespace markdown;

// Checks the whole text, one code point at a time; empty text is valid. For C3 A9 the lead byte
// gives n = 2 and the bits 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. Zero marks a byte that cannot start one,
    // such as a stray continuation byte 0x80.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Also refuses a sequence cut off by the end of the text, which keeps the reads below within
    // bounds.
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Well-formed bits are not enough: overlong forms, surrogates and values above 0x10FFFF are
    // refused. C0 80 decodes to 0, which is below 0x80 and so too small for two bytes.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Lenient by design of its checks: options that are missing or of the wrong type keep their
// defaults and raise no error.
MarkdownOptions parse_markdown_options(const nlohmann::json& args) {
  MarkdownOptions o;
  auto it = args.find("options");
  if (it == args.end() || !it->is_object()) return o;
  // A switch goes off only with an explicit false. A missing key or a value such as "no" or 0
  // leaves it on.
  auto flag = [&](const char* key) {
    auto f = it->find(key);
    return f == it->end() || !f->is_boolean() || f->get<bool>();
  };
  o.toc = flag("toc");
  o.math = flag("math");
  o.highlight = flag("highlight");
  o.mermaid = flag("mermaid");
  if (auto l = it->find("lang"); l != it->end() && l->is_string()) o.lang = l->get<std::string>();
  return o;
}

// The project-relative text of a path under the root, or nothing.
std::optional<std::string> relative_asset_path(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return std::nullopt;
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  std::string s = rest.generic_string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s.empty() ? "." : s;
}

std::expected<void, std::string> write_file(const fs::path& root, const fs::path& path, std::string_view text) {
  auto r = core::write_project_file(root, path,
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                    core::WriteMode::Replace);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Which asset files a page needs. Slides leave theme and highlight off, documents set theme and
// take highlight from the options.
struct AssetAsk {
  bool theme = false, highlight = false, katex = false, mermaid = false;
};

// Collects the full list of files first and writes them after, returning the paths written in that
// order. A failed write stops the rest and returns its error.
std::expected<std::vector<fs::path>, std::string> write_markdown_assets(const fs::path& root, const fs::path& dir,
                                                                         const std::string& theme_file,
                                                                         const std::string& theme_css, AssetAsk ask) {
  if (auto r = core::create_project_dirs(root, dir); !r) return std::unexpected(r.error().text());
  // The texts are views, so theme_css must outlive the writing loop; as a reference to the
  // caller's string it does.
  std::vector<std::pair<std::string, std::string_view>> files;
  if (ask.theme) files.emplace_back(theme_file, theme_css);
  if (ask.highlight) files.emplace_back("highlight.css", markdown_text("bundle/highlight.css").value_or(""));
  if (ask.katex) {
    files.emplace_back("katex.min.js", markdown_text("bundle/katex.min.js").value_or(""));
    files.emplace_back("katex.min.css", markdown_text("bundle/katex.min.css").value_or(""));
  }
  if (ask.mermaid) {
    // A missing mermaid script is an error, raised before any file is written, where the other
    // bundled texts fall back to an empty file.
    auto m = markdown_text("bundle/mermaid.min.js");
    if (!m) return std::unexpected(std::string("mermaid.min.js is not built into this program"));
    files.emplace_back("mermaid.min.js", *m);
  }
  std::vector<fs::path> written;
  for (const auto& [name, text] : files) {
    if (auto r = write_file(root, dir / name, text); !r) return std::unexpected(r.error());
    written.push_back(dir / name);
  }
  return written;
}

// Cheap checks come first: arguments, theme, source size and encoding, then the output path, and
// only then the conversion in its host process. Argument problems return invalid_args, while
// failures in reading, converting or writing return execution errors.
ToolResult run_markdown_to_html(const ToolContext& ctx, nlohmann::json args) {
  auto path = required_str_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto out_path = required_str_arg(args, "out_path");
  if (!out_path) return std::unexpected(out_path.error());
  auto profile_text = required_str_arg(args, "profile");
  if (!profile_text) return std::unexpected(profile_text.error());
  auto profile = parse_profile(*profile_text);
  if (!profile)
    return std::unexpected(
        ToolError::invalid_args(fmt::format("profile must be slide, report, or resume (got {})", *profile_text)));

  const MarkdownTheme* theme = &default_markdown_theme(*profile);
  // A template that is absent or not a string leaves the profile's default theme in place. A
  // string must name a known theme of the same profile, so report/github-light is refused for
  // slide.
  if (auto t = args.find("template"); t != args.end() && t->is_string()) {
    std::string id = t->get<std::string>();
    theme = find_markdown_theme(id);
    if (!theme)
      return std::unexpected(ToolError::invalid_args(fmt::format("unknown template: {}. Available: {}", id,
                                                                 fmt::join(list_profile_theme_ids(*profile), ", "))));
    if (theme->profile != *profile)
      return std::unexpected(ToolError::invalid_args(fmt::format(
          "template {} is for profile {}, not {}", id, profile_name(theme->profile), profile_name(*profile))));
  }
  MarkdownOptions options = parse_markdown_options(args);

  auto source = resolve_export_source(ctx, *path);
  if (!source) return std::unexpected(source.error());
  // The size limit holds before the file is read: a huge file is never read.
  PNK_TRY(auto opened, open_input(ctx.project_root, *source, O_RDONLY, core::kNoWholeReadLimit));
  struct stat st;
  // If fstat fails, the check is passed over and the read below still carries the same limit. That
  // limit also matters for a file that grows after this point.
  if (::fstat(opened.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxMarkdownBytes)
    return std::unexpected(ToolError::invalid_args(markdown_too_large_text(static_cast<std::uint64_t>(st.st_size))));
  auto read = core::read_fd_to_end(opened.release(), kMaxMarkdownBytes);
  if (!read) return std::unexpected(ToolError::execution(read.error()));
  std::string markdown = std::move(*read);
  // The text goes into a JSON payload next, and serializing that throws on invalid UTF-8; checking
  // here gives a clear message instead.
  if (!valid_utf8(markdown)) return std::unexpected(ToolError::execution("stream did not contain valid UTF-8"));
  // The size was settled above, so what this adds is mainly the slide count, reported here as an
  // argument error before a host is started.
  if (auto m = check_markdown_limits(*profile, markdown)) return std::unexpected(ToolError::invalid_args(*m));

  auto effective = refuse_skill_run_output(*out_path);
  if (!effective) return std::unexpected(ToolError::invalid_args(effective.error()));
  // The output path is returned to the caller inside JSON, which needs valid UTF-8 as well.
  if (!valid_utf8(*effective)) return std::unexpected(ToolError::invalid_args("invalid out_path"));
  auto target = ctx.write_path(*effective);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  // Done before the conversion, so an output folder that cannot be made fails early.
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *target));

  std::string theme_css = build_theme_css(*theme);
  std::string theme_file = theme_css_file_name(*theme);
  std::string display = *effective;
  std::replace(display.begin(), display.end(), '\\', '/');
  // Assets sit beside the page, which refers to them as ./assets/. plan_markdown_to_html derives
  // the same folder from the path's text and must change along with this.
  fs::path assets_dir = target->parent_path().empty() ? fs::path(".") / "assets" : target->parent_path() / "assets";

  ConversionLimits limits;
  // Without application state the pointer stays null, its default in ConversionLimits.
  if (ctx.app_state) limits.ready = ctx.app_state->ready_hosts.get();
  std::string page;
  AssetAsk ask;
  if (*profile == MarkdownProfile::Slide) {
    auto slash = theme->id.find('/');
    // The part after the slash is the name given to the slide driver: slide/default gives default,
    // and an id without a slash gives default too.
    std::string_view name = slash == std::string_view::npos ? std::string_view("default") : theme->id.substr(slash + 1);
    auto conv = convert_slides_js(markdown, theme_css, name, limits);
    if (!conv) return std::unexpected(ToolError::execution(conv.error()));
    // Sanitizing comes first, so the image rewrite works on the HTML that remains. It gets both
    // the source path and the output path, as the page may end up in another folder than its
    // source.
    std::string html = rewrite_page_images(sanitize_author_html(conv->html), *path, display, ctx.project_root);
    // A library is included only if the option allows it and the converted text needs it.
    ask.katex = options.math && conv->needs_katex;
    ask.mermaid = options.mermaid && conv->needs_mermaid;
    // Slide styles go into the page itself as text, so no theme file is asked for, and the assets
    // prefix is empty when neither library is used.
    page = assemble_marp_page(options.lang, html, inert_style_text(conv->css), ask.katex, ask.mermaid,
                              ask.katex || ask.mermaid ? "./assets/" : "");
  } else {
    // Two resume themes need the grid layout, and the driver must know it while converting; the
    // flag is false for the others.
    bool grid = theme->id == "resume/two-col" || theme->id == "resume/even";
    auto conv = convert_document_js(markdown, options, grid, limits);
    if (!conv) return std::unexpected(ToolError::execution(conv.error()));
    std::string body = rewrite_page_images(sanitize_author_html(conv->body_html), *path, display, ctx.project_root);
    // Documents link their theme as a file, so they write at least that one asset, unlike slides,
    // which may need none.
    ask.theme = true;
    ask.highlight = options.highlight;
    ask.katex = options.math && conv->needs_katex;
    ask.mermaid = options.mermaid && conv->needs_mermaid;
    page = render_document_page(*profile, options.lang, *conv, body, options, ask.katex, ask.mermaid, ask.highlight,
                                theme_file);
  }

  std::vector<std::string> written;
  // Assets are written before the page, so a failure among them returns without putting a page in
  // place that refers to missing files.
  if (ask.theme || ask.highlight || ask.katex || ask.mermaid) {
    auto files = write_markdown_assets(ctx.project_root, assets_dir, theme_file, theme_css, ask);
    if (!files) return std::unexpected(ToolError::execution(files.error()));
    for (const auto& f : *files)
      if (auto rel = relative_asset_path(ctx.project_root, f)) written.push_back(*rel);
  }
  if (auto r = write_file(ctx.project_root, *target, page); !r) return std::unexpected(ToolError::execution(r.error()));
  if (auto rel = relative_asset_path(ctx.project_root, *target)) written.push_back(*rel);
  // Sorting comes first because unique removes only neighbouring duplicates. It also gives the
  // list a stable order whatever was written first.
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  return nlohmann::json{{"path", display},
                        {"profile", profile_name(*profile)},
                        {"template", theme->id},
                        {"written_paths", written}};
}

// Declares the handler's file access before it runs: a read of the source, a write of the page and
// a tree write for the assets. The output goes through refuse_skill_run_output as in the handler,
// so both work from the same path.
PlanStep plan_markdown_to_html(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  const std::string* out_path = p.str("out_path");
  if (!out_path) return std::unexpected(ToolError::invalid_args("out_path required"));
  auto output = refuse_skill_run_output(*out_path);
  if (!output) return std::unexpected(ToolError::invalid_args(output.error()));
  PNK_TRY_VOID(p.push(*output, IoAccess::Write));
  std::string_view name = final_component(*output);
  std::string assets = "assets";
  if (name.size() < output->size()) {
    // The index of the separator before the file name. For docs/out.html it is 13 - 8 - 1 = 4,
    // giving docs/assets; for /out.html it is 0, giving /assets. A bare out.html has no separator
    // and keeps assets.
    std::size_t sep = output->size() - name.size() - 1;
    assets = sep == 0 ? "/assets" : output->substr(0, sep) + "/assets";
  }
  // Claimed even for a page that will need no assets, since that is known only after the
  // conversion.
  return p.push(assets, IoAccess::WriteTree);
}

}  // namespace

// The schema repeats rules kept in code: the required list matches the handler's required_str_arg
// calls, and the option defaults match MarkdownOptions. Change them together, or callers will be
// told something the handler does not do.
ToolSpec markdown_to_html_spec() {
  return {.name = "markdown_to_html",
          .label = "Markdown 转 HTML",
          .description = "Convert a Markdown (.md) file in the project sandbox to static HTML (slide / report / resume). "
          "Prerequisite: skill_read markdown once per conversation; new documents should call markdown_list_templates "
          "and markdown_read_template first. Prefer bundled offline assets (./assets/...); external links in body are "
          "allowed. Output MUST be under project root, NOT .cache/skill-run/.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string", "description": "Project-relative .md source file"},
              "out_path": {
                "type": "string",
                "description": "Output .html file or directory (directory writes index.html + assets/)"
              },
              "profile": {"type": "string", "enum": ["slide", "report", "resume"]},
              "template": {"type": "string", "description": "Template id, e.g. slide/default, report/github-light"},
              "options": {
                "type": "object",
                "properties": {
                  "toc": {"type": "boolean", "default": true},
                  "math": {"type": "boolean", "default": true},
                  "highlight": {"type": "boolean", "default": true},
                  "mermaid": {"type": "boolean", "default": true},
                  "lang": {"type": "string", "default": "zh-CN"}
                }
              }
            },
            "required": ["path", "out_path", "profile"]
          })json"),
          .handler = run_markdown_to_html,
          .plan = plan_markdown_to_html,
          .changed_paths = changed_written_paths_or_path};
}

// Takes no arguments and, like the template reader below, sets no plan or changed paths.
ToolSpec markdown_list_templates_spec() {
  return {.name = "markdown_list_templates",
          .label = "列出 Markdown 模板",
          .description = "List built-in Markdown HTML templates for slide / report / resume profiles.",
          .parameters = nlohmann::json::parse(R"json({"type": "object", "properties": {}})json"),
          .handler = markdown::list_templates};
}

// The template id has the same form as the template argument of markdown_to_html, profile first
// and then the theme name.
ToolSpec markdown_read_template_spec() {
  return {.name = "markdown_read_template",
          .label = "读取 Markdown 模板",
          .description = "Read example Markdown (with frontmatter) for a built-in template id.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {"template": {"type": "string", "description": "Template id, e.g. report/github-light"}},
            "required": ["template"]
          })json"),
          .handler = markdown::read_template};
}

}  // namespace pennorak::tools
