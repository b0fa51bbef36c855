#pragma once
// Runs `pennorak tool NAME 'JSON' --project DIR` as its own process, with a
// step of the test's own before exec (to take a right away, to change user),
// and gives its exit status and standard output.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::testing {

struct ToolRun {
  int status = -1;
  std::string out;
};

// This process's environment with a data folder and a home of the run's
// own, so a run never touches the user's.
inline std::vector<std::string> environment_with_data(const std::filesystem::path& data) {
  std::vector<std::string> env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + data.string()};
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("XDG_DATA_HOME=") && !kv.starts_with("HOME=")) env.emplace_back(kv);
  }
  return env;
}

// before_exec runs in the child (one thread, just forked); it returns false
// to fail the run. watch runs in the test while the program runs, with its pid.
inline ToolRun run_tool_program(std::vector<std::string> args, const std::vector<std::string>& env,
                                const std::function<bool()>& before_exec,
                                const std::function<void(pid_t)>& watch = {}) {
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pennorak";
  args.insert(args.begin(), program.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (before_exec && !before_exec()) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ToolRun r;
  if (pid < 0) {
    ::close(out[0]);
    return r;
  }
  if (watch) watch(pid);
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) r.out.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace pennorak::testing
