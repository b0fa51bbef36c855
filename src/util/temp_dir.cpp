#include "util/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/owner_tag.h"
#include "util/unicode.h"

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The owner of a name "pennorak-<kind>-<pid>-<start>-XXXXXX[.suffix]".
std::optional<OwnerTag> temp_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "pennorak-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  for (char c : name.substr(0, dash))
    if (c < 'a' || c > 'z') return std::nullopt;
  auto tag = parse_owner_tag(name.substr(dash + 1));
  if (!tag || tag->rest.size() < 6) return std::nullopt;
  for (char c : tag->rest.substr(0, 6))
    if (!is_ascii_alnum(c)) return std::nullopt;
  if (!is_plain_suffix(tag->rest.substr(6))) return std::nullopt;
  return tag;
}

}  // namespace

std::expected<TempDir, std::error_code> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return create(parent, prefix);
}

std::expected<TempDir, std::error_code> TempDir::create(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + owner_tag() + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return std::unexpected(last_error());
  TempDir d;
  d.path_ = templ;
  return d;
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

std::expected<TempFile, std::error_code> TempFile::create(std::string_view suffix) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<int> pick(0, 61);
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "pennorak-file-" + owner_tag();
    for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
    name.append(suffix);
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      TempFile f;
      f.path_ = path;
      return f;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, std::generic_category()));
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
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (owner_is_gone(*owner)) gone.push_back(it->path());
  }
  // remove_all never follows a link; it removes the link itself.
  for (const auto& p : gone) fs::remove_all(p, ec);
}

}  // namespace pennorak::util
