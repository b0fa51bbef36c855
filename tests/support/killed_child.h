#pragma once
// Runs a step in a forked child and kills the child with SIGKILL where the
// step says, as a crash leaves a run: no destructors, no clean-up.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pennorak::testing {

// The step calls `killed_here()` where the child is to die, with all it
// made still alive; true when it got there. A step that returns instead
// ends the child at once, and one that hangs is killed after `wait_ms`.
inline bool run_then_kill(const std::function<void(const std::function<void()>& killed_here)>& step,
                          int wait_ms = 120'000) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (child == 0) {
    ::close(ready[0]);
    step([&] {
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    });
    ::_exit(1);
  }
  ::close(ready[1]);
  char c;
  pollfd p{ready[0], POLLIN, 0};
  bool done = ::poll(&p, 1, wait_ms) == 1 && ::read(ready[0], &c, 1) == 1;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  return done;
}

}  // namespace pennorak::testing
