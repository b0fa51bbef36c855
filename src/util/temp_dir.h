#pragma once
// Private temporary folders and files, removed when dropped.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pennorak::util {

// A fresh folder only its owner can enter (0700), removed with all it
// holds when dropped.
class TempDir {
 public:
  // Named prefix + "<pid>-<start>-" (util/owner_tag.h) + 16 random
  // lower-case hex digits, in parent (by default the system's temporary
  // folder).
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
// temporary folder, named "pennorak-file-" + "<pid>-<start>-" + 16 random
// hex digits + suffix, unlinked when dropped.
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

// 16 random lower-case hex digits: the tail of every temporary's name.
std::string temp_random_part();

// A new empty file, private to this user, in the system's temporary folder,
// named prefix + owner tag + temp_random_part() + suffix; the caller
// removes it.
std::expected<std::filesystem::path, std::error_code> create_temp_file(std::string_view prefix, std::string_view suffix);

// Removes from dir (the system's temporary folder at start-up) what a
// process of this program that is no longer running left there: entries of
// this user named "pennorak-<kind>-<pid>-<start>-" + 16 hex digits, for
// the kinds this program makes (its folders, "file-" with ".xlsx" and
// "export-" with ".pdf"), each of its own type. Entries of another form or
// of another user, and those of running processes, are left alone.
void remove_gone_process_temps(const std::filesystem::path& dir);

}  // namespace pennorak::util
