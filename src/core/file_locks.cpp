/*
 * Keeps conversations from clashing over files, through a list of lock entries held in memory
 * behind one mutex. Acquiring checks a whole plan against that list and either adds its entries or
 * reports who is in the way; it does not wait for a file to come free. The guard it returns
 * remembers the entries it added and takes them out again on release, or can be moved into a
 * shared list to hold them longer.
 */
#include "core/file_locks.h"

#include <algorithm>
#include <utility>

#include "util/unicode.h"

namespace pennorak::core {
namespace {

// The label is left out: it is only for display, so the same turn under another label still counts
// as the same lock.
bool same_lock(const LockEntry& a, const LockEntry& b) {
  return a.holder_session_id == b.holder_session_id && a.holder_turn_id == b.holder_turn_id &&
         a.owner_id == b.owner_id && a.path == b.path && a.access == b.access;
}

std::string holder_display(const LockEntry& e) {
  if (!util::trim_ws(e.holder_label).empty()) return e.holder_label;
  return std::string(util::take_chars(e.holder_session_id, 8)) + "\u2026";
}

}  // namespace

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& o) noexcept {
  // Its own entries are released before the other guard's are taken over; otherwise they would
  // stay in the registry with no guard left to remove them. Assigning a guard to itself must not
  // release anything.
  if (this != &o) {
    release();
    registry_ = std::move(o.registry_);
    entries_ = std::move(o.entries_);
  }
  return *this;
}

void FileLockGuard::release() {
  // Emptying the members first makes a second release a no-op.
  auto registry = std::exchange(registry_, nullptr);
  auto entries = std::exchange(entries_, {});
  if (!registry || entries.empty()) return;
  auto list = registry->entries().lock();
  if (!list) return;  // poisoned: entries stay
  auto& held = **list;
  for (const auto& mine : entries) {
    // Entries are found by value, since other guards may have shifted positions meanwhile. One
    // match is erased for each entry of this guard.
    auto it = std::find_if(held.begin(), held.end(), [&](const LockEntry& e) { return same_lock(e, mine); });
    if (it != held.end()) held.erase(it);
  }
}

bool keys_overlap(std::string_view a, std::string_view b) {
  if (a == "." || b == "." || a == b) return true;
  auto below = [](std::string_view parent, std::string_view child) {
    // The slash keeps sibling names apart: "src" holds "src/a.cpp" but not "src2/a.cpp".
    return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
  };
  return below(a, b) || below(b, a);
}

bool access_clashes(IoAccess held, std::string_view held_path, IoAccess planned, std::string_view planned_path) {
  // A tree write reaches everything below its path, so WriteTree on "src" clashes even with a Read
  // of "src/a.cpp". Without one, only equal paths can clash, and two reads never do.
  if (held == IoAccess::WriteTree || planned == IoAccess::WriteTree) return keys_overlap(held_path, planned_path);
  if (held == IoAccess::Read && planned == IoAccess::Read) return false;
  return held_path == planned_path;
}

std::expected<FileLockGuard, FileBusy> acquire_file_locks(const FileLockRegistryHandle& registry,
                                                          std::string_view owner_id,
                                                          std::string_view holder_session_id,
                                                          std::string_view holder_turn_id,
                                                          std::string_view holder_label,
                                                          std::span<const PlannedPath> plan) {
  std::vector<PlannedPath> unique;
  for (const auto& p : plan)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);

  std::vector<LockEntry> added;
  {
    auto list = registry->entries().lock();
    if (!list) return std::unexpected(FileBusy{"", kFileLockRegistryPoisonedText, ""});
    auto& held = **list;
    // The whole plan is checked before anything is added, under the same hold of the mutex, so a
    // refusal leaves no partial locks and no other turn can slip in between.
    for (const auto& p : unique) {
      for (const auto& e : held) {
        if (e.owner_id != owner_id) continue;
        // A turn does not block itself: it may read a file and later write it. Another turn of the
        // same session does clash.
        if (e.holder_session_id == holder_session_id && e.holder_turn_id == holder_turn_id) continue;
        if (!access_clashes(e.access, e.path, p.access, p.path)) continue;
        return std::unexpected(FileBusy{
            p.path, "当前 " + p.path + " 已被会话「" + holder_display(e) + "」占用，请稍后重试。", e.holder_session_id});
      }
    }
    for (const auto& p : unique) {
      LockEntry entry{std::string(owner_id),
                      p.path,
                      p.access,
                      std::string(holder_session_id),
                      std::string(holder_turn_id),
                      std::string(holder_label)};
      // An entry this turn already has stays with the guard that added it; releasing the new guard
      // leaves it in place.
      if (std::any_of(held.begin(), held.end(), [&](const LockEntry& e) { return same_lock(e, entry); })) continue;
      held.push_back(entry);
      added.push_back(std::move(entry));
    }
  }
  return FileLockGuard(registry, std::move(added));
}

std::expected<FileLockGuard, FileBusy> acquire_script_file_locks(const FileLockRegistryHandle& registry,
                                                                 std::string_view owner_id,
                                                                 std::string_view holder_session_id,
                                                                 std::string_view holder_turn_id,
                                                                 std::string_view holder_label,
                                                                 std::string_view path) {
  PlannedPath planned{std::string(owner_id), std::string(path), IoAccess::Write};
  return acquire_file_locks(registry, owner_id, holder_session_id, holder_turn_id, holder_label,
                            std::span<const PlannedPath>(&planned, 1));
}

std::expected<void, std::string> keep_turn_file_locks(HeldFileLockList& held, FileLockGuard guard) {
  {
    auto list = held.lock();
    if (list) {
      (*list)->push_back(std::move(guard));
      return {};
    }
  }
  // The list's mutex is no longer held here: release the registry entries
  // on their own, never with both locks taken.
  guard.release();
  return std::unexpected(std::string(util::kPoisonedLockText));
}

// When the registry's mutex was poisoned, the path and blocking session are empty strings and only
// the message tells the cause.
nlohmann::json file_busy_error(const FileBusy& busy) {
  nlohmann::json out = nlohmann::json::object();
  out["blocking_session_id"] = busy.blocking_session_id;
  out["error"] = "file_busy";
  out["message"] = busy.message;
  out["path"] = busy.path;
  return out;
}

}  // namespace pennorak::core
