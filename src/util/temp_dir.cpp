#include "util/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<TempDir, std::error_code> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return create(parent, prefix);
}

std::expected<TempDir, std::error_code> TempDir::create(const fs::path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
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
    std::string name = ".tmp";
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

}  // namespace pennorak::util
