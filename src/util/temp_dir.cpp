#include "util/temp_dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/owner_tag.h"

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct TempOwner {
  OwnerTag tag;
  bool folder;
};

// The owner of a name "pennorak-<kind>-<pid>-<start>-<16 hex>[suffix]" of
// one of the kinds.
std::optional<TempOwner> temp_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "pennorak-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  for (int k = 0; k < static_cast<int>(TempKind::End); ++k) {
    const TempForm form = temp_form(static_cast<TempKind>(k));
    if (name.substr(0, dash) != form.word) continue;
    auto tag = parse_temp_name(name.substr(dash + 1), "");
    if (!tag || tag->rest != form.suffix) return std::nullopt;
    return TempOwner{*tag, form.folder};
  }
  return std::nullopt;
}

}  // namespace

std::string temp_prefix(TempKind kind) { return "pennorak-" + std::string(temp_form(kind).word) + "-"; }

std::expected<TempDir, std::error_code> TempDir::create(TempKind kind) {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return create(parent, kind);
}

std::expected<TempDir, std::error_code> TempDir::create(const fs::path& parent, TempKind kind) {
  if (!temp_form(kind).folder) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return create(parent, temp_prefix(kind));
}

std::string temp_random_part() {
  std::uint64_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
    if (errno != EINTR) break;
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 15];
  return out;
}

std::expected<TempDir, std::error_code> TempDir::create(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = parent / (std::string(prefix) + owner_tag() + temp_random_part());
    if (::mkdir(path.c_str(), 0700) == 0) {
      TempDir d;
      d.path_ = std::move(path);
      return d;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(last_error());
  }
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    TempDir old(std::move(*this));
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::expected<fs::path, std::error_code> create_temp_file(TempKind kind) {
  const TempForm form = temp_form(kind);
  if (form.folder || form.word.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string prefix = temp_prefix(kind);
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + owner_tag() + temp_random_part();
    name.append(form.suffix);
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, std::generic_category()));
}

std::expected<TempFile, std::error_code> TempFile::create(TempKind kind) {
  auto path = create_temp_file(kind);
  if (!path) return std::unexpected(path.error());
  TempFile f;
  f.path_ = std::move(*path);
  return f;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void remove_gone_process_temps(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    auto owner = temp_owner(name);
    if (!owner) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (owner->folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    if (owner_is_gone(owner->tag)) gone.push_back(it->path());
  }
  // remove_all never follows a link; it removes the link itself.
  for (const auto& p : gone) fs::remove_all(p, ec);
}

}  // namespace pennorak::util
