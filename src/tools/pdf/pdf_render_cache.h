#pragma once
// The page render cache: every rendering of a PDF is a folder
// .cache/pdf/KEY in the project with one PNG per page and a manifest.json
// written last; the key hashes what decides the images (path text, file
// size and modification second, dpi, page selection).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

struct RenderKey {
  std::string source_path;  // as the caller passed it
  std::uint64_t source_size = 0;
  std::uint64_t source_mtime_secs = 0;
  std::uint32_t dpi = 0;
  std::string pages_spec;  // normalised
};

struct PageEntry {
  std::uint32_t index = 0;  // 1-based page
  std::string path;         // project-relative, "/" separators
};

struct RenderManifest {
  std::uint32_t version = 1;
  std::string source_path;
  std::uint64_t source_size = 0;
  std::uint64_t source_mtime_secs = 0;
  std::uint32_t dpi = 0;
  std::string pages_spec;
  std::uint32_t page_count = 0;  // pages rendered, not the document's count
  std::vector<PageEntry> pages;
  std::string created_at;
};

struct RenderedPages {
  std::string cache_key;
  RenderManifest manifest;
  bool cache_hit = false;
};

inline constexpr const char* kRenderLockMapPoisonedText = "pdf render lock map poisoned";
inline constexpr const char* kRenderLockPoisonedText = "pdf render lock poisoned";

TextResult<RenderKey> build_render_key(std::string source_path, const std::filesystem::path& path, std::uint32_t dpi,
                                       std::string pages_spec);
// 16 lower-case hex digits.
std::string render_cache_key(const RenderKey& key);
// ".cache/pdf/KEY/page_001.png"
std::string render_page_path(const std::string& key, std::uint32_t page);

std::string render_manifest_json(const RenderManifest& m);
TextResult<void> write_render_manifest(const std::filesystem::path& dir, const RenderManifest& m);
TextResult<RenderManifest> read_render_manifest(const std::filesystem::path& dir);
bool render_pages_exist(const std::filesystem::path& dir, const RenderManifest& m);
std::optional<RenderManifest> lookup_render_cache(const std::filesystem::path& project_root, const RenderKey& key,
                                                  std::size_t selected_pages);
TextResult<void> remove_stale_render_dir(const std::filesystem::path& dir);

// Renders the selected pages of `path` at `dpi` into the cache, or answers
// from it. `source_path` is the caller's path text and only feeds the key.
// The pages are drawn in the page worker (pdf_page_worker.h): `cancel`
// ends the drawing at once.
TextResult<RenderedPages> render_pdf_pages_cached(const std::filesystem::path& project_root,
                                                  const std::string& source_path, const std::filesystem::path& path,
                                                  std::uint32_t dpi, const std::optional<std::string>& pages_spec,
                                                  const util::CancelFlag& cancel = nullptr);

}  // namespace pennorak::tools
