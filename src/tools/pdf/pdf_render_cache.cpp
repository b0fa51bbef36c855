/*
 * Renders PDF pages to PNG files in a project folder and answers later requests for the same
 * rendering from there. render_pdf_pages_cached resolves the selection, builds a key, looks for a
 * matching manifest, and on a miss takes the lock of that key, looks again, clears the folder,
 * draws the pages and writes the manifest. The manifest comes last and marks the folder as
 * complete: without a readable one that matches the request and has its page files, the folder
 * counts as a miss and is drawn anew.
 */
#include "tools/pdf/pdf_render_cache.h"

#include <fmt/format.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/pdf/pdf_page_worker.h"
#include "tools/pdf/pdf_pages_spec.h"
#include "tools/pdf/pdf_png.h"
#include "util/json_read.h"
#include "util/poison_mutex.h"
#include "util/siphash.h"
#include "util/time.h"

namespace pennorak::tools {
namespace fs = std::filesystem;
namespace {

// Carries no data; the mutex around it only serialises the work on one cache key.
struct KeyLock {};
using KeyLockHandle = std::shared_ptr<util::PoisonMutex<KeyLock>>;
using RenderLockMap = util::PoisonMutex<std::map<std::string, KeyLockHandle>>;

// One map for the whole process, so its locks order the threads of this process only.
RenderLockMap& render_lock_map() {
  static RenderLockMap m;
  return m;
}

template <class T>
void put_le(util::SipHasher13& h, T v) {
  // Bytes are taken by shifting, lowest first, so the hash does not depend on the machine's byte
  // order: a 32-bit dpi of 150 is fed as 96 00 00 00 in hex.
  unsigned char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  h.write(b, sizeof b);
}

const util::RecordSpec<PageEntry>& page_entry_spec() {
  static const auto spec =
      util::RecordSpec<PageEntry>("PageEntry").uint("index", &PageEntry::index).text("path", &PageEntry::path);
  return spec;
}

// The field names must stay equal to those render_manifest_json writes, or a manifest just written
// would not read back.
const util::RecordSpec<RenderManifest>& manifest_spec() {
  static const auto spec = util::RecordSpec<RenderManifest>("RenderManifest")
                               .uint("version", &RenderManifest::version)
                               .text("source_path", &RenderManifest::source_path)
                               .uint("source_size", &RenderManifest::source_size)
                               .uint("source_mtime_secs", &RenderManifest::source_mtime_secs)
                               .uint("dpi", &RenderManifest::dpi)
                               .text("pages_spec", &RenderManifest::pages_spec)
                               .uint("page_count", &RenderManifest::page_count)
                               .record_list("pages", &RenderManifest::pages, page_entry_spec())
                               .text("created_at", &RenderManifest::created_at);
  return spec;
}

// Three digits are a minimum, not a limit: page 7 is page_007.png and page 1234 is page_1234.png.
std::string page_file_name(std::uint32_t page) { return fmt::format("page_{:03}.png", page); }

bool is_link(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, not at its target. A path that is missing or cannot
  // be examined counts as no link.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// A cache folder reached through a link could read or write outside the
// project; it is refused rather than followed.
TextResult<void> check_cache_root(const fs::path& project_root) {
  for (const char* rel : {".cache", ".cache/pdf"}) {
    if (is_link(project_root / rel))
      return std::unexpected(fmt::format("render cache folder {} is a link; refusing to use it", rel));
  }
  return {};
}

std::string fs_error_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

}  // namespace

TextResult<RenderKey> build_render_key(std::string source_path, const fs::path& path, std::uint32_t dpi,
                                       std::string pages_spec) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::os_error_text(errno));
  RenderKey key;
  key.source_path = std::move(source_path);
  key.source_size = static_cast<std::uint64_t>(st.st_size);
  // The field is unsigned, so a time before 1970 is stored as 0 instead of wrapping to a huge
  // number.
  key.source_mtime_secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  key.dpi = dpi;
  key.pages_spec = std::move(pages_spec);
  return key;
}

std::string render_cache_key(const RenderKey& key) {
  // The result names folders that outlive the process, so the order, widths and end marks fed here
  // have to stay fixed, or existing folders are no longer found.
  util::SipHasher13 h;
  h.write(key.source_path);
  // 0xFF does not occur in UTF-8, so it marks the end of the path text unambiguously.
  h.write_byte(0xFF);
  put_le(h, key.source_size);
  put_le(h, key.source_mtime_secs);
  put_le(h, key.dpi);
  h.write(key.pages_spec);
  h.write_byte(0xFF);
  // Padded with zeros, so a small hash also gives a name of 16 digits.
  return fmt::format("{:016x}", h.finish());
}

std::string render_page_path(const std::string& key, std::uint32_t page) {
  return fmt::format(".cache/pdf/{}/{}", key, page_file_name(page));
}

std::string render_manifest_json(const RenderManifest& m) {
  // ordered_json keeps the fields in the order they are set; the plain json type would sort them
  // by name.
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["source_path"] = m.source_path;
  j["source_size"] = m.source_size;
  j["source_mtime_secs"] = m.source_mtime_secs;
  j["dpi"] = m.dpi;
  j["pages_spec"] = m.pages_spec;
  j["page_count"] = m.page_count;
  auto pages = nlohmann::ordered_json::array();
  for (const auto& e : m.pages) {
    nlohmann::ordered_json pe;
    pe["index"] = e.index;
    pe["path"] = e.path;
    pages.push_back(std::move(pe));
  }
  j["pages"] = std::move(pages);
  j["created_at"] = m.created_at;
  // Bytes that are not valid UTF-8, as a file name may hold, are written as the replacement
  // character; the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

TextResult<void> write_render_manifest(const fs::path& dir, const RenderManifest& m) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  std::string text = render_manifest_json(m);
  // Written beside and renamed, so a reader never meets half a manifest.
  fs::path tmp = dir / "manifest.json.part";
  FILE* f = std::fopen(tmp.c_str(), "wbe");
  if (!f) return std::unexpected(core::os_error_text(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved at once, because fclose may change errno.
  int err = ok ? 0 : errno;
  // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed write;
  // an earlier error is kept as the cause.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(tmp.c_str(), (dir / "manifest.json").c_str()) != 0) {
    // `ok` still being true here means that the rename was what failed.
    if (ok) err = errno;
    fs::remove(tmp, ec);
    return std::unexpected(core::os_error_text(err));
  }
  return {};
}

TextResult<RenderManifest> read_render_manifest(const fs::path& dir) {
  PNK_TRY(std::string text, core::read_whole_file(dir / "manifest.json"));
  auto m = manifest_spec().read_text(text);
  if (!m) return std::unexpected(fmt::format("invalid manifest: {}", m.error()));
  // The list reader takes a missing list as empty; the manifest needs it.
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->contains("pages")) return std::unexpected(std::string("invalid manifest: missing field `pages`"));
  return std::move(*m);
}

bool render_pages_exist(const fs::path& dir, const RenderManifest& m) {
  for (const auto& e : m.pages) {
    // The file name is rebuilt from the page number, 3 giving page_003.png, and the entry's own
    // path is not consulted. A link in place of a page file fails the test.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dir / page_file_name(e.index), ec))) return false;
  }
  return true;
}

std::optional<RenderManifest> lookup_render_cache(const fs::path& project_root, const RenderKey& key,
                                                  std::size_t selected_pages) {
  fs::path dir = project_root / ".cache/pdf" / render_cache_key(key);
  if (is_link(dir)) return std::nullopt;
  auto m = read_render_manifest(dir);
  if (!m) return std::nullopt;
  // The key is only a 64-bit hash, so the manifest's own fields are compared with the request too.
  // Any difference is a miss, not an error, and the caller then draws the pages again.
  if (m->version != 1 || m->source_path != key.source_path || m->source_size != key.source_size ||
      m->source_mtime_secs != key.source_mtime_secs || m->dpi != key.dpi || m->pages_spec != key.pages_spec ||
      m->page_count != selected_pages || m->pages.size() != selected_pages || !render_pages_exist(dir, *m))
    return std::nullopt;
  return std::move(*m);
}

TextResult<void> remove_stale_render_dir(const fs::path& dir) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link counts as present and is removed; remove_all
  // deletes a link, not what it points to. A missing folder is success.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(fs_error_text(ec));
  return {};
}

TextResult<RenderedPages> render_pdf_pages_cached(const fs::path& project_root, const std::string& source_path,
                                                  const fs::path& path, std::uint32_t dpi,
                                                  const std::optional<std::string>& pages_spec,
                                                  const util::CancelFlag& cancel) {
  PNK_TRY_VOID(check_cache_root(project_root));
  // The selection is read against the page count, and the key needs the resulting text, so these
  // steps cannot change places.
  PNK_TRY(std::uint32_t page_count, pdf_page_count_locked(path, cancel));
  PNK_TRY(PageSelection sel, parse_pages_spec(pages_spec, page_count));
  PNK_TRY(RenderKey key, build_render_key(source_path, path, dpi, sel.spec));
  std::string key_text = render_cache_key(key);

  // Needs no lock, since the manifest appears by rename only after its pages have been written.
  if (auto hit = lookup_render_cache(project_root, key, sel.pages.size()))
    return RenderedPages{key_text, std::move(*hit), true};

  KeyLockHandle key_lock;
  {
    auto map = render_lock_map().lock();
    if (!map) return std::unexpected(std::string(kRenderLockMapPoisonedText));
    // The reference is valid for use only under the map lock, so the handle is copied out. The map
    // lock is then released before any drawing, and different keys can render at the same time.
    auto& slot = (**map)[key_text];
    if (!slot) slot = std::make_shared<util::PoisonMutex<KeyLock>>();
    key_lock = slot;
  }
  // Held until the function returns, across the second lookup, the clearing, the drawing and the
  // manifest. It is declared after key_lock and so released before the mutex can go away.
  auto held = key_lock->lock();
  if (!held) return std::unexpected(std::string(kRenderLockPoisonedText));

  // While this thread waited, another may have finished the same rendering. Of two equal requests,
  // the first draws and the second returns here with cache_hit true.
  if (auto hit = lookup_render_cache(project_root, key, sel.pages.size()))
    return RenderedPages{key_text, std::move(*hit), true};

  fs::path dir = project_root / ".cache/pdf" / key_text;
  // What is left at this point failed the lookup; clearing it keeps old page files from mixing
  // with new ones.
  PNK_TRY_VOID(remove_stale_render_dir(dir));
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fs_error_text(ec));
  }
  // The folders may have been swapped for links between the checks.
  PNK_TRY_VOID(check_cache_root(project_root));

  // `version` keeps its default of 1, the value lookup_render_cache asks for.
  RenderManifest manifest;
  manifest.source_path = key.source_path;
  manifest.source_size = key.source_size;
  manifest.source_mtime_secs = key.source_mtime_secs;
  manifest.dpi = key.dpi;
  manifest.pages_spec = key.pages_spec;
  manifest.pages.reserve(sel.pages.size());

  auto sink = [&](std::uint32_t p, const PageBitmap& bmp) -> TextResult<void> {
    std::string rel = render_page_path(key_text, p);
    fs::path abs = project_root / rel;
    std::error_code ec;
    fs::create_directories(abs.parent_path(), ec);
    if (ec) return std::unexpected(fs_error_text(ec));
    auto written = write_page_png(abs, bmp);
    if (!written) return std::unexpected(fmt::format("保存 {} 失败: {}", rel, written.error()));
    manifest.pages.push_back({p, std::move(rel)});
    return {};
  };
  // A run that fails or is cancelled leaves no folder of pages no manifest names.
  if (auto drawn = render_pdf_pages_in_worker(path, sel.pages, dpi, nullptr, sink, cancel); !drawn) {
    (void)remove_stale_render_dir(dir);
    return std::unexpected(std::move(drawn.error()));
  }

  // Counts the pages actually saved. Had only 4 of 5 selected pages arrived, the next lookup would
  // compare 4 with 5 and miss.
  manifest.page_count = static_cast<std::uint32_t>(manifest.pages.size());
  manifest.created_at = util::now_rfc3339();
  // If this fails, the pages stay behind without a manifest, and the next request for the key
  // clears them as stale.
  PNK_TRY_VOID(write_render_manifest(dir, manifest));
  return RenderedPages{key_text, std::move(manifest), false};
}

}  // namespace pennorak::tools
