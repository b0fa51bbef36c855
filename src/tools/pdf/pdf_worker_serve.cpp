/*
 * Serves one request and then returns an exit status. serve_pdf_page_worker prepares the engine,
 * reads the request to its end, and lets run carry it out, with progress and results leaving
 * through one FrameOut. The run closes with a Done or Failed frame, except when memory runs out,
 * which is told on the error output instead.
 */
#include "tools/pdf/pdf_worker_serve.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/work_pool.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_worker_frames.h"
#include "util/write_all.h"

namespace pennorak::tools {
namespace {

// The caller's request is small: a path, a selection and a few numbers.
constexpr std::size_t kMaxRequest = 4u << 20;

// Frames go out whole, from whichever reading thread.
class FrameOut {
 public:
  explicit FrameOut(int fd) : fd_(fd) {}

  TextResult<void> send(WorkerFrame kind, std::uint32_t page, std::string_view payload,
                        std::string_view more = {}) {
    // The lock covers the header and both payload parts. The reader finds the next header by
    // counting payload bytes, so a frame from another thread in between would break the rest of
    // the stream.
    std::lock_guard lock(m_);
    const std::string header = encode_worker_header({kind, page, payload.size() + more.size()});
    for (std::string_view part : {std::string_view(header), payload, more}) {
      if (part.empty()) continue;
      if (auto sent = util::write_all(fd_, part); !sent)
        return std::unexpected(fmt_error(sent.error()));
    }
    return {};
  }

 private:
  static std::string fmt_error(int err) { return std::string("the caller went away: ") + std::strerror(err); }

  int fd_;
  std::mutex m_;
};

std::optional<nlohmann::json> read_request(int in) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The request ends where the input ends, so the caller must close its side before any work
    // starts. A read error also stops here, and what has arrived must then parse on its own.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRequest) return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

TextResult<void> run(const nlohmann::json& request, FrameOut& out) {
  const std::string op = request.value("op", "");
  const std::string path = request.value("path", "");
  const std::chrono::milliseconds page_time(request.value("page_time_ms", kPageTime.count()));
  BeforePage started = [&](std::uint32_t page) { return out.send(WorkerFrame::Start, page, {}); };
  if (op == "text") {
    std::optional<std::string> spec;
    if (auto it = request.find("pages"); it != request.end() && it->is_string()) spec = it->get<std::string>();
    // A failed send is ignored here because this callback returns nothing; `started` passes its
    // failure on.
    PageEnded ended = [&](std::uint32_t page) { (void)out.send(WorkerFrame::Ended, page, {}); };
    const auto threads = request.value("text_threads", std::size_t{0});
    // The worker's own reading threads: no pool is bound in this process.
    core::WorkPool pool(kMaxTextThreads - 1);
    // Declared after the pool, so the binding is undone before the pool is destroyed.
    const core::UseWorkPool use(&pool);
    PNK_TRY(std::vector<PageText> pages,
            extract_pdf_text(path, spec, nullptr, started, {}, page_time, ended, threads));
    // Text goes out only after the whole extraction has succeeded, so a failure on a later page
    // sends no text at all.
    for (const PageText& page : pages) PNK_TRY_VOID(out.send(WorkerFrame::Text, page.page, page.text));
    return {};
  }
  if (op == "draw") {
    const auto pages = request.value("pages", std::vector<std::uint32_t>{});
    const auto dpi = request.value("dpi", std::uint32_t{0});
    auto sink = [&](std::uint32_t page, const PageBitmap& bmp) -> TextResult<void> {
      std::int32_t dims[3] = {bmp.width, bmp.height, bmp.stride};
      // Widened before multiplying: a stride of 60000 by 40000 rows is 2.4 billion, past what a
      // 32-bit int holds. The dimensions and the pixels go as two parts, which spares a copy of
      // the bitmap.
      const auto rows = static_cast<std::size_t>(bmp.stride) * static_cast<std::size_t>(bmp.height);
      return out.send(WorkerFrame::Bitmap, page,
                      std::string_view(reinterpret_cast<const char*>(dims), sizeof dims),
                      std::string_view(reinterpret_cast<const char*>(bmp.data), rows));
    };
    return render_pdf_pages_locked(path, pages, dpi, started, sink, {}, nullptr, page_time);
  }
  return std::unexpected(std::string("the page worker was asked for no known work"));
}

}  // namespace

int serve_pdf_page_worker(int in, int out) {
  FrameOut frames(out);
  // A worker started ahead of its call builds them while the program gets ready.
  prepare_pdf_engine();
  auto request = read_request(in);
  if (!request) {
    (void)frames.send(WorkerFrame::Failed, 0, "the page worker got no request it could read");
    return 2;
  }
  TextResult<void> done;
  try {
    // A request field of the wrong type makes value() throw, which ends below as a Failed frame.
    // bad_alloc must be caught first, as it is itself a std::exception.
    done = run(*request, frames);
  } catch (const std::bad_alloc&) {
    // The caller tells this from other failures by the text its error output has.
    static const char kMark[] = "bad_alloc: out of memory\n";
    (void)!::write(2, kMark, sizeof kMark - 1);
    // No frame is sent on this path; the mark is a fixed text written directly, so it needs no
    // memory.
    return 3;
  } catch (const std::exception& e) {
    done = std::unexpected(std::string(e.what()));
  }
  // Status 1 means the failure was reported in a frame, 2 that the last frame could not be sent or
  // no request was readable.
  if (!done) return frames.send(WorkerFrame::Failed, 0, done.error()) ? 1 : 2;
  return frames.send(WorkerFrame::Done, 0, {}) ? 0 : 2;
}

}  // namespace pennorak::tools
