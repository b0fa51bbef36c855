/*
 * Converts Markdown to HTML parts by running JavaScript in a separate host process, and holds both
 * ends of that exchange. The calling side checks limits, wraps the input as a JSON payload, sends
 * one request line to the host and polls for a line with a result or an error. The host side loads
 * the libraries on an engine thread while its main thread reads the request, then runs the driver
 * and writes the answer to standard output. The driver's result is itself JSON text, which the
 * parse functions turn into records.
 */
#include "tools/export/markdown_html/convert.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "jsc/engine.h"
#include "jsc/host_process.h"
#include "tools/export/markdown_html/texts.h"

namespace pennorak::tools::markdown {
namespace {

constexpr std::string_view kTimeoutText = "markdown conversion timeout";

// The libraries every conversion needs, loaded into a fresh engine before
// the conversion is known, so a host started ahead has them ready. A
// failure is kept for the conversion to report.
struct MarkdownEngine {
  // Used from the thread that built it: the host makes this object and runs the conversion on the
  // same engine thread.
  jsc::Engine e;
  std::string failure;

  MarkdownEngine() {
    // A shim that is not built in becomes empty text here, while a missing bundle below is
    // recorded as a failure.
    auto text = [](std::string_view name) { return markdown_text(name).value_or(std::string_view{}); };
    if (auto r = e.evaluate(text("scripts/console-shim.js"), "console-shim.js"); !r) {
      failure = fmt::format("polyfill failed: {}", r.error());
      return;
    }
    const std::string_view bundles[] = {"bundle/marked.js", "bundle/markdown-bundle.js"};
    for (std::size_t i = 0; i < std::size(bundles); ++i) {
      auto source = markdown_text(bundles[i]);
      if (!source) {
        failure = fmt::format("bundle {} failed: not built in", i);
        return;
      }
      if (auto r = e.evaluate(*source, bundles[i]); !r) {
        failure = fmt::format("bundle {} failed: {}", i, r.error());
        return;
      }
      // The shim goes in between the two bundles, after marked.js has loaded and before
      // markdown-bundle.js is evaluated. Moving it past the loop would let the second bundle start
      // without it.
      if (i == 0)
        if (auto r = e.evaluate(text("scripts/marked-shim.js"), "marked-shim.js"); !r) {
          failure = fmt::format("marked shim failed: {}", r.error());
          return;
        }
    }
  }
};

// Runs one conversion on a prepared engine: the slide library if needed, the unwrap shim, then the
// driver call, whose value is settled as a promise and turned into text. Errors come back as text,
// with a load failure from the constructor reported first.
std::expected<std::string, std::string> run_markdown_js(MarkdownEngine& ready, ConversionKind kind,
                                                        const std::string& payload, const std::string& driver,
                                                        std::chrono::milliseconds limit) {
  if (!ready.failure.empty()) return std::unexpected(ready.failure);
  jsc::Engine& e = ready.e;
  // Stops library, driver and promise-job code alike once the time is spent.
  e.set_cpu_budget(std::chrono::duration<double>(limit).count());
  // Running out of time can surface as an error from whichever step was active, so a spent budget
  // replaces that step's own message with the timeout text.
  auto failed = [&](std::string text) -> std::unexpected<std::string> {
    return std::unexpected(e.budget_spent() ? std::string(kTimeoutText) : std::move(text));
  };
  auto text = [](std::string_view name) { return markdown_text(name).value_or(std::string_view{}); };
  // Loaded here and not in the constructor because a host started ahead does not yet know the
  // kind. It is called bundle 2 since the constructor numbers its own bundles 0 and 1.
  if (kind == ConversionKind::Slides) {
    auto source = markdown_text("bundle/marpit.js");
    if (!source) return std::unexpected(std::string("bundle 2 failed: not built in"));
    if (auto r = e.evaluate(*source, "bundle/marpit.js"); !r) return failed(fmt::format("bundle 2 failed: {}", r.error()));
  }
  if (auto r = e.evaluate(text("scripts/unwrap-shim.js"), "unwrap-shim.js"); !r)
    return failed(fmt::format("unwrap shim failed: {}", r.error()));

  // The driver text must be a function expression. Dumping the payload once more makes it a
  // JavaScript string literal, so a payload of {"a":1} is passed as "{\"a\":1}" and the driver
  // receives text, not an object.
  std::string call = fmt::format("({})({})", driver, nlohmann::json(payload).dump());
  auto value = e.evaluate(call, "driver.js");
  if (!value) return failed(fmt::format("conversion failed: {}", value.error()));
  // The job queue runs as the call returns: a job that ran out of time
  // leaves the engine terminated.
  if (e.budget_spent()) return std::unexpected(std::string(kTimeoutText));
  auto settled = e.settle(*value);
  if (!settled) return failed(fmt::format("microtask failed: {}", settled.error()));
  if (e.budget_spent()) return std::unexpected(std::string(kTimeoutText));
  using State = jsc::Engine::Settled::State;
  // With the job queue already run, a promise that is still pending has nothing left here to
  // complete it, so it is an error and not a reason to wait.
  if (settled->state == State::Pending) return std::unexpected(std::string("conversion promise pending"));
  if (settled->state == State::Rejected) {
    return std::unexpected(fmt::format("conversion rejected: {}", e.display(settled->value)));
  }
  JSValueRef v = settled->value;
  std::string out;
  JSValueRef exc = nullptr;
  // Turning a value into a string can run script and throw, so the exception is collected and a
  // spent budget is checked through failed.
  if (!e.to_string(v, out, jsc::LoneSurrogate::Replacement, &exc)) return failed(e.exception_text(exc));
  return out;
}

// True only for a real JSON true: a missing key, 1 or "true" all give false. The parse functions
// make sure j is an object first.
bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string markdown_too_large_text(std::uint64_t size) {
  return fmt::format("Markdown 超过规模上限（{} 字节 > {} 字节），请拆分后重试", size, kMaxMarkdownBytes);
}

// Returns a message when the text is over a limit, nothing when it passes. Size is counted in
// bytes and applies to all profiles; the slide count applies to slides alone.
std::optional<std::string> check_markdown_limits(MarkdownProfile profile, std::string_view markdown) {
  if (markdown.size() > kMaxMarkdownBytes) return markdown_too_large_text(markdown.size());
  if (profile != MarkdownProfile::Slide) return std::nullopt;
  std::string_view counted = markdown;
  // Front matter is left out of the count so that its closing dashes do not add a slide. In
  // "---\ntheme: x\n---\n# A\n---\n# B" the closing line is found at 12, counting starts at "# A",
  // and the one separator left gives 2 slides. Front matter that is never closed stays in the
  // counted text.
  if (markdown.starts_with("---")) {
    std::size_t end = markdown.find("\n---", 3);
    if (end != std::string_view::npos) {
      counted = markdown.substr(end + 4);
      if (counted.starts_with('\n')) counted.remove_prefix(1);
    }
  }
  // One slide exists before any separator. This is a plain text scan: a separator is a newline
  // followed by three dashes, whatever comes after them.
  std::size_t slides = 1;
  for (std::size_t pos = counted.find("\n---"); pos != std::string_view::npos; pos = counted.find("\n---", pos + 4))
    ++slides;
  if (slides > kMaxSlides) return fmt::format("幻灯片页数超过上限（{} > {}），请拆分后重试", slides, kMaxSlides);
  return std::nullopt;
}

std::expected<std::string, std::string> run_markdown_conversion(ConversionKind kind, const nlohmann::json& payload,
                                                                std::string_view driver, ConversionLimits limits) {
  std::string text;
  // dump throws on strings that are not valid UTF-8, so that becomes an error result before a host
  // is started.
  try {
    text = payload.dump();
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format("serialize payload: {}", ex.what()));
  }
  // In the engine host: the engine's time limit cannot stop native work
  // such as one long regular-expression match, a killed process can.
  auto host = jsc::HostProcess::start(limits.ready, limits.host, limits.memory_mib, kMarkdownHostFlag);
  if (!host) return std::unexpected(fmt::format("spawn conversion host: {}", host.error()));
  // The payload travels as a string inside the request, already serialized, and the host hands
  // that string on to the driver without parsing it.
  nlohmann::json request{{"kind", kind == ConversionKind::Slides ? "slides" : "document"},
                         {"payload", std::move(text)},
                         {"driver", driver},
                         {"limit_ms", limits.script.count()}};
  // The clock starts once the host is there. By default the script gets 60 s and this wait 62 s,
  // which leaves 2 s for the host to report its own timeout.
  auto deadline = std::chrono::steady_clock::now() + limits.wait;
  bool sent = jsc::send_json_line(host->fd(), request);
  while (sent) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kTimeoutText));
    std::optional<nlohmann::json> line;
    // Waiting in slices of 50 ms lets the deadline be checked again between lines. False ends the
    // loop and leads to the report on how the host ended.
    if (!host->next_line(std::chrono::milliseconds(50), line)) break;
    // No line within the slice, or a line that is not an object, is skipped and the wait goes on.
    if (!line || !line->is_object()) continue;
    if (auto r = line->find("result"); r != line->end() && r->is_string()) return r->get<std::string>();
    if (auto e = line->find("error"); e != line->end() && e->is_string()) return std::unexpected(e->get<std::string>());
  }
  // Reached when the request could not be sent or the host stopped without an answer. Running out
  // of memory gets its own message because the limit is known here.
  auto end = host->ended();
  if (end.out_of_memory) return std::unexpected(fmt::format("conversion ran out of memory (limit {} MiB)", limits.memory_mib));
  return std::unexpected("conversion host " + end.text);
}

// Never returns: the process ends through _exit, from the engine thread after the answer or from
// this thread on bad input or a thread that did not start.
int run_markdown_host_process(int argc, char** argv) {
  jsc::enter_engine_host(argc, argv);
  // The libraries load while the conversion is still to come, so a host
  // started ahead of its call has them ready.
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    std::optional<nlohmann::json> request;
  };
  // Shared ownership, so the engine thread's copy keeps the mutex and request alive without
  // relying on this stack frame.
  auto pending = std::make_shared<Pending>();
  auto started = jsc::spawn_engine_thread("markdown_html", [pending] {
    MarkdownEngine engine;
    std::unique_lock<std::mutex> l(pending->m);
    // The predicate covers a request that was stored before this thread began to wait, when the
    // notification has already passed.
    pending->cv.wait(l, [&] { return pending->request.has_value(); });
    const nlohmann::json& request = *pending->request;
    auto kind = request.value("kind", "") == "slides" ? ConversionKind::Slides : ConversionKind::Document;
    nlohmann::json out;
    try {
      auto r = run_markdown_js(engine, kind, request.value("payload", ""), request.value("driver", ""),
                               std::chrono::milliseconds(request.value("limit_ms", 60000)));
      out = r ? nlohmann::json{{"result", *r}} : nlohmann::json{{"error", r.error()}};
    } catch (...) {
      out = {{"error", "conversion panicked"}};
    }
    jsc::send_json_line(1, out);
    // Ends the whole process from this thread while the main thread sits in pause, with no exit
    // handlers run.
    _exit(0);
  });
  jsc::LineBuffer in;
  std::optional<nlohmann::json> request;
  char chunk[65536];
  // A request may arrive in several reads, so chunks are collected until a full line is there. End
  // of input before that exits with 2.
  while (!(request = in.next())) {
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The engine thread may be running: no exit handlers.
    if (n <= 0) _exit(2);
    in.append(chunk, static_cast<std::size_t>(n));
  }
  if (!request->is_object()) _exit(2);
  // A thread that failed to start is reported only now, as the answer to the request, so the
  // caller reads it as an ordinary error line.
  if (!started) {
    jsc::send_json_line(1, {{"error", fmt::format("spawn conversion thread: {}", started.error())}});
    _exit(0);
  }
  {
    std::lock_guard<std::mutex> l(pending->m);
    pending->request = std::move(*request);
  }
  pending->cv.notify_all();
  // The main thread must stay: returning from main would end the process under the running
  // conversion. The loop is needed because pause returns after a handled signal.
  for (;;) pause();
}

std::expected<SlideConversion, std::string> parse_slide_result(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format("parse slide result: {}", ex.what()));
  }
  // Valid JSON that is not an object is treated as an empty one, giving empty strings and false
  // flags, not an error.
  if (!j.is_object()) j = nlohmann::json::object();
  return SlideConversion{str(j, "html"), str(j, "css"), flag(j, "needsKatex"), flag(j, "needsMermaid")};
}

std::expected<DocumentConversion, std::string> parse_document_result(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format("parse document result: {}", ex.what()));
  }
  if (!j.is_object()) j = nlohmann::json::object();
  DocumentConversion d;
  // Taken as it is, whatever its JSON type; without the key the record keeps its empty object.
  if (auto it = j.find("meta"); it != j.end()) d.meta = *it;
  d.body_html = str(j, "bodyHtml");
  if (auto it = j.find("toc"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto id = e.find("id"), tx = e.find("text"), lv = e.find("level");
      // An entry needs a string id, a string text and an integer level of zero or more. Others are
      // dropped one by one and the rest of the table is kept.
      if (id == e.end() || !id->is_string() || tx == e.end() || !tx->is_string() || lv == e.end() ||
          !lv->is_number_integer() || lv->get<std::int64_t>() < 0)
        continue;
      d.toc.push_back({id->get<std::string>(), tx->get<std::string>(), static_cast<std::uint8_t>(lv->get<std::int64_t>())});
    }
  }
  d.needs_katex = flag(j, "needsKatex");
  d.needs_mermaid = flag(j, "needsMermaid");
  return d;
}

std::expected<SlideConversion, std::string> convert_slides_js(std::string_view markdown, std::string_view theme_css,
                                                              std::string_view theme_name, ConversionLimits limits) {
  if (auto m = check_markdown_limits(MarkdownProfile::Slide, markdown)) return std::unexpected(*m);
  nlohmann::json payload = {{"markdown", markdown},
                            {"themeCss", theme_css},
                            {"directives", {{"paginate", true}, {"theme", theme_name}}}};
  auto out = run_markdown_conversion(ConversionKind::Slides, payload,
                                     markdown_text("scripts/slide-driver.js").value_or(""), limits);
  if (!out) return std::unexpected(out.error());
  return parse_slide_result(*out);
}

// Only toc, highlight and the grid choice reach the driver. The math and mermaid options are not
// sent; the caller combines them with needs_katex and needs_mermaid.
std::expected<DocumentConversion, std::string> convert_document_js(std::string_view markdown,
                                                                   const MarkdownOptions& options,
                                                                   bool resume_grid_layout, ConversionLimits limits) {
  // Report stands for resumes too, since limits other than the byte size depend on the Slide
  // profile alone.
  if (auto m = check_markdown_limits(MarkdownProfile::Report, markdown)) return std::unexpected(*m);
  nlohmann::json payload = {
      {"markdown", markdown},
      {"options", {{"toc", options.toc}, {"highlight", options.highlight}, {"resumeGridLayout", resume_grid_layout}}}};
  auto out = run_markdown_conversion(ConversionKind::Document, payload,
                                     markdown_text("scripts/document-driver.js").value_or(""), limits);
  if (!out) return std::unexpected(out.error());
  return parse_document_result(*out);
}

}  // namespace pennorak::tools::markdown
