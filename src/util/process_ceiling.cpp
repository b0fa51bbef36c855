/*
 * Caps a helper's tasks with a pids control group made below the process's own, and counts a
 * user's tasks from /proc. ProcessGroup::make finds the folder, clears groups of dead owners,
 * creates a directory and writes the limit before handing the group out. It also stores every path
 * that join and leave_and_remove use, so those two only open, read, write and remove. join comes
 * first, leave_and_remove once the helper's processes have ended.
 */
#include "util/process_ceiling.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace pennorak::util {
namespace {

constexpr std::string_view kPrefix = "pennorak-helper-";

bool write_text(const std::string& path, std::string_view text) {
  // Without O_CREAT a missing control file is a failure, not a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes each write to a control file as one request, so a short write counts as
  // failure and is not continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  while (!line.empty()) {
    auto sp = line.find(' ');
    // A space at position 0 means an empty field between two spaces, which is dropped; npos
    // passes, so the last field is kept.
    if (sp != 0) out.emplace_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// Compares whole elements, so "pids" is found in "cpu,pids" but not in "cpu,pids2".
bool lists(std::string_view list, std::string_view name, char sep) {
  while (!list.empty()) {
    auto at = list.find(sep);
    if (list.substr(0, at) == name) return true;
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return false;
}

// Our own folder in the pids hierarchy: the v1 one where pids has a
// hierarchy of its own, else the unified one; "" where neither is mounted.
std::string own_pids_folder(bool& unified) {
  std::string v1_path, v2_path;
  std::istringstream groups(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    // Only the first two colons split the line: "4:pids:/a" gives a = 1, b = 6, controllers "pids"
    // and path "/a", and a later colon stays in the path.
    auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view controllers(line.data() + a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
    else if (lists(controllers, "pids", ',')) v1_path = path;
  }
  std::istringstream mounts(read_text("/proc/self/mountinfo"));
  std::string v1_dir, v2_dir;
  for (std::string line; std::getline(mounts, line);) {
    // A varying number of optional fields stands before the " - ", so the type and the options are
    // counted from behind it and the root and mount point from the line's start.
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto left = fields_of(std::string_view(line).substr(0, dash));
    auto right = fields_of(std::string_view(line).substr(dash + 3));
    if (left.size() < 5 || right.size() < 3) continue;
    const std::string &root = left[3], &point = left[4];
    // Turns a group's path into its place under this mount: root "/a", point "/m" and path "/a/b"
    // give "/m/b". The added "/" keeps "/ab" from passing as a child of "/a"; a group outside the
    // mounted part gives "".
    auto inside = [&](const std::string& path) -> std::string {
      if (root == "/") return point + (path == "/" ? "" : path);
      if (path == root) return point;
      if (path.starts_with(root + "/")) return point + path.substr(root.size());
      return "";
    };
    if (right[0] == "cgroup" && !v1_path.empty() && lists(right[2], "pids", ',')) v1_dir = inside(v1_path);
    else if (right[0] == "cgroup2" && !v2_path.empty()) v2_dir = inside(v2_path);
  }
  // Also true when neither was found; the folder is then empty, which the caller must test.
  unified = v1_dir.empty();
  return unified ? v2_dir : v1_dir;
}

// Groups of ours whose program has died: removed (one still holding a
// process stays).
void remove_left_groups(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kPrefix)) continue;
    // strtol stops at the "-" after the id, so "pennorak-helper-42-0" gives 42.
    long owner = std::strtol(e->d_name + kPrefix.size(), nullptr, 10);
    // Signal 0 only probes. Just ESRCH proves the owner gone; EPERM would mean it runs under
    // another user.
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
      ::rmdir((folder + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

}  // namespace

std::unique_ptr<ProcessGroup> ProcessGroup::make(unsigned limit) {
  bool unified = false;
  std::string folder = own_pids_folder(unified);
  if (folder.empty() || ::access((folder + "/cgroup.procs").c_str(), W_OK) != 0) return nullptr;
  // In the unified hierarchy the controller must be handed down to the
  // groups below ours; a group that holds processes itself (all but the
  // root) may refuse that.
  if (unified && !lists(read_text(folder + "/cgroup.subtree_control"), "pids", ' ') &&
      !write_text(folder + "/cgroup.subtree_control", "+pids"))
    return nullptr;
  remove_left_groups(folder);
  // The counter keeps the names of several groups made by one process apart, even when made from
  // different threads.
  static std::atomic<unsigned> next{0};
  auto group = std::unique_ptr<ProcessGroup>(new ProcessGroup);
  group->dir_ = folder + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(next++);
  if (::mkdir(group->dir_.c_str(), 0755) != 0) return nullptr;
  group->procs_ = group->dir_ + "/cgroup.procs";
  group->parent_procs_ = folder + "/cgroup.procs";
  group->events_ = group->dir_ + "/pids.events";
  // A group without its limit would hold nothing back, so it is removed and the caller gets null.
  if (!write_text(group->dir_ + "/pids.max", std::to_string(limit))) {
    ::rmdir(group->dir_.c_str());
    return nullptr;
  }
  return group;
}

ProcessGroup::~ProcessGroup() {
  // Still empty where its reaper never joined it; one in use stays for
  // its reaper to remove.
  ::rmdir(dir_.c_str());
}

bool ProcessGroup::join() const {
  int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "0" stands for the writing process itself, so no id has to be formatted after a fork.
  bool ok = ::write(fd, "0", 1) == 1;
  ::close(fd);
  return ok;
}

// The order matters: the events file vanishes with the group, so it is read first, and a group
// still holding the caller could not be removed, so the caller moves out before the rmdir.
bool ProcessGroup::leave_and_remove() const {
  char buf[256];
  ssize_t n = -1;
  if (int fd = ::open(events_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // One byte is kept back for the terminator that strstr and strtol need.
    n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
  }
  bool refused = false;
  if (n > 0) {
    buf[n] = '\0';
    // The count after "max " is how often the limit stopped a fork: "max 3" gives true, "max 0"
    // false. An unreadable file also gives false.
    if (const char* max = std::strstr(buf, "max ")) refused = std::strtol(max + 4, nullptr, 10) > 0;
  }
  if (int fd = ::open(parent_procs_.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "0", 1);
    ::close(fd);
  }
  ::rmdir(dir_.c_str());
  return refused;
}

unsigned tasks_of_user(uid_t uid) {
  unsigned count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    // Process folders start with a digit from 1 to 9; this passes over the other entries.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string status = read_text(std::string("/proc/") + e->d_name + "/status");
    // The leading newline ties each match to the start of a line; the offsets 6 and 10 below are
    // the lengths of these two keys.
    auto uid_at = status.find("\nUid:\t"), threads_at = status.find("\nThreads:\t");
    // A process that ended since readdir leaves an empty text and is skipped.
    if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
    // The real uid, which RLIMIT_NPROC counts by.
    if (std::strtoul(status.c_str() + uid_at + 6, nullptr, 10) != uid) continue;
    count += static_cast<unsigned>(std::strtoul(status.c_str() + threads_at + 10, nullptr, 10));
  }
  ::closedir(proc);
  return count;
}

}  // namespace pennorak::util
