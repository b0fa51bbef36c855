#pragma once
// How much memory a helper holds, for the watch that ends helpers past their
// bound. A helper is a process and every process it started, followed down
// through /proc/N/task/T/children: a child that left its process group
// (setsid) still counts, and a helper made a subreaper at its start keeps
// the orphans of what it started (a double-forked crash handler) below it.
// An address-space limit does not fit helpers made of several processes
// (Chromium's renderers, LibreOffice's own), and it breaks those that
// reserve far more than they touch.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pennorak::util {

// The bound a helper is held to unless a caller says otherwise: 2 GiB.
inline constexpr std::uint64_t kHelperMemoryLimit = std::uint64_t{2} << 30;

// root and the processes below it, root first. root must be a child of
// ours not yet reaped, so that its pid names it.
std::vector<pid_t> process_tree(pid_t root);

// The resident anonymous and shared memory (RssAnon + RssShmem) of root's
// tree, in bytes. Pages of the programs and their libraries are left out:
// mapped into every process, they would count many times over, and they
// are not what a page or document can grow.
std::uint64_t tree_resident_bytes(pid_t root);

// Kills root's tree: stops each process before it looks for its children,
// so none forks past it, then kills them all. root is left for the caller
// to reap; with spare_root it is neither stopped nor killed (a reaper of
// util/child_process, which reaps the rest and ends by itself).
void kill_tree(pid_t root, bool spare_root = false);

// The children of the calling process (single-threaded: one that runs no
// thread of its own) into out, up to max; how many. System calls only:
// safe between fork and exec.
std::size_t own_children(pid_t* out, std::size_t max);

// How many times a tree's memory has been read in this process.
std::uint64_t memory_reads();

// One bound over several helpers' trees together, looked at every `every`
// but only while one of them is busy (a print or a conversion runs): a
// helper at rest costs nothing. Past the bound, of the trees past their
// even share, the one that grew the most since the last look is killed and
// told so. The looks and the kill run outside the lock that add, remove
// and Busy take. The one place that reads helpers' memory: a helper is
// watched through it, never by a poll of its own.
class MemoryWatch {
 public:
  using Id = std::uint64_t;
  MemoryWatch(std::uint64_t limit, std::chrono::milliseconds every);
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Watches the tree of root, a child from util::spawn_child (whose
  // reaper ends once the rest is killed); ended() is called on the watch's
  // thread once the tree is killed. Remove it before root is reaped.
  Id add(pid_t root, std::function<void()> ended);
  // Once it returns, ended() of that helper is not running nor called.
  void remove(Id id);
  // Once it returns, a kill of that helper under way has been told: a
  // helper seen to end can then ask whether the watch ended it.
  void settle(Id id) const;

  // The watch looks while at least one Busy is held.
  class Busy {
   public:
    explicit Busy(MemoryWatch* watch);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    MemoryWatch* watch_;
  };

  std::uint64_t limit() const;
  void set_limit(std::uint64_t bytes);

 private:
  struct Helper {
    pid_t root;
    std::function<void()> ended;
    bool killed = false;
    std::uint64_t last_bytes = 0;  // at the last look
  };
  void run();

  mutable std::mutex m_;
  std::condition_variable cv_;
  mutable std::condition_variable called_cv_;
  std::uint64_t limit_;
  std::chrono::milliseconds every_;
  int busy_ = 0;
  bool stop_ = false;
  Id next_id_ = 1;
  std::map<Id, Helper> helpers_;
  Id calling_ = 0;  // whose ended() runs now
  std::thread::id calling_thread_;
  std::thread thread_;
};

// The watch every helper of this process shares unless a caller gives
// another: prints and conversions alike, under kHelperMemoryLimit
// together until its limit is set otherwise.
std::shared_ptr<MemoryWatch> helper_memory_watch();

}  // namespace pennorak::util
