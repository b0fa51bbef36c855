#pragma once
// Starting the page worker (pennorak-pdf-worker) on one document we
// opened: by the calls that read or draw pages (pdf_page_worker.h), and by
// a command that knows such a call is coming (shell/pdf_worker_ahead.h),
// which starts it before the tool module is loaded so that the worker's
// own start runs meanwhile. Inline, as the program and the module both
// start it and neither links the other's code.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/file_read.h"
#include "util/child_process.h"
#include "util/file_confinement.h"
#include "util/program_files.h"

namespace pennorak::tools {

// The worker's address space: the largest bitmap drawn (512 MiB) and the
// text records of four pages read at once, within their budget.
inline constexpr std::uint64_t kPdfWorkerMemory = 4ull << 30;
inline constexpr const char* kPdfWorkerName = "pennorak-pdf-worker";
// A wider pipe passes a page's pixels in fewer turns.
inline constexpr int kPdfWorkerPipe = 1 << 20;

// A worker started on one document, its request not yet sent: its reaper,
// our ends of its input and output, its error output (a memory file, which
// tells a memory bound from another end) and what it was started for.
struct StartedPdfWorker {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  int err = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t memory = 0;
};

// Ends a started worker that will not be used.
inline void discard_pdf_worker(StartedPdfWorker& w) {
  for (int* fd : {&w.to, &w.from}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  util::kill_child_group(std::exchange(w.pid, -1));
  if (w.err >= 0) ::close(std::exchange(w.err, -1));
}

// The files the worker reads: the system's, the fonts the engine may look
// up for a document that does not embed them, and the one document.
inline util::FileAccess pdf_worker_files(const std::filesystem::path& document) {
  util::FileAccess files = util::system_file_access();
  if (!document.empty()) files.read.push_back(document);
  const char* home = std::getenv("HOME");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  if (cache && *cache) files.read.push_back(std::filesystem::path(cache) / "fontconfig");
  else if (home && *home) files.read.push_back(std::filesystem::path(home) / ".cache/fontconfig");
  if (data && *data) files.read.push_back(std::filesystem::path(data) / "fonts");
  else if (home && *home) files.read.push_back(std::filesystem::path(home) / ".local/share/fonts");
  if (home && *home) files.read.push_back(std::filesystem::path(home) / ".fonts");
  return files;
}

// Starts the worker with `document` (a regular file) as its descriptor 3,
// within `memory` of address space, reaching only that file of the user's;
// the error is the whole failure text.
inline std::expected<StartedPdfWorker, std::string> start_pdf_worker(int document, std::uint64_t memory) {
  const auto program = util::find_program_file(util::ProgramFiles::Modules, kPdfWorkerName);
  if (!program)
    return std::unexpected(fmt::format("PDF 读取失败: the page worker {} is not installed beside the program",
                                       kPdfWorkerName));
  struct stat st {};
  if (::fstat(document, &st) != 0)
    return std::unexpected(fmt::format("PDF 读取失败: {}", std::error_code(errno, std::system_category()).message()));
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink(core::fd_path(document), ec);

  StartedPdfWorker w;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  w.memory = memory;
  w.err = ::memfd_create("pdf-worker-stderr", MFD_CLOEXEC);
  util::ChildSpec spec;
  spec.argv = {program->string()};
  spec.fds = {{document, 3}};
  if (w.err >= 0) spec.fds.push_back({w.err, 2});
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow needs far more address space than any bound.
  spec.address_space_limit = memory;
#endif
  spec.no_sockets = true;
  spec.files = pdf_worker_files(ec ? std::filesystem::path() : path);
  auto child = util::spawn_piped(std::move(spec), 0, 1);
  if (!child) {
    if (w.err >= 0) ::close(w.err);
    return std::unexpected(fmt::format("PDF 读取失败: the page worker could not start: {}", child.error()));
  }
  w.pid = child->child.pid;
  w.to = child->to;
  w.from = child->from;
  // The system's size where it refuses.
  (void)::fcntl(w.from, F_SETPIPE_SZ, kPdfWorkerPipe);
  return w;
}

}  // namespace pennorak::tools

// A worker the program started ahead for this call, handed over when it
// was started for the same file (device and inode) and memory bound; one
// started for another is ended. Defined by the program (shell/
// pdf_worker_ahead.cpp); absent from a binary that links the tools itself.
extern "C" __attribute__((weak)) bool pennorak_take_ready_pdf_worker(dev_t dev, ino_t ino, std::uint64_t memory,
                                                                     pennorak::tools::StartedPdfWorker* out);
