#include "tools/pdf/pdf_page_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_read.h"
#include "tools/pdf/pdf_worker_end.h"
#include "tools/pdf/pdf_worker_frames.h"
#include "util/child_process.h"
#include "util/unicode.h"
#include "util/write_all.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A wait looks at the cancel flag this often: a cancel ends a call well
// within a second.
constexpr std::chrono::milliseconds kCancelLook{50};
constexpr std::size_t kReadChunk = kPdfWorkerPipe;
// What the worker may answer, whatever it is made to do: a page's text
// within its budget (8 Mi text units, at most 3 bytes each, and the gaps
// between words), all pages' text, and a failure's text.
constexpr std::size_t kMaxPageText = 64u << 20;
constexpr std::uint64_t kMaxTextTotal = 1ull << 30;
constexpr std::size_t kMaxFailureText = 64u << 10;
constexpr off_t kErrorTail = 4096;
// Texts the worker's error output has when memory ran short: the engine's
// allocator, the C++ library's, ours.
constexpr std::string_view kMemoryMarks[] = {"Out of memory", "out of memory", "bad_alloc",
                                             "Cannot allocate memory"};

// How a call names its work in a page's failure.
struct Work {
  std::string_view failure;  // "渲染失败"
  std::string_view doing;    // "drawing"
};

using FrameSink = std::function<TextResult<void>(const WorkerFrameHeader&, std::string_view payload)>;

// One worker: its descriptors, closed, and its processes, killed and
// reaped, when the call ends however it ends: at once unless it has said
// its work is done.
struct Running {
  pid_t pid = -1;
  int from = -1;
  int err = -1;
  bool done = false;
  ~Running() {
    if (from >= 0) ::close(from);
    if (done) end_finished_pdf_worker(pid);
    else util::kill_child_group(pid);
    if (err >= 0) ::close(err);
  }

  std::string error_tail() const {
    if (err < 0) return {};
    const off_t size = ::lseek(err, 0, SEEK_END);
    if (size <= 0) return {};
    const off_t start = size > kErrorTail ? size - kErrorTail : 0;
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    const ssize_t n = ::pread(err, tail.data(), tail.size(), start);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return tail;
  }

  // Why the worker ended by itself, its stream closed before the end of its work.
  std::string ended_text(std::uint64_t memory) {
    int status = 0;
    bool reaped = false;
    if (pid > 0) {
      pid_t r;
      while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      reaped = r == pid;
      pid = -1;
    }
    const std::string said = error_tail();
    for (std::string_view mark : kMemoryMarks) {
      if (said.find(mark) != std::string::npos)
        return fmt::format("the page needs more than {} MiB of memory", memory >> 20);
    }
    if (reaped && WIFSIGNALED(status))
      return fmt::format("the page worker was ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    if (reaped && WIFEXITED(status)) return fmt::format("the page worker ended with status {}", WEXITSTATUS(status));
    return "the page worker ended";
  }
};

std::string page_failure(std::uint32_t page, const Work& work, std::string_view why) {
  if (page == 0) return fmt::format("PDF 读取失败: {}", why);
  return fmt::format("PDF 第 {} 页{}: {}; select the other pages with pages", page, work.failure, why);
}

TextResult<void> run_worker(const fs::path& path, nlohmann::json request, const util::CancelFlag& cancel,
                            const BeforePage& before_page, std::chrono::milliseconds page_time,
                            std::uint64_t memory, const Work& work, const FrameSink& sink) {
  if (cancel && cancel->is_cancelled()) return std::unexpected(std::string("cancelled"));
  auto file = core::open_regular_file(path);
  if (!file) return std::unexpected(fmt::format("PDF 打开失败: {}", file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0)
    return std::unexpected(fmt::format("PDF 打开失败: {}", std::strerror(errno)));

  // The one the program started ahead for this file, else a new one.
  StartedPdfWorker started;
  if (!pennorak_take_ready_pdf_worker || !pennorak_take_ready_pdf_worker(st.st_dev, st.st_ino, memory, &started)) {
    auto fresh = start_pdf_worker(file->get(), memory);
    if (!fresh) return std::unexpected(std::move(fresh).error());
    started = *fresh;
  }
  Running run;
  run.pid = started.pid;
  run.from = started.from;
  run.err = started.err;
  { core::FileHandle ours = std::move(*file); }  // the worker holds its own

  request["path"] = "/proc/self/fd/3";
  request["page_time_ms"] = page_time.count();
  auto sent = util::write_all(started.to, request.dump());
  ::close(started.to);
  if (!sent && sent.error() != EPIPE)
    return std::unexpected(fmt::format("PDF 读取失败: {}", std::strerror(sent.error())));

  // Bytes read, the first `filled` of `buf`; frames begin at `at`.
  std::vector<char> buf;
  std::size_t filled = 0, at = 0;
  // The pages begun and not yet ended, with when they began.
  std::map<std::uint32_t, Clock::time_point> running;
  std::uint32_t last_page = 0;
  for (;;) {
    // The whole frames read so far.
    std::size_t want = kReadChunk;
    while (filled - at >= kWorkerHeaderSize) {
      const std::string_view bytes(buf.data() + at, filled - at);
      WorkerFrameHeader header;
      if (!decode_worker_header(bytes, header) || header.length > kMaxWorkerPayload)
        return std::unexpected(page_failure(last_page, work, "the page worker answered what is no frame"));
      // A page's time ends as its result begins to arrive.
      if (header.kind == WorkerFrame::Bitmap) running.erase(header.page);
      const std::size_t whole = kWorkerHeaderSize + header.length;
      if (bytes.size() < whole) {
        want = std::max(want, whole - bytes.size());
        break;
      }
      const std::string_view payload = bytes.substr(kWorkerHeaderSize, header.length);
      switch (header.kind) {
        case WorkerFrame::Start:
          running[header.page] = Clock::now();
          last_page = header.page;
          if (before_page) PNK_TRY_VOID(before_page(header.page));
          break;
        case WorkerFrame::Ended:
          running.erase(header.page);
          break;
        case WorkerFrame::Failed:
          return std::unexpected(util::to_utf8_lossy(payload.substr(0, kMaxFailureText)));
        case WorkerFrame::Done:
          // Work that ended as it was cancelled answers as cancelled.
          if (cancel && cancel->is_cancelled()) return std::unexpected(std::string("cancelled"));
          run.done = true;
          return {};
        case WorkerFrame::Text:
        case WorkerFrame::Bitmap:
          PNK_TRY_VOID(sink(header, payload));
          break;
      }
      at += whole;
    }
    // What is left moves to the front; room for the rest of a frame
    // begun, or for a chunk.
    if (at > 0) {
      std::memmove(buf.data(), buf.data() + at, filled - at);
      filled -= at;
      at = 0;
    }
    if (buf.size() < filled + want) buf.resize(filled + want);

    if (cancel && cancel->is_cancelled()) return std::unexpected(std::string("cancelled"));
    auto wait = kCancelLook;
    if (!running.empty()) {
      auto oldest = std::min_element(running.begin(), running.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      const auto left = oldest->second + page_time - Clock::now();
      if (left <= Clock::duration::zero())
        return std::unexpected(
            page_failure(oldest->first, work, fmt::format("{} took longer than {} s", work.doing,
                                                          page_time.count() / 1000.0)));
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    pollfd p{run.from, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR)
      return std::unexpected(page_failure(last_page, work, std::strerror(errno)));
    if (n <= 0) continue;
    const ssize_t got = ::read(run.from, buf.data() + filled, buf.size() - filled);
    if (got > 0) filled += static_cast<std::size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(page_failure(last_page, work, std::strerror(errno)));
    if (got == 0) {
      const std::uint32_t page = running.empty() ? last_page : running.begin()->first;
      return std::unexpected(page_failure(page, work, run.ended_text(memory)));
    }
  }
}

}  // namespace

TextResult<std::vector<PageText>> extract_pdf_text_in_worker(const fs::path& path,
                                                             const std::optional<std::string>& pages_spec,
                                                             const util::CancelFlag& cancel,
                                                             const BeforePage& before_page,
                                                             std::chrono::milliseconds page_time,
                                                             std::uint64_t memory, std::size_t text_threads) {
  nlohmann::json request{{"op", "text"}};
  if (pages_spec) request["pages"] = *pages_spec;
  if (text_threads > 0) request["text_threads"] = text_threads;
  std::vector<PageText> pages;
  std::uint64_t total = 0;
  auto sink = [&](const WorkerFrameHeader& header, std::string_view payload) -> TextResult<void> {
    // Pages come once each, in order.
    if (header.kind != WorkerFrame::Text || (!pages.empty() && header.page <= pages.back().page) ||
        payload.size() > kMaxPageText)
      return std::unexpected(fmt::format("PDF 第 {} 页文本提取失败: the page worker answered out of turn", header.page));
    total += payload.size();
    if (total > kMaxTextTotal)
      return std::unexpected(fmt::format(
          "PDF 第 {} 页文本提取失败: the pages' text is more than {} MiB; select fewer pages with pages", header.page,
          kMaxTextTotal >> 20));
    pages.push_back({util::to_utf8_lossy(payload), header.page});
    return {};
  };
  PNK_TRY_VOID(run_worker(path, std::move(request), cancel, before_page, page_time, memory,
                          {"文本提取失败", "reading its text"}, sink));
  return pages;
}

TextResult<void> render_pdf_pages_in_worker(const fs::path& path, const std::vector<std::uint32_t>& pages,
                                            std::uint32_t dpi, const BeforePage& before_page, const PageSink& sink,
                                            const util::CancelFlag& cancel, std::chrono::milliseconds page_time,
                                            std::uint64_t memory) {
  nlohmann::json request{{"op", "draw"}, {"pages", pages}, {"dpi", dpi}};
  std::size_t next = 0;
  auto bitmap = [&](const WorkerFrameHeader& header, std::string_view payload) -> TextResult<void> {
    // The pages asked for, each once, in order.
    if (header.kind != WorkerFrame::Bitmap || next == pages.size() || header.page != pages[next])
      return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: the page worker answered out of turn", header.page));
    ++next;
    std::int32_t dims[3] = {0, 0, 0};
    if (payload.size() < sizeof dims)
      return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: {}", header.page, "the page could not be drawn"));
    std::memcpy(dims, payload.data(), sizeof dims);
    const std::string_view rows = payload.substr(sizeof dims);
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] / 4 < dims[0] ||
        rows.size() != static_cast<std::size_t>(dims[2]) * static_cast<std::size_t>(dims[1]))
      return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: {}", header.page, "the page could not be drawn"));
    PageBitmap bmp{dims[0], dims[1], dims[2], reinterpret_cast<const unsigned char*>(rows.data())};
    return sink(header.page, bmp);
  };
  return run_worker(path, std::move(request), cancel, before_page, page_time, memory, {"渲染失败", "drawing"},
                    bitmap);
}

}  // namespace pennorak::tools
