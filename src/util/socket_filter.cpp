#include "util/socket_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace pennorak::util {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArchAt = offsetof(seccomp_data, arch);
// The family is an int: the low half of the first argument (little-endian).
constexpr unsigned kFamily = offsetof(seccomp_data, args[0]);

constexpr sock_filter stmt(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
constexpr sock_filter jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no) {
  return BPF_JUMP(code, k, yes, no);
}

#if defined(__x86_64__)
constexpr std::size_t kProgramLength = 16;
#else
constexpr std::size_t kProgramLength = 14;
#endif

// socket() of the local families only (AF_UNIX, AF_NETLINK), or of none;
// io_uring, which would make sockets past the filter, looks absent.
constexpr std::array<sock_filter, kProgramLength> socket_program(bool local) {
  return {{
      // System calls of another architecture (a 32-bit entry into a 64-bit
      // process) name other calls by the same numbers: such a process dies.
      stmt(BPF_LD | BPF_W | BPF_ABS, kArchAt),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      stmt(BPF_LD | BPF_W | BPF_ABS, kNr),
#if defined(__x86_64__)
      // The x32 numbers of the same calls.
      jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
      stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 4, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 2, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 1, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 0, 5),
      stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      // socket(): the family decides.
      stmt(BPF_LD | BPF_W | BPF_ABS, kFamily),
      jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, local ? 2 : 1, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, local ? 1 : 0, 0),
      stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
}

constexpr auto kProgram = socket_program(true);
constexpr auto kNoSocketProgram = socket_program(false);
// A length counted wrong leaves the program ending without a return.
static_assert(kProgram.back().code == (BPF_RET | BPF_K) && kProgram.back().k == SECCOMP_RET_ALLOW);

int install(const sock_fprog& program) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  return 0;
}

}  // namespace

int refuse_network_sockets() {
  static const sock_fprog program{static_cast<unsigned short>(kProgram.size()),
                                  const_cast<sock_filter*>(kProgram.data())};
  return install(program);
}

int refuse_all_sockets() {
  static const sock_fprog program{static_cast<unsigned short>(kNoSocketProgram.size()),
                                  const_cast<sock_filter*>(kNoSocketProgram.data())};
  return install(program);
}

}  // namespace pennorak::util
