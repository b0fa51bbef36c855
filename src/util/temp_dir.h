#pragma once
// Private temporary folders and files, removed when dropped.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace pennorak::util {

// A fresh folder only its owner can enter (mkdtemp), removed with all it
// holds when dropped.
class TempDir {
 public:
  // Named prefix + six random characters, in parent (by default the
  // system's temporary folder).
  static std::expected<TempDir, std::error_code> create(std::string_view prefix);
  static std::expected<TempDir, std::error_code> create(const std::filesystem::path& parent, std::string_view prefix);

  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh empty file only its owner can read (O_EXCL, 0600) in the system's
// temporary folder, named ".tmp" + six random characters + suffix, unlinked
// when dropped.
class TempFile {
 public:
  static std::expected<TempFile, std::error_code> create(std::string_view suffix);

  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pennorak::util
