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
// The family and the type are ints: the low halves of the first two
// arguments (little-endian).
constexpr unsigned kFamily = offsetof(seccomp_data, args[0]);
constexpr unsigned kType = offsetof(seccomp_data, args[1]);

constexpr sock_filter stmt(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
constexpr sock_filter jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no) {
  return BPF_JUMP(code, k, yes, no);
}

constexpr sock_filter kRefuse = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
constexpr sock_filter kAllow = stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);

// The start both programs share: the architecture checked, then socket()
// to what follows the start, connect() refused (a local socket may lead to
// another program of the user: the session bus, a keyring, an agent; a
// helper keeps only the descriptors it was given and sockets it serves),
// and io_uring, which would make sockets past the filter, absent.
#if defined(__x86_64__)
constexpr std::size_t kStartLength = 14;
#else
constexpr std::size_t kStartLength = 12;
#endif
constexpr std::array<sock_filter, kStartLength> kStart = {{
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
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 7, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 5, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
    kAllow,
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    kRefuse,
}};

// socket() of the local families: AF_NETLINK, and AF_UNIX but for
// datagrams, which a sendmsg() would carry to any socket by its name.
constexpr std::array<sock_filter, 9> kLocalSockets = {{
    stmt(BPF_LD | BPF_W | BPF_ABS, kFamily),
    jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 2, 0),
    jump(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 4, 0),
    kRefuse,
    stmt(BPF_LD | BPF_W | BPF_ABS, kType),
    stmt(BPF_ALU | BPF_AND | BPF_K, 0xf),
    jump(BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM, 1, 0),
    kAllow,
    kRefuse,
}};

template <std::size_t N>
constexpr std::array<sock_filter, kStartLength + N> joined(const std::array<sock_filter, N>& rest) {
  std::array<sock_filter, kStartLength + N> out{};
  for (std::size_t i = 0; i < kStartLength; ++i) out[i] = kStart[i];
  for (std::size_t i = 0; i < N; ++i) out[kStartLength + i] = rest[i];
  return out;
}

constexpr auto kProgram = joined(kLocalSockets);
constexpr auto kNoSocketProgram = joined(std::array<sock_filter, 1>{{kRefuse}});
// A jump counted wrong lands past the end or on the wrong return.
static_assert(kStart[kStartLength - 3].code == (BPF_RET | BPF_K) && kStart[kStartLength - 3].k == SECCOMP_RET_ALLOW);
static_assert(kStart[kStartLength - 1].k == (SECCOMP_RET_ERRNO | EACCES));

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
