#include "core/store/unpacked_folders.h"

#include "util/result.h"
#include "util/time.h"

namespace pennorak::core {

std::expected<void, StoreError> record_unpacked_folder(Db& db, const UnpackedFolder& folder) {
  PNK_TRY(auto st, db.prepare("INSERT INTO unpacked_folders (path, device, inode, birth_ns, created_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(path) DO UPDATE SET device = excluded.device, "
                              "inode = excluded.inode, birth_ns = excluded.birth_ns, created_at = excluded.created_at"));
  st.bind(1, folder.path).bind(2, folder.device).bind(3, folder.inode).bind(4, folder.birth_ns).bind(5, util::now_rfc3339());
  PNK_TRY_VOID(st.run());
  return {};
}

std::expected<bool, StoreError> is_recorded_unpacked_folder(Db& db, const UnpackedFolder& folder) {
  PNK_TRY(auto st, db.prepare("SELECT 1 FROM unpacked_folders WHERE path = ?1 AND device = ?2 AND inode = ?3 "
                              "AND birth_ns = ?4"));
  st.bind(1, folder.path).bind(2, folder.device).bind(3, folder.inode).bind(4, folder.birth_ns);
  return st.step();
}

}  // namespace pennorak::core
