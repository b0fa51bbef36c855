/*
 * Remembers which folders an unpack filled and later answers whether a folder is still the same
 * one. Recording keeps one row per path, and the check compares the path and the whole identity
 * against that row. An identity too weak to tell a new folder from the old one is refused before
 * the table is read.
 */
#include "core/store/unpacked_folders.h"

#include "util/result.h"
#include "util/time.h"

namespace pennorak::core {

bool tells_new_folder_apart(const UnpackedFolder& folder) {
  // Generation 0 counts as known; only a negative one means none. A change time of 5'000'000'000
  // leaves remainder 0 and is taken as coarse, while 5'000'000'123 leaves 123 and is fine enough.
  return folder.birth_ns != 0 || folder.generation >= 0 || folder.changed_ns % 1'000'000'000 != 0;
}

std::expected<void, StoreError> record_unpacked_folder(Db& db, const UnpackedFolder& folder) {
  PNK_TRY(auto st, db.prepare("INSERT INTO unpacked_folders (path, device, inode, birth_ns, created_at, changed_ns, "
                              "generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(path) DO UPDATE SET "
                              "device = excluded.device, inode = excluded.inode, birth_ns = excluded.birth_ns, "
                              "created_at = excluded.created_at, changed_ns = excluded.changed_ns, "
                              "generation = excluded.generation"));
  st.bind(1, folder.path).bind(2, folder.device).bind(3, folder.inode).bind(4, folder.birth_ns).bind(5, util::now_rfc3339());
  st.bind(6, folder.changed_ns).bind(7, folder.generation);
  PNK_TRY_VOID(st.run());
  return {};
}

std::expected<bool, StoreError> is_recorded_unpacked_folder(Db& db, const UnpackedFolder& folder) {
  // Device and inode alone cannot tell a new folder on a reused inode.
  if (!tells_new_folder_apart(folder)) return false;
  // All six values must match. Where the change time is kept, an entry added to the folder after
  // it was recorded is therefore enough to make the answer false.
  PNK_TRY(auto st, db.prepare("SELECT 1 FROM unpacked_folders WHERE path = ?1 AND device = ?2 AND inode = ?3 "
                              "AND birth_ns = ?4 AND changed_ns = ?5 AND generation = ?6"));
  st.bind(1, folder.path).bind(2, folder.device).bind(3, folder.inode).bind(4, folder.birth_ns).bind(5, folder.changed_ns);
  st.bind(6, folder.generation);
  return st.step();
}

}  // namespace pennorak::core
