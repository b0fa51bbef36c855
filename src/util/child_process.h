#pragma once
// Starting a helper program of ours (the Typst compiler, LibreOffice): in a
// session of its own, without a controlling terminal or any terminal
// device, so a terminal's Ctrl-C reaches only us, the helper stops through
// our cancel and it cannot type into the user's shell; below a small
// reaper of ours, so nothing it starts outlives it; told of no socket of
// another program in its environment; optionally with an address-space
// bound and without network access.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_confinement.h"
#include "util/process_ceiling.h"

namespace pennorak::util {

struct ChildSpec {
  // argv[0] is looked up on PATH unless it holds a "/".
  std::vector<std::string> argv{};
  // The environment; none inherits ours. Either way without the variables
  // that name a socket of another program (a bus, an agent, a display).
  std::optional<std::vector<std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  // Descriptor of ours → descriptor number in the child (0, 1, 2, ...).
  // Standard descriptors not named here, and a terminal named here, are
  // opened on /dev/null.
  std::vector<std::pair<int, int>> fds{};
  // RLIMIT_AS of the child in bytes; none keeps ours.
  std::optional<std::uint64_t> address_space_limit{};
  // No network: IP sockets are refused (a seccomp filter that the child and
  // all it starts keep; a system without seccomp fails the start), and
  // where the system lets us make one, a private network namespace with no
  // interface up (so no route, not even to loopback).
  bool no_network = false;
  // No socket at all (socket() of every family fails, util/socket_filter.h),
  // with the namespace of no_network: for a helper that talks only over the
  // descriptors it was given.
  bool no_sockets = false;
  // The files it may reach (util/file_confinement.h), bound before exec;
  // none leaves its file access as ours.
  std::optional<FileAccess> files{};
  // An empty /tmp and /var/tmp of the helper's own (a mount namespace,
  // made as the network one is), where it may make and remove entries,
  // holding at their paths only what files grants there. Where none can
  // be made, it gets files->sockets instead; where one is, those are not
  // granted.
  bool private_tmp = false;
  // How many processes (threads count) it may hold at once, all it starts
  // included (util/process_ceiling.h); 0 for no ceiling.
  unsigned max_processes = kHelperProcessLimit;
};

struct Child {
  pid_t pid = -1;
  // Whether the child also runs in a namespace without network.
  bool network_isolated = false;
  // Whether its file access is bound (spec.files on a kernel with Landlock).
  bool files_confined = false;
  // Set by the reaper as it ends where a fork was refused at the ceiling.
  std::shared_ptr<const std::atomic<int>> ceiling_refusal{};
};

// Whether the child, now ended, had a fork refused at its process ceiling
// (known where a control group held it).
bool reached_process_ceiling(const Child& child);

// Starts the child: pid is its reaper, which leads a new session and
// process group (its pid), starts the helper below it, takes in every
// process the helper leaves (a double fork) and, when the helper ends,
// kills them and ends with the helper's status; when our process ends, it
// kills them too. kill_child_group(pid) reaches everything it started.
// The error is the system's text.
std::expected<Child, std::string> spawn_child(const ChildSpec& spec);

// A child that reads our requests on one of its descriptors and writes its
// answers on another. `to` and `from` are our ends (close-on-exec); a child
// that died shows up as a failed write, never as SIGPIPE.
struct PipedChild {
  Child child;
  int to = -1;
  int from = -1;
};
// spec.fds gains the two pipe ends; the error is the system's text.
std::expected<PipedChild, std::string> spawn_piped(ChildSpec spec, int child_reads_on, int child_writes_on);

// Kills the child's whole process group and every process below it (those
// that left the group and the session too), and reaps the child.
void kill_child_group(pid_t pid);

// Our environment ("NAME=value" entries) for a helper that must not reach
// the network through a proxy: without any variable whose name ends in
// "_proxy" in any case, nor those named in also_drop.
std::vector<std::string> environment_without_proxies(std::initializer_list<std::string_view> also_drop = {});

}  // namespace pennorak::util
