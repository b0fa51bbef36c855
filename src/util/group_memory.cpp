#include "util/group_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <string_view>
#include <utility>

namespace pennorak::util {
namespace {

std::atomic<std::uint64_t> reads{0};

// A small /proc file read whole into buf; its length, or 0.
std::size_t read_small(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return got;
}

// "Name:\t   123 kB" in a status text, in bytes.
std::uint64_t status_kib(std::string_view status, std::string_view name) {
  auto at = status.find(name);
  if (at == std::string_view::npos) return 0;
  return std::strtoull(status.data() + at + name.size(), nullptr, 10) * 1024;
}

// Calls take(pid) for each number of a /proc children file read from fd:
// each number there ends with a space, so one cut off at a read's end is
// carried to the next read, never taken as a pid of its own. System calls
// only; false once take returns false.
template <class Take>
bool each_child_number(int fd, Take&& take) {
  char buf[4096];
  std::size_t carried = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + carried, sizeof buf - carried);
    if (n <= 0) return true;
    std::size_t end = carried + static_cast<std::size_t>(n), start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (buf[i] != ' ') continue;
      long pid = 0;
      bool digits = i > start;
      for (std::size_t j = start; j < i && digits; ++j) {
        digits = buf[j] >= '0' && buf[j] <= '9';
        pid = pid * 10 + (buf[j] - '0');
      }
      if (digits && pid > 0 && !take(static_cast<pid_t>(pid))) return false;
      start = i + 1;
    }
    // A number longer than the buffer is no pid.
    carried = end - start < sizeof buf ? end - start : 0;
    std::memmove(buf, buf + start, carried);
  }
}

// Adds the children of each of pid's threads (a child's parent is the
// thread that started it) to out.
void add_children(pid_t pid, std::vector<pid_t>& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (!tasks) return;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] < '1' || t->d_name[0] > '9') continue;
    char children[96];
    std::snprintf(children, sizeof children, "/proc/%d/task/%.16s/children", static_cast<int>(pid), t->d_name);
    int fd = ::open(children, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    each_child_number(fd, [&](pid_t child) {
      out.push_back(child);
      return true;
    });
    ::close(fd);
  }
  ::closedir(tasks);
}

// The tree below root, each process stopped (when stop, root too unless
// spare_root) before its children are read.
std::vector<pid_t> walk(pid_t root, bool stop, bool spare_root = false) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size() && tree.size() < 100000; ++i) {
    if (stop && !(spare_root && i == 0)) ::kill(tree[i], SIGSTOP);
    add_children(tree[i], tree);
  }
  return tree;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  if (root <= 0) return {};
  return walk(root, false);
}

std::uint64_t tree_resident_bytes(pid_t root) {
  ++reads;
  std::uint64_t total = 0;
  char path[64];
  char buf[8192];
  // Our own processes in a tree (a reaper, an init) run our program and
  // hold a copy of our memory, which they never grow: not the helper's.
  struct stat ours {};
  bool known = ::stat("/proc/self/exe", &ours) == 0;
  for (pid_t pid : process_tree(root)) {
    struct stat exe {};
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    if (known && ::stat(path, &exe) == 0 && exe.st_dev == ours.st_dev && exe.st_ino == ours.st_ino) continue;
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::size_t n = read_small(path, buf, sizeof buf);
    std::string_view status(buf, n);
    total += status_kib(status, "\nRssAnon:") + status_kib(status, "\nRssShmem:");
  }
  return total;
}

std::uint64_t memory_reads() { return reads.load(); }

std::size_t own_children(pid_t* out, std::size_t max) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t n = 0;
  each_child_number(fd, [&](pid_t child) {
    if (n < max) out[n++] = child;
    return n < max;
  });
  ::close(fd);
  return n;
}

void kill_tree(pid_t root, bool spare_root) {
  if (root <= 0) return;
  // A stopped process forks no more, but a stop takes effect later than
  // the signal: walk again until no new process turns up.
  std::vector<pid_t> seen;
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> tree = walk(root, true, spare_root);
    std::sort(tree.begin(), tree.end());
    bool grew = !std::includes(seen.begin(), seen.end(), tree.begin(), tree.end());
    std::vector<pid_t> all;
    std::set_union(seen.begin(), seen.end(), tree.begin(), tree.end(), std::back_inserter(all));
    seen = std::move(all);
    if (!grew && round > 0) break;
  }
  for (pid_t pid : seen)
    if (!(spare_root && pid == root)) ::kill(pid, SIGKILL);
}

MemoryWatch::MemoryWatch(std::uint64_t limit, std::chrono::milliseconds every) : limit_(limit), every_(every) {
  thread_ = std::thread([this] { run(); });
}

MemoryWatch::~MemoryWatch() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

MemoryWatch::Id MemoryWatch::add(pid_t root, std::function<void()> ended) {
  std::lock_guard<std::mutex> l(m_);
  Id id = next_id_++;
  helpers_[id] = Helper{root, std::move(ended)};
  return id;
}

void MemoryWatch::remove(Id id) {
  std::unique_lock<std::mutex> l(m_);
  helpers_.erase(id);
  if (calling_thread_ != std::this_thread::get_id()) called_cv_.wait(l, [&] { return calling_ != id; });
}

void MemoryWatch::settle(Id id) const {
  std::unique_lock<std::mutex> l(m_);
  if (calling_thread_ != std::this_thread::get_id()) called_cv_.wait(l, [&] { return calling_ != id; });
}

MemoryWatch::Busy::Busy(MemoryWatch* watch) : watch_(watch) {
  if (!watch_) return;
  {
    std::lock_guard<std::mutex> l(watch_->m_);
    ++watch_->busy_;
  }
  watch_->cv_.notify_all();
}

MemoryWatch::Busy::~Busy() {
  if (!watch_) return;
  std::lock_guard<std::mutex> l(watch_->m_);
  --watch_->busy_;
}

std::uint64_t MemoryWatch::limit() const {
  std::lock_guard<std::mutex> l(m_);
  return limit_;
}

void MemoryWatch::set_limit(std::uint64_t bytes) {
  std::lock_guard<std::mutex> l(m_);
  limit_ = bytes;
}

void MemoryWatch::run() {
  std::unique_lock<std::mutex> l(m_);
  while (!stop_) {
    // At rest it sleeps until something is busy.
    cv_.wait(l, [&] { return stop_ || busy_ > 0; });
    if (stop_) break;
    cv_.wait_for(l, every_, [&] { return stop_; });
    if (stop_ || busy_ == 0) continue;
    struct Look {
      Id id;
      pid_t root;
      std::uint64_t bytes;
    };
    std::vector<Look> looks;
    for (auto& [id, helper] : helpers_)
      if (!helper.killed) looks.push_back({id, helper.root, 0});
    const std::uint64_t limit = limit_;
    // The scan is slow (/proc, every process of every tree): add, remove
    // and Busy go on meanwhile. A tree removed meanwhile is left alone
    // below, so its pid, which may name another process by then, is only
    // read.
    l.unlock();
    std::uint64_t total = 0;
    for (Look& look : looks) total += look.bytes = tree_resident_bytes(look.root);
    l.lock();
    if (stop_) break;
    // Past the bound, of the trees past their even share of it, the one
    // that grew the most since the last look goes (a tree that holds much
    // but no more than before is not the one growing); the larger of two
    // that grew alike.
    Id over_id = 0;
    std::uint64_t over_growth = 0, over_bytes = 0;
    const std::uint64_t share = looks.empty() ? 0 : limit / looks.size();
    for (const Look& look : looks) {
      auto it = helpers_.find(look.id);
      if (it == helpers_.end() || it->second.killed) continue;
      std::uint64_t before = std::exchange(it->second.last_bytes, look.bytes);
      if (total <= limit || look.bytes <= share) continue;
      std::uint64_t growth = look.bytes > before ? look.bytes - before : 0;
      if (over_id == 0 || growth > over_growth || (growth == over_growth && look.bytes > over_bytes))
        over_id = look.id, over_growth = growth, over_bytes = look.bytes;
    }
    if (over_id == 0) continue;
    Helper& over = helpers_[over_id];
    over.killed = true;
    pid_t root = over.root;
    auto ended = over.ended;
    // remove() of this one waits until it is killed and told.
    calling_ = over_id;
    calling_thread_ = std::this_thread::get_id();
    l.unlock();
    // Its reaper reaps them and ends.
    kill_tree(root, true);
    if (ended) ended();
    l.lock();
    calling_ = 0;
    calling_thread_ = {};
    called_cv_.notify_all();
  }
}

std::shared_ptr<MemoryWatch> helper_memory_watch() {
  // Made once and never ended: helpers may be watched until the process ends.
  static auto* watch = new std::shared_ptr<MemoryWatch>(
      std::make_shared<MemoryWatch>(kHelperMemoryLimit, std::chrono::milliseconds(50)));
  return *watch;
}

}  // namespace pennorak::util
