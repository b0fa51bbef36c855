#include "tools/ooxml/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/atomic_write.h"
#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/ooxml/main_part.h"
#include "core/work_pool.h"
#include "tools/ooxml/unpack.h"
#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/xlsx_check.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;
namespace {

ToolError exec(std::string text) { return ToolError::execution(std::move(text)); }

std::string entry_name(const fs::path& root, const fs::path& path) {
  std::string name = util::to_utf8_lossy(path.lexically_relative(root).string());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::expected<void, ToolError> collect(const fs::path& root, const fs::path& canon_root, const fs::path& current,
                                       std::set<std::pair<dev_t, ino_t>>& visited, std::vector<ZipWriteEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
  const core::FileHandle here(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
    const fs::path path = it->path();
    // The unpack marker and the temporaries of writes are not parts.
    const std::string name = path.filename().native();
    if (util::is_own_entry(here.get(), name) || (current == root && name == kUnpackMarker)) continue;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0) return std::unexpected(exec(core::os_error_text(errno)));
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      fs::path target = fs::canonical(path, ec);
      if (ec || !core::lies_within(canon_root, target))
        return std::unexpected(exec(entry_name(root, path) + " is a link that leaves the package folder; remove it or "
                                    "put the file itself in the folder"));
      if (::stat(path.c_str(), &st) != 0) return std::unexpected(exec(core::os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      // A link cycle or a second link to one folder is walked once.
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      if (auto r = collect(root, canon_root, path, visited, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({entry_name(root, path), path});
    }
  }
  return {};
}

bool is_content_types(const std::string& name) { return name.ends_with("[Content_Types].xml"); }

// Readers open a package at the main part its relationships name: a
// package without one opens nowhere.
std::expected<void, ToolError> check_main_part(const fs::path& folder) {
  auto rels = read_optional_part(folder / std::string(kRootRelsPart));
  if (rels && only_external_office_document(*rels)) return std::unexpected(exec(std::string(kExternalMainPart)));
  auto target = rels ? office_document_target(*rels) : std::nullopt;
  if (!target)
    return std::unexpected(exec("_rels/.rels: no officeDocument relationship names the main part; no program can "
                                "open a package without one"));
  if (!package_part_exists(folder, *target))
    return std::unexpected(exec("_rels/.rels: the main part /" + *target + " that the officeDocument relationship "
                                "names is missing"));
  return {};
}

// Items reading and deflating parts while another validates; one large
// part (the document, a sheet) still takes one of them.
constexpr std::size_t kPackWorkers = 3;

}  // namespace

std::expected<void, ToolError> collect_package_files(const fs::path& root, const fs::path& current,
                                                     std::vector<ZipWriteEntry>& out) {
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st;
  if (::stat(current.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  return collect(root, canon_root, current, visited, out);
}

void sort_package_entries(std::vector<ZipWriteEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ZipWriteEntry& a, const ZipWriteEntry& b) {
    bool ca = is_content_types(a.name), cb = is_content_types(b.name);
    if (ca != cb) return ca;
    return a.name < b.name;
  });
}

std::expected<void, ToolError> write_package_zip(const fs::path& folder, const fs::path& output,
                                                 const util::CancelFlag& cancel) {
  std::vector<ZipWriteEntry> entries;
  if (auto r = collect_package_files(folder, folder, entries); !r) return r;
  sort_package_entries(entries);
  auto written = write_zip(output, entries, std::time(nullptr), cancel);
  if (!written) return std::unexpected(exec(written.error()));
  return {};
}

std::expected<void, ToolError> check_package_roundtrip(const fs::path& archive, const fs::path& as_path) {
  auto zip = ZipReader::open(archive);
  if (!zip) return std::unexpected(exec(zip.error()));
  bool found = false;
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto info = zip->info(i);
    if (!info) return std::unexpected(exec(info.error()));
    if (util::ascii_iequal(info->name, "[Content_Types].xml")) found = true;
  }
  if (!found) return std::unexpected(exec("roundtrip: missing [Content_Types].xml"));
  if (as_path.extension() == ".xlsx") {
    if (auto r = check_xlsx_workbook(*zip); !r) return std::unexpected(exec("roundtrip xlsx: " + r.error()));
  }
  return {};
}

namespace {

// One file of a package packed in memory: read by a worker, checked by
// validation (which waits for it) and deflated by the same worker.
struct PartSlot {
  std::uint64_t size = 0;  // as listed, to hand out the largest first
  std::expected<std::string, std::string> bytes = std::unexpected(std::string());
  bool read = false;  // under the pack's mutex
  std::optional<std::expected<DeflatedPart, std::string>> packed;
};

// The file, beneath the folder by its link-free path (the walk let only
// links that stay inside through), read whole: no more than `limit`, even
// where it grew after its size was taken.
std::expected<std::string, std::string> read_part(const fs::path& canon_folder, const fs::path& path,
                                                  std::uint64_t limit) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  auto opened = core::open_beneath(canon_folder, real, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  return core::read_fd_to_end(opened->release(), limit);
}

}  // namespace

std::expected<void, ToolError> pack_package(const fs::path& root, const fs::path& folder, const fs::path& output,
                                            const std::optional<fs::path>& original, const util::CancelFlag& cancel,
                                            PartObserver* observer, const PackLimits& limits) {
  std::vector<ZipWriteEntry> entries;
  auto collected = collect_package_files(folder, folder, entries);
  sort_package_entries(entries);
  std::vector<PartSlot> slots(entries.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    struct stat st;
    slots[i].size = ::stat(entries[i].source.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    total += slots[i].size;
  }
  if (!collected || total > limits.in_memory_bytes) {
    if (auto v = validate_package(folder, original, observer); !v) return v;
    if (auto m = check_main_part(folder); !m) return m;
    PNK_TRY(core::PendingFile pending, pending_output(root, output));
    if (auto r = write_package_zip(folder, pending.path(), cancel); !r) return r;
    if (auto r = check_package_roundtrip(pending.path(), output); !r) return r;
    return commit_output(pending);
  }

  // Each file is read once: workers read the files, largest first, and
  // deflate them (libdeflate, several times zlib's speed) while validation
  // checks the XML parts from the same bytes as soon as each is read. The
  // output is touched only after both. A file that cannot be read fails the
  // pack only after validation, which reads it itself.
  std::error_code ec;
  const fs::path canon_folder = fs::canonical(folder, ec);
  std::vector<std::size_t> largest_first(entries.size());
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    largest_first[i] = i;
    by_path.emplace(entries[i].source.native(), i);
  }
  std::stable_sort(largest_first.begin(), largest_first.end(),
                   [&](std::size_t a, std::size_t b) { return slots[a].size > slots[b].size; });
  std::mutex mutex;
  std::condition_variable read_done;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  // A read or a deflate that throws is that part's error: the worker goes
  // on, so every part is read and validation never waits for one in vain.
  auto failure = [] {
    try {
      throw;
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("packing a part failed");
    }
  };
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < largest_first.size();) {
      PartSlot& slot = slots[largest_first[k]];
      try {
        slot.bytes = read_part(canon_folder, entries[largest_first[k]].source, limits.in_memory_bytes);
      } catch (...) {
        slot.bytes = std::unexpected(failure());
      }
      {
        std::lock_guard lock(mutex);
        slot.read = true;
      }
      read_done.notify_all();
      if (stop || (cancel && cancel->is_cancelled()) || !slot.bytes) continue;
      try {
        slot.packed = limits.deflate ? limits.deflate(*slot.bytes) : deflate_part(*slot.bytes, 6);
      } catch (...) {
        slot.packed = std::unexpected(failure());
      }
    }
  };
  const PartTexts texts = [&](const fs::path& path) -> const std::string* {
    auto it = by_path.find(path.native());
    if (it == by_path.end()) return nullptr;
    PartSlot& slot = slots[it->second];
    std::unique_lock lock(mutex);
    read_done.wait(lock, [&] { return slot.read; });
    return slot.bytes ? &*slot.bytes : nullptr;
  };
  // Validation is the last item: every worker item is under way before it
  // waits for a part, also where the items run one after another.
  const std::size_t workers = std::min<std::size_t>(kPackWorkers, entries.size());
  std::expected<void, ToolError> validated;
  core::parallel_for(workers + 1, [&](std::size_t k) {
    if (k < workers) return work();
    validated = validate_package(folder, original, observer, &texts);
    if (!validated) stop = true;
  });
  if (!validated) return validated;
  if (auto m = check_main_part(folder); !m) return m;
  if (cancel && cancel->is_cancelled()) return std::unexpected(exec("cancelled"));

  std::vector<ZipDeflatedEntry> archive_entries;
  archive_entries.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!slots[i].bytes) return std::unexpected(exec(slots[i].bytes.error()));
    if (!*slots[i].packed) return std::unexpected(exec(slots[i].packed->error()));
    archive_entries.push_back({std::move(entries[i].name), std::move(**slots[i].packed)});
  }
  slots.clear();
  auto archive = zip_deflated_to_memory(std::move(archive_entries), std::time(nullptr), cancel);
  if (!archive) return std::unexpected(exec(archive.error()));
  PNK_TRY(core::PendingFile pending, pending_output(root, output));
  if (auto w = pending.write_all(*archive); !w) return std::unexpected(write_failure(w.error()));
  if (auto r = check_package_roundtrip(pending.path(), output); !r) return r;
  return commit_output(pending);
}

}  // namespace pennorak::tools::ooxml
