#pragma once
// Views of a project folder (one folder for the file browser, a flat
// newest-first index, the newest office documents) and the one way a file
// from outside enters a project: an import under a validated name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace pennorak::core {

inline constexpr std::size_t kProjectIndexMaxEntries = 2000;
inline constexpr std::size_t kProjectIndexMaxDepth = 6;
inline constexpr std::uint64_t kImportMaxBytes = 104857600;  // 100 MB
inline constexpr int kImportRenameMaxNumber = 9999;

struct ProjectDirEntry {
  std::string name;
  bool is_dir = false;  // a folder and not a link
  bool operator==(const ProjectDirEntry&) const = default;
};

struct ProjectDirListing {
  std::string path;
  std::vector<ProjectDirEntry> entries;
};

struct ProjectFileEntry {
  std::string path;  // project-relative, "/" separators
  bool is_dir = false;
  std::uint64_t modified_ms = 0;
  bool operator==(const ProjectFileEntry&) const = default;
};

struct ProjectFileIndex {
  std::vector<ProjectFileEntry> entries;
  bool truncated = false;
};

struct ImportResult {
  std::string path;
  bool renamed = false;
};

enum class ConflictPolicy { FailIfExists, Overwrite, Rename };

// A name that listings leave out: hidden names, "target", "node_modules"
// and office lock files ("~$…").
bool is_skipped_name(std::string_view name);

TextResult<ProjectDirListing> list_project_dir(std::string_view stored_root, std::string_view relative_path);

// Never fails: unreadable entries are passed over, a missing root gives an
// empty index.
ProjectFileIndex walk_project_files(const std::filesystem::path& root);

// At most limit absolute paths of document files, newest first.
std::vector<std::filesystem::path> list_project_documents(const std::filesystem::path& root, std::size_t limit);

bool is_document_file(const std::filesystem::path& path);

TextResult<void> validate_file_name(std::string_view file_name);
TextResult<std::string> unique_file_name(std::string_view file_name, const std::filesystem::path& root);
TextResult<ImportResult> import_file_into_project(const std::filesystem::path& root, std::string_view file_name,
                                                  std::span<const std::uint8_t> bytes, ConflictPolicy policy);

}  // namespace pennorak::core
