#pragma once
// A fixed ceiling on the processes a helper may hold at once (threads
// count: the kernel counts tasks). Where we may, a pids control group of
// the helper's own holds it; where none can be made, RLIMIT_NPROC does,
// which the kernel counts per user namespace (so exactly in one of the
// helper's own, else over all the user's processes). A fork past it fails
// with EAGAIN in the helper.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pennorak::util {

// What a helper may hold unless its caller says otherwise. Chromium with a
// few renderers holds about 150 threads, LibreOffice about 30.
inline constexpr unsigned kHelperProcessLimit = 512;

// A control group made for one helper, with its files' paths ready for a
// process between fork and exec. The reaper joins it, and when the helper
// has ended goes back to where it was and removes it; a group left by a
// process that died is removed at the next one's making.
class ProcessGroup {
 public:
  // A group under our own in the pids hierarchy holding at most limit
  // tasks; null where none can be made here.
  static std::unique_ptr<ProcessGroup> make(unsigned limit);
  ~ProcessGroup();

  // In the reaper (system calls only): moves the calling process into the
  // group. False where it cannot.
  bool join() const;
  // In the reaper once all below it have ended: back to the group it came
  // from, the group removed, and whether a fork was refused in it.
  bool leave_and_remove() const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, procs_, parent_procs_, events_;
};

// How many tasks user uid runs now (all its threads, from /proc).
unsigned tasks_of_user(uid_t uid);

}  // namespace pennorak::util
