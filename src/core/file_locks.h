#pragma once
// Paths claimed by running tool calls. One mutex over a list of entries;
// a clash answers file_busy instead of waiting.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/poison_mutex.h"

namespace pennorak::core {

enum class IoAccess : std::uint8_t { Read = 0, Write = 1, WriteTree = 2 };

// One path of a tool call's I/O plan: the owner id is the project id.
struct PlannedPath {
  std::string owner_id;
  std::string path;  // project key
  IoAccess access = IoAccess::Read;
  bool operator==(const PlannedPath&) const = default;
};

struct LockEntry {
  std::string owner_id;
  std::string path;
  IoAccess access = IoAccess::Read;
  std::string holder_session_id;
  std::string holder_turn_id;
  std::string holder_label;
};

class FileLockRegistry {
 public:
  util::PoisonMutex<std::vector<LockEntry>>& entries() { return entries_; }

 private:
  util::PoisonMutex<std::vector<LockEntry>> entries_;
};

using FileLockRegistryHandle = std::shared_ptr<FileLockRegistry>;
inline FileLockRegistryHandle new_file_lock_registry() { return std::make_shared<FileLockRegistry>(); }

inline constexpr const char* kFileLockRegistryPoisonedText = "file lock registry poisoned";

// The entries one acquisition added; dropping the guard removes exactly
// those entries from the registry.
class FileLockGuard {
 public:
  FileLockGuard() = default;
  FileLockGuard(FileLockRegistryHandle registry, std::vector<LockEntry> entries)
      : registry_(std::move(registry)), entries_(std::move(entries)) {}
  FileLockGuard(FileLockGuard&& o) noexcept = default;
  FileLockGuard& operator=(FileLockGuard&& o) noexcept;
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard() { release(); }

  const std::vector<LockEntry>& entries() const { return entries_; }
  // Removes this guard's entries now (what the drop does).
  void release();

 private:
  FileLockRegistryHandle registry_;
  std::vector<LockEntry> entries_;
};

struct FileBusy {
  std::string path;
  std::string message;
  std::string blocking_session_id;
};

// Whether two project keys overlap: "." overlaps everything, a key
// overlaps itself and every key below it.
bool keys_overlap(std::string_view a, std::string_view b);

// Whether a held entry's access clashes with a planned access.
bool access_clashes(IoAccess held, std::string_view held_path, IoAccess planned, std::string_view planned_path);

// Claims every path of the plan for the holder, or answers the first clash.
// The call's owner id (the project id) owns every entry it adds.
std::expected<FileLockGuard, FileBusy> acquire_file_locks(const FileLockRegistryHandle& registry,
                                                          std::string_view owner_id,
                                                          std::string_view holder_session_id,
                                                          std::string_view holder_turn_id,
                                                          std::string_view holder_label,
                                                          std::span<const PlannedPath> plan);

// The one-path Write plan of the script runtime's file writes.
std::expected<FileLockGuard, FileBusy> acquire_script_file_locks(const FileLockRegistryHandle& registry,
                                                                 std::string_view owner_id,
                                                                 std::string_view holder_session_id,
                                                                 std::string_view holder_turn_id,
                                                                 std::string_view holder_label,
                                                                 std::string_view path);

// A turn's held guards: a list behind its own mutex, shared by whoever
// runs the turn's tool calls; the guards go when the last handle goes.
using HeldFileLockList = util::PoisonMutex<std::vector<FileLockGuard>>;
using HeldFileLocks = std::shared_ptr<HeldFileLockList>;
inline HeldFileLocks new_held_file_locks() { return std::make_shared<HeldFileLockList>(); }

// Keeps the guard until the turn ends. On a poisoned list the guard is
// dropped at once (its locks released) and the poisoned-lock text returned.
std::expected<void, std::string> keep_turn_file_locks(HeldFileLockList& held, FileLockGuard guard);

// The object a tool call answers instead of running; keys sort by byte
// order when written.
nlohmann::json file_busy_error(const FileBusy& busy);

}  // namespace pennorak::core
