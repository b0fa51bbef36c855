#pragma once
// A lock that other processes see, held on a file from reading it to
// renaming its new version over it, so two programs changing one file
// (each with its own data folder, which the in-process registry cannot
// see) take turns instead of the last rename dropping the other's edit.
//
// It is an open-file-description lock on the file itself: no name of ours
// is made in the project. The rename puts a new file at the name, so a
// writer that waited on the old one finds, once it holds that lock, that
// the name leads to another file, and locks that one instead.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/sandbox.h"
#include "util/cancel.h"

namespace pennorak::core {

struct RewriteWait {
  // How long a writer waits for another to finish before it is refused.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  // Between tries; a cancel wakes the wait at once.
  std::chrono::milliseconds poll{std::chrono::milliseconds(20)};
  util::CancelFlag cancel;
};

class RewriteLock {
 public:
  // The locked file, open for reading and writing; reading it through this
  // handle (or fd_path of it) reads the file the lock holds.
  int fd() const { return file_.get(); }

 private:
  friend SandboxResult<std::optional<RewriteLock>> lock_for_rewrite(const std::filesystem::path&,
                                                                     const std::filesystem::path&, const RewriteWait&);
  explicit RewriteLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;  // closing the description releases the lock
};

inline constexpr const char* kRewriteCancelledText = "cancelled";

// Locks the file at target (a path beneath root) for a rewrite, waiting
// while another process holds it. Nothing when no file is there (the
// caller then creates it without replacing one made meanwhile). Errors:
// the file cannot be opened (as open_beneath answers), or, as Io errors
// with these texts, the wait was cancelled or the limit passed ("{name} is
// being changed by another program; try again when it is done").
SandboxResult<std::optional<RewriteLock>> lock_for_rewrite(const std::filesystem::path& root,
                                                           const std::filesystem::path& target,
                                                           const RewriteWait& wait = {});

}  // namespace pennorak::core
