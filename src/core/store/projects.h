#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/records.h"

namespace pennorak::core {

std::expected<std::optional<Project>, StoreError> get_project(Db& db, const std::string& id);
// Matches the root text exactly; no normalisation happens here.
std::expected<std::optional<Project>, StoreError> find_project_by_root(Db& db, const std::string& root_path);
// Newest first.
std::expected<std::vector<Project>, StoreError> list_visible_projects(Db& db);
// An existing row with the same root is shown again under the new name.
std::expected<Project, StoreError> upsert_project(Db& db, const std::string& name, const std::string& root_path);
// Whether a row matched; hiding a hidden project still matches.
std::expected<bool, StoreError> hide_project(Db& db, const std::string& id);

}  // namespace pennorak::core
