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

// The program's places, in order; jumps go only forward, by the distance
// between two places.
#if defined(__x86_64__)
constexpr std::size_t kX32 = 2;  // the x32 numbers of the same calls
#else
constexpr std::size_t kX32 = 0;
#endif
enum Place : std::size_t {
  kLoadArch,
  kCheckArch,
  kKill,
  kLoadNr,
  kIsSocket = kLoadNr + 1 + kX32,
  kIsPair,
  kIsConnect,
  kIsUringSetup,
  kIsUringEnter,
  kIsUringRegister,
  kSocketRule,
  kIsNetlink,
  kPairRule,
  kPairFamily,
  kUnixType,
  kTypeBits,
  kIsStream,
  kIsSeqpacket,
  kAllowAt,
  kNoSysAt,
  kRefuseAt,
  kLength
};

constexpr sock_filter jump(std::size_t at, unsigned k, std::size_t yes, std::size_t no) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, static_cast<unsigned char>(yes - at - 1),
                  static_cast<unsigned char>(no - at - 1));
}

// A helper keeps only the descriptors it was given and sockets it serves:
// socket() of the network families is refused (any family, for one that
// needs none), connect() too (a local socket may lead to another program
// of the user: the session bus, a keyring, an agent), and io_uring, which
// would make sockets past the filter, looks absent. Of the local sockets,
// made by socket() or socketpair(), only streams and sequenced packets are
// left: a datagram socket (SOCK_RAW is one too) carries a sendto() or a
// sendmsg() to any socket by its name, while those two ignore or refuse
// an address once connected.
constexpr std::array<sock_filter, kLength> program(bool any_socket) {
  std::array<sock_filter, kLength> p{};
  p[kLoadArch] = stmt(BPF_LD | BPF_W | BPF_ABS, kArchAt);
  p[kCheckArch] = jump(kCheckArch, kArch, kLoadNr, kKill);
  // System calls of another architecture (a 32-bit entry into a 64-bit
  // process) name other calls by the same numbers: such a process dies.
  p[kKill] = stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  p[kLoadNr] = stmt(BPF_LD | BPF_W | BPF_ABS, kNr);
#if defined(__x86_64__)
  p[kLoadNr + 1] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  p[kLoadNr + 2] = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
#endif
  p[kIsSocket] = jump(kIsSocket, __NR_socket, any_socket ? kSocketRule : kRefuseAt, kIsPair);
  p[kIsPair] = jump(kIsPair, __NR_socketpair, kPairRule, kIsConnect);
  p[kIsConnect] = jump(kIsConnect, __NR_connect, kRefuseAt, kIsUringSetup);
  p[kIsUringSetup] = jump(kIsUringSetup, __NR_io_uring_setup, kNoSysAt, kIsUringEnter);
  p[kIsUringEnter] = jump(kIsUringEnter, __NR_io_uring_enter, kNoSysAt, kIsUringRegister);
  p[kIsUringRegister] = jump(kIsUringRegister, __NR_io_uring_register, kNoSysAt, kAllowAt);
  p[kSocketRule] = stmt(BPF_LD | BPF_W | BPF_ABS, kFamily);
  p[kIsNetlink] = jump(kIsNetlink, AF_NETLINK, kAllowAt, kPairFamily);
  // socket() of AF_UNIX comes here past the netlink test, socketpair()
  // after loading its family.
  p[kPairRule] = stmt(BPF_LD | BPF_W | BPF_ABS, kFamily);
  p[kPairFamily] = jump(kPairFamily, AF_UNIX, kUnixType, kRefuseAt);
  p[kUnixType] = stmt(BPF_LD | BPF_W | BPF_ABS, kType);
  // Without SOCK_NONBLOCK and SOCK_CLOEXEC.
  p[kTypeBits] = stmt(BPF_ALU | BPF_AND | BPF_K, 0xf);
  p[kIsStream] = jump(kIsStream, SOCK_STREAM, kAllowAt, kIsSeqpacket);
  p[kIsSeqpacket] = jump(kIsSeqpacket, SOCK_SEQPACKET, kAllowAt, kRefuseAt);
  p[kAllowAt] = stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  p[kNoSysAt] = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  p[kRefuseAt] = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
  return p;
}

constexpr auto kProgram = program(true);
constexpr auto kNoSocketProgram = program(false);
// socket() of a family but the local two falls through to the same test
// as socketpair()'s family, which only AF_UNIX passes.
static_assert(kPairRule == kIsNetlink + 1 && kPairFamily == kPairRule + 1);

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
