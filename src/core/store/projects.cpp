/*
 * Stores and looks up project rows. Reads share one SELECT whose columns come from kProjectFields,
 * so row_reader finds them in the order they were asked for. The hidden column is not a field of
 * Project, so it appears only in the SQL text here: hiding sets it and an upsert of the same root
 * clears it.
 */
#include "core/store/projects.h"

#include "core/store/row_fields.h"

#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

const std::string& project_select() {
  static const std::string sql = "SELECT " + column_list(kProjectFields) + " FROM projects ";
  return sql;
}

// where becomes part of the SQL, so it must be fixed text with a single ?1; arg is bound.
std::expected<std::optional<Project>, StoreError> project_where(Db& db, const char* where, const std::string& arg) {
  PNK_TRY(auto st, db.prepare(project_select() + where));
  st.bind(1, arg);
  return first_row<Project>(st, row_reader(kProjectFields));
}

}  // namespace

std::expected<std::optional<Project>, StoreError> get_project(Db& db, const std::string& id) {
  return project_where(db, "WHERE id = ?1", id);
}

// Hidden projects are found too. upsert_project needs that: root_path is UNIQUE, so inserting over
// a hidden row would fail.
std::expected<std::optional<Project>, StoreError> find_project_by_root(Db& db, const std::string& root_path) {
  return project_where(db, "WHERE root_path = ?1", root_path);
}

std::expected<std::vector<Project>, StoreError> list_visible_projects(Db& db) {
  PNK_TRY(auto st, db.prepare(project_select() + "WHERE hidden = 0 ORDER BY created_at DESC"));
  return collect_rows<Project>(st, row_reader(kProjectFields));
}

std::expected<Project, StoreError> upsert_project(Db& db, const std::string& name, const std::string& root_path) {
  PNK_TRY(auto found, find_project_by_root(db, root_path));
  if (found) {
    PNK_TRY(auto st, db.prepare("UPDATE projects SET hidden = 0, name = ?1 WHERE id = ?2"));
    st.bind(1, name).bind(2, found->id);
    PNK_TRY_VOID(st.run());
    // The id and created_at stay as they were, so existing sessions keep their project.
    found->name = name;
    return std::move(*found);
  }
  Project p{util::new_uuid_v4(), name, root_path, util::now_rfc3339()};
  PNK_TRY_VOID(insert_row(db, "projects", p, kProjectFields));
  return p;
}

std::expected<bool, StoreError> hide_project(Db& db, const std::string& id) {
  PNK_TRY(auto st, db.prepare("UPDATE projects SET hidden = 1 WHERE id = ?1"));
  st.bind(1, id);
  PNK_TRY(auto changed, st.run());
  return changed > 0;
}

}  // namespace pennorak::core
