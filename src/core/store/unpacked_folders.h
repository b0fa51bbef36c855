#pragma once
// The folders ooxml_unpack filled, by path and by the identity of the
// folder itself, kept here because a file inside the project proves nothing
// (tools and scripts write there). Only a folder recorded here, and still
// the same folder, is ever emptied by the next unpack.
#include <cstdint>
#include <expected>
#include <string>

#include "core/store/db.h"

namespace pennorak::core {

struct UnpackedFolder {
  std::string path;  // absolute
  std::int64_t device = 0;
  std::int64_t inode = 0;
  // Birth time in nanoseconds where the file system keeps one, else 0; an
  // inode number reused for a new folder still tells apart.
  std::int64_t birth_ns = 0;
};

// Records the folder now at `folder.path`, replacing an earlier record of
// that path.
std::expected<void, StoreError> record_unpacked_folder(Db& db, const UnpackedFolder& folder);
// Whether the folder at `folder.path` is the very one recorded there.
std::expected<bool, StoreError> is_recorded_unpacked_folder(Db& db, const UnpackedFolder& folder);

}  // namespace pennorak::core
