#pragma once
// Private temporary folders and files, removed when dropped. Their names
// are the program's own (util/own_names.h), so the start-up clean-up
// (remove_gone_process_temps) knows those a killed run left.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/own_names.h"

namespace pennorak::util {

// A fresh folder only its owner can enter (0700), removed with all it
// holds when dropped.
class TempDir {
 public:
  // A folder of a folder kind, in parent (by default the system's
  // temporary folder).
  static std::expected<TempDir, std::error_code> create(const TempKind& kind);
  static std::expected<TempDir, std::error_code> create(const std::filesystem::path& parent, const TempKind& kind);

  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh empty file of a file kind, only its owner can read (O_EXCL,
// 0600), in the system's temporary folder; unlinked when dropped.
class TempFile {
 public:
  static std::expected<TempFile, std::error_code> create(const TempKind& kind);

  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new empty file of a file kind, private to this user, in the system's
// temporary folder; the caller removes it.
std::expected<std::filesystem::path, std::error_code> create_temp_file(const TempKind& kind);

}  // namespace pennorak::util
