#pragma once
// Mounts made by a test and undone at its end, even when it fails: a bind
// mount of a folder, an overlay, and a small ext4 file system on a loop
// device. Each
// reports whether it could be made, so a test skips where mounting is not
// allowed.
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace pennorak::testing {

// `from` mounted again at a fresh folder, path().
class BindMount {
 public:
  explicit BindMount(const std::filesystem::path& from) {
    if (::mount(from.c_str(), at_.path().c_str(), nullptr, MS_BIND, nullptr) == 0) mounted_ = true;
  }
  // `from` mounted again at the existing folder `at`.
  BindMount(const std::filesystem::path& from, const std::filesystem::path& at) : point_(at) {
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) mounted_ = true;
  }
  ~BindMount() {
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return point_.empty() ? at_.path() : point_; }

 private:
  TempDir at_;
  std::filesystem::path point_;
  bool mounted_ = false;
};

// An overlay with `lower` as its lower folder and a fresh upper one,
// mounted at path(): lower's folders seen again under another device.
class OverlayMount {
 public:
  explicit OverlayMount(const std::filesystem::path& lower) {
    for (const char* d : {"upper", "work", "merged"}) std::filesystem::create_directories(files_.path() / d);
    std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (files_.path() / "upper").string() +
                          ",workdir=" + (files_.path() / "work").string();
    mounted_ = ::mount("overlay", path().c_str(), "overlay", 0, options.c_str()) == 0;
  }
  ~OverlayMount() {
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  }
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;
  bool mounted() const { return mounted_; }
  std::filesystem::path path() const { return files_.path() / "merged"; }

 private:
  TempDir files_;
  bool mounted_ = false;
};

// A fresh ext4 file system made with mkfs_options, mounted at path(). The
// loop device goes with the unmount (mount sets it to clear itself).
class LoopExt4 {
 public:
  explicit LoopExt4(const std::string& mkfs_options, std::uintmax_t bytes = 16u << 20) {
    image_ = files_.path() / "fs.img";
    at_ = files_.path() / "mnt";
    std::filesystem::create_directories(at_);
    std::ofstream(image_).close();
    std::error_code ec;
    std::filesystem::resize_file(image_, bytes, ec);
    if (ec) return;
    std::string mkfs = "mkfs.ext4 -q -F " + mkfs_options + " '" + image_.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) return;
    std::string mount = "mount -o loop '" + image_.string() + "' '" + at_.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(mount.c_str()) == 0;
  }
  ~LoopExt4() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  TempDir files_;
  std::filesystem::path image_;
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace pennorak::testing
