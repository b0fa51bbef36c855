/*
 * Lists project folders, builds a recursive index, picks out documents and imports files. Listing
 * and importing resolve their paths through the sandbox functions, and the index walk opens each
 * folder relative to its parent; both leave out the program's own fenced folders and clear stale
 * temporaries on the way. The document list is drawn from the index, so it shares the index's
 * skipped names and limits. An import checks the name and size, settles a name conflict, and then
 * writes in a mode that matches that decision.
 */
#include "core/project_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "core/scratch.h"
#include "util/unicode.h"

namespace pennorak::core {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kDocumentExtensions = {"md",  "docx", "doc", "xlsx", "xls",
                                                                  "csv", "pptx", "ppt", "pdf"};

// Unpacked office packages and the cache are kept out of the index only.
bool is_walk_skipped_name(std::string_view name) {
  // A name that is not valid UTF-8 is kept in the walk, even if it starts with a dot.
  if (!util::is_valid_utf8(name)) return false;
  if (is_skipped_name(name) || is_cache_path(name)) return true;
  std::string lower = util::to_lower_full(name);
  return lower == "unpacked" || lower.ends_with("_unpacked");
}

// Stem and extension as a file name splits them: the last "." starts the
// extension unless it is the first character.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
// "a.tar.gz" splits into "a.tar" and "gz", and ".env" has no extension, while "a." has one that is
// present but empty. The views point into name.
NameParts split_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {{}, std::nullopt};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Follows links, so a link shows its target's time. A failed lookup or a time before 1970 gives 0,
// which sorts last in the index; 12 s and 345678901 ns give 12345.
std::uint64_t modified_ms_of(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Sorting makes the walk independent of disk order, and with it the choice of entries that fit
// when the index fills up.
std::vector<std::string> sorted_names(DIR* dir) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Walker {
  ProjectFileIndex index;
  FenceSet fences;  // the program's folders, left out

  // False once the index is full. Takes dir_fd; each folder is opened
  // relative to its parent without following a link, so a folder swapped
  // for a link meanwhile is not entered.
  bool walk(int dir_fd, const std::string& rel_prefix, std::size_t depth) {
    DIR* handle = ::fdopendir(dir_fd);
    // A failed fdopendir leaves the descriptor with the caller, so it is closed here. Returning
    // true skips this folder and lets the walk go on with its siblings.
    if (handle == nullptr) {
      ::close(dir_fd);
      return true;
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{handle};
    const int fd = ::dirfd(handle);
    // Runs before the names are read, so removed temporaries do not reach the index.
    remove_stale_temps(fd);
    auto names = sorted_names(handle);
    for (const auto& name : names) {
      if (is_walk_skipped_name(name)) continue;
      struct stat st;
      // A link to a folder is not a folder here: it is indexed like a file and not entered.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool is_dir = S_ISDIR(st.st_mode);
      std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
      if (is_dir && fences.holds_at(fd, name.c_str())) continue;
      // The conversion is for display. Lookups use the raw name, and the raw rel is passed down as
      // the prefix.
      std::string shown = util::to_utf8_lossy(rel);
      std::replace(shown.begin(), shown.end(), '\\', '/');
      index.entries.push_back({std::move(shown), is_dir, modified_ms_of(fd, name.c_str())});
      // The false returned here passes up through each level and ends the whole walk. The flag is
      // set on reaching the limit, even if no further entry would have followed.
      if (index.entries.size() >= kProjectIndexMaxEntries) {
        index.truncated = true;
        return false;
      }
      // A folder at the deepest level gets its own entry, but its contents do not. Depth counts
      // from 1 for the root's direct entries.
      if (!is_dir || depth >= kProjectIndexMaxDepth) continue;
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0 && !walk(sub, rel, depth + 1)) return false;
    }
    return true;
  }
};

}  // namespace

bool is_skipped_name(std::string_view name) {
  if (name.starts_with(".")) return true;
  if (name == "target" || name == "node_modules") return true;
  return name.size() >= 2 && name.starts_with("~$");
}

// Lists one level of a folder, folders first and then by name. A blank path means the project
// root, and the listing carries the trimmed path it was asked for.
TextResult<ProjectDirListing> list_project_dir(std::string_view stored_root, std::string_view relative_path) {
  auto root = canonical_project_root(stored_root);
  if (!root) return std::unexpected(root.error().text());
  std::string rel(util::trim_ws(relative_path));
  if (rel.empty()) rel = ".";
  auto dir = resolve_read_path(*root, rel);
  if (!dir) return std::unexpected(dir.error().text());

  // Listed through what was checked: a folder swapped for a link meanwhile
  // cannot lead out of the project.
  auto opened = open_beneath(*root, *dir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error() == SandboxError::io(ENOTDIR)) return std::unexpected(std::string("not a directory"));
    return std::unexpected(opened.error().text());
  }
  // Temporaries of a killed program go when their folder is next listed.
  remove_stale_temps(opened->get());
  DIR* handle = ::fdopendir(opened->get());
  if (handle == nullptr) return std::unexpected(os_error_text(errno));
  // Given up only after fdopendir succeeded, since from then on closedir closes the descriptor.
  // Before that, the FileHandle must still close it on failure.
  opened->release();
  const auto fences = current_fences();
  ProjectDirListing listing{rel, {}};
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(handle);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      int err = errno;
      ::closedir(handle);
      if (err != 0) return std::unexpected(os_error_text(err));
      break;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = util::to_utf8_lossy(raw);
    if (is_skipped_name(name)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up without following links. If
    // that fails, the entry counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat est;
      is_dir = ::fstatat(::dirfd(handle), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    if (is_dir && fences.holds_at(::dirfd(handle), e->d_name)) continue;
    listing.entries.push_back({std::move(name), is_dir});
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const auto& a, const auto& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return listing;
}

// The walk takes over the descriptor, and a root that cannot be opened gives an empty index.
// Newest entries come first, with equal times ordered by path. This happens after the walk's limit
// has been applied, so a truncated index need not hold the project's newest files.
ProjectFileIndex walk_project_files(const fs::path& root) {
  Walker walker;
  walker.fences = current_fences();
  if (int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) walker.walk(fd, "", 1);
  auto& entries = walker.index.entries;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.path < b.path;
  });
  return std::move(walker.index);
}

std::vector<fs::path> list_project_documents(const fs::path& root, std::size_t limit) {
  struct Doc {
    fs::path path;
    struct timespec modified;
  };
  std::vector<Doc> docs;
  for (const auto& entry : walk_project_files(root).entries) {
    if (entry.is_dir || !is_document_file(entry.path)) continue;
    fs::path full = root / entry.path;
    // Looked up again for the nanoseconds, as the index keeps milliseconds only. A file gone since
    // the walk is left out.
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;
    docs.push_back({std::move(full), st.st_mtim});
  }
  std::stable_sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
  std::vector<fs::path> out;
  // The limit is applied after sorting, so it keeps the newest documents found.
  for (std::size_t i = 0; i < docs.size() && i < limit; ++i) out.push_back(std::move(docs[i].path));
  return out;
}

bool is_document_file(const fs::path& path) {
  const std::string name = path.filename().native();
  auto ext = split_name(name).extension;
  // "Report.DOCX" counts as a document, since case is ignored; ".pdf" does not, since a leading
  // dot starts no extension.
  if (!ext || ext->size() >= 16 || !util::is_valid_utf8(*ext)) return false;
  return std::any_of(kDocumentExtensions.begin(), kDocumentExtensions.end(),
                     [&](std::string_view known) { return util::ascii_iequal(*ext, known); });
}

TextResult<void> validate_file_name(std::string_view file_name) {
  if (file_name.empty()) return std::unexpected(std::string("filename required"));
  if (file_name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(std::string("filename must not contain path separators"));
  // Refuses two dots anywhere, so "a..b.txt" fails too.
  if (file_name.find("..") != std::string_view::npos) return std::unexpected(std::string("invalid filename"));
  return {};
}

// Puts the number before the last extension: "report.pdf" becomes "report (1).pdf", then "report
// (2).pdf". It reserves nothing, so the caller must create the file in a mode that fails if the
// name has been taken since.
TextResult<std::string> unique_file_name(std::string_view file_name, const fs::path& root) {
  auto parts = split_name(file_name);
  std::string stem = parts.stem.empty() ? std::string("file") : std::string(parts.stem);
  std::string extension = parts.extension ? "." + std::string(*parts.extension) : std::string();
  for (int n = 1; n <= kImportRenameMaxNumber; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    auto path = resolve_write_path(root, candidate);
    if (!path) return std::unexpected(path.error().text());
    struct stat st;
    // lstat makes a dangling link count as taken.
    if (::lstat(path->c_str(), &st) != 0) return candidate;
  }
  return std::unexpected(std::string("could not find available filename"));
}

TextResult<ImportResult> import_file_into_project(const fs::path& root, std::string_view file_name,
                                                  std::span<const std::uint8_t> bytes, ConflictPolicy policy) {
  if (auto valid = validate_file_name(file_name); !valid) return std::unexpected(valid.error());
  if (bytes.size() > kImportMaxBytes)
    return std::unexpected("file exceeds " + std::to_string(kImportMaxBytes / (1024 * 1024)) + "MB limit");
  auto first = resolve_write_path(root, file_name);
  if (!first) return std::unexpected(first.error().text());

  std::string chosen(file_name);
  bool renamed = false;
  struct stat st;
  // Remembered for the write mode below: Overwrite on a free name still creates a new file and
  // does not replace one that appears later.
  bool taken = ::lstat(first->c_str(), &st) == 0;
  if (taken) {
    switch (policy) {
      case ConflictPolicy::FailIfExists:
        return std::unexpected("file already exists: " + std::string(file_name));
      case ConflictPolicy::Overwrite:
        break;
      case ConflictPolicy::Rename: {
        auto unique = unique_file_name(file_name, root);
        if (!unique) return std::unexpected(unique.error());
        chosen = std::move(*unique);
        renamed = true;
        break;
      }
    }
  }
  // Resolved again because a rename may have changed the name since the first check.
  auto target = resolve_write_path(root, chosen);
  if (!target) return std::unexpected(target.error().text());
  // Only an overwrite may open an existing entry; every other import creates
  // a new file and fails if something appeared there meanwhile.
  WriteMode mode = taken && policy == ConflictPolicy::Overwrite ? WriteMode::Replace : WriteMode::CreateNew;
  if (auto written = write_project_file(root, *target, bytes, mode); !written)
    return std::unexpected(written.error().text());
  std::replace(chosen.begin(), chosen.end(), '\\', '/');
  return ImportResult{std::move(chosen), renamed};
}

}  // namespace pennorak::core
