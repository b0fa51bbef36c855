#pragma once
// A unique folder under the system temporary folder, removed at the end.
#include <filesystem>
#include <string>

#include "util/uuid.h"

namespace pennorak::testing {

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("pennorak-test-" + util::new_uuid_v4());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pennorak::testing
