#pragma once
// A test's archive changed: the changes made to the archive at path (a new
// one where there is none), written beside it and renamed over it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sandbox.h"
#include "tools/ooxml/zip_archive.h"

namespace pennorak::testing {

inline std::expected<void, std::string> update_zip(const std::filesystem::path& path,
                                                   const std::vector<tools::ooxml::ZipEntryChange>& changes) {
  core::FileHandle in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  const std::filesystem::path next = path.string() + ".next";
  core::FileHandle out(::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (auto r = tools::ooxml::update_zip_into(in.get(), changes, out.get()); !r) return r;
  std::error_code ec;
  std::filesystem::rename(next, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace pennorak::testing
