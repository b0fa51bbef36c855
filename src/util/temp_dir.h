#pragma once
// Private temporary folders and files, removed when dropped.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pennorak::util {

// The kinds of temporaries this program makes in the system's temporary
// folder. Each is made from its kind, and the start-up clean-up
// (remove_gone_process_temps) goes through every kind, so a new kind needs
// only its line here and in temp_form.
enum class TempKind {
  Accept,    // a copy whose tracked changes are accepted
  DuckDb,    // a query engine's spill folder
  Office,    // LibreOffice's profile for one conversion
  Print,     // the print browser's own folder
  Read,      // an office document read as text
  Recalc,    // a workbook recalculated by LibreOffice
  Typst,     // the typesetter's private folder
  Workbook,  // a file: an old-format workbook converted
  Export,    // a file: an exported PDF
  End,       // not a kind: the count
};

// A kind's names: "pennorak-" + word + "-" + "<pid>-<start>-" (util/owner_tag.h)
// + 16 random lower-case hex digits + suffix, a folder or a file.
struct TempForm {
  std::string_view word;
  bool folder;
  std::string_view suffix;
};

constexpr TempForm temp_form(TempKind kind) {
  switch (kind) {
    case TempKind::Accept: return {"accept", true, ""};
    case TempKind::DuckDb: return {"duckdb", true, ""};
    case TempKind::Office: return {"lo", true, ""};
    case TempKind::Print: return {"print", true, ""};
    case TempKind::Read: return {"read", true, ""};
    case TempKind::Recalc: return {"recalc", true, ""};
    case TempKind::Typst: return {"typst", true, ""};
    case TempKind::Workbook: return {"file", false, ".xlsx"};
    case TempKind::Export: return {"export", false, ".pdf"};
    case TempKind::End: break;
  }
  return {"", false, ""};
}

// "pennorak-" + the kind's word + "-".
std::string temp_prefix(TempKind kind);

// A fresh folder only its owner can enter (0700), removed with all it
// holds when dropped.
class TempDir {
 public:
  // A folder of a folder kind, in parent (by default the system's
  // temporary folder).
  static std::expected<TempDir, std::error_code> create(TempKind kind);
  static std::expected<TempDir, std::error_code> create(const std::filesystem::path& parent, TempKind kind);
  // Named prefix + "<pid>-<start>-" + 16 random hex digits, in parent: for
  // folders elsewhere than the system's temporary folder.
  static std::expected<TempDir, std::error_code> create(const std::filesystem::path& parent, std::string_view prefix);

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
  static std::expected<TempFile, std::error_code> create(TempKind kind);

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

// A new empty file of a file kind, private to this user, in the system's
// temporary folder; the caller removes it.
std::expected<std::filesystem::path, std::error_code> create_temp_file(TempKind kind);

// Removes from dir (the system's temporary folder at start-up) what a
// process of this program that is no longer running left there: entries of
// this user of every kind's form, each of its kind's type. Entries of
// another form or of another user, and those of running processes, are
// left alone.
void remove_gone_process_temps(const std::filesystem::path& dir);

}  // namespace pennorak::util
