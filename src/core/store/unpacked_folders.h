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
  // Where there is no birth time: the folder's change time when the unpack
  // finished, which any change to the folder since (an entry made, removed
  // or renamed in it) moves on, and the inode's generation where the file
  // system tells it (-1 where not), which a reused inode does not keep.
  // 0 and -1 where a birth time is kept.
  std::int64_t changed_ns = 0;
  std::int64_t generation = -1;
};

// Whether the identity tells a new folder on the same inode from this one:
// a birth time, a generation, or a change time finer than seconds (a new
// folder made within the same second has the same coarse one). A folder
// that is not told apart is never taken for a recorded one.
bool tells_new_folder_apart(const UnpackedFolder& folder);

// Records the folder now at `folder.path`, replacing an earlier record of
// that path.
std::expected<void, StoreError> record_unpacked_folder(Db& db, const UnpackedFolder& folder);
// Whether the folder at `folder.path` is the very one recorded there.
std::expected<bool, StoreError> is_recorded_unpacked_folder(Db& db, const UnpackedFolder& folder);

}  // namespace pennorak::core
