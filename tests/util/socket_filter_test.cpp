#include "util/socket_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// The errno (0: success) of each attempt, made in a child under each filter:
// the network one leaves local streams and sequenced packets, the other
// none but a socketpair of those (which reaches nothing); neither lets a
// socket connect to another program's, nor makes a datagram socket that
// would send to one by its name.
TEST(SocketFilter, LeavesOnlyLocalSocketsOrNoneAndNoIoUring) {
  struct Case {
    const char* what;
    int family;
    int type;
    int want_network;
    int want_all;
  };
  const Case cases[] = {
      {"unix", AF_UNIX, SOCK_STREAM, 0, EACCES},
      {"netlink", AF_NETLINK, SOCK_RAW, 0, EACCES},
      {"unix seqpacket", AF_UNIX, SOCK_SEQPACKET, 0, EACCES},
      {"unix datagram", AF_UNIX, SOCK_DGRAM, EACCES, EACCES},
      {"unix raw, a datagram", AF_UNIX, SOCK_RAW, EACCES, EACCES},
      {"unix rdm", AF_UNIX, SOCK_RDM, EACCES, EACCES},
      {"unix datagram, nonblocking", AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, EACCES, EACCES},
      {"inet tcp", AF_INET, SOCK_STREAM, EACCES, EACCES},
      {"inet udp", AF_INET, SOCK_DGRAM, EACCES, EACCES},
      {"inet6", AF_INET6, SOCK_DGRAM, EACCES, EACCES},
      {"packet", AF_PACKET, SOCK_RAW, EACCES, EACCES},
  };
  // socketpair() of each kind: the same rule for both filters.
  const Case pairs[] = {
      {"pair stream", AF_UNIX, SOCK_STREAM, 0, 0},
      {"pair seqpacket", AF_UNIX, SOCK_SEQPACKET, 0, 0},
      {"pair datagram", AF_UNIX, SOCK_DGRAM, EACCES, EACCES},
      {"pair raw", AF_UNIX, SOCK_RAW, EACCES, EACCES},
      {"pair inet", AF_INET, SOCK_STREAM, EACCES, EACCES},
  };
  // After the table: io_uring, connect, then the sends by name to a
  // datagram socket of another program (sendto and sendmsg from a stream
  // pair and a sequenced-packet pair), each the errno or 0 where it
  // arrived.
  constexpr std::size_t kAfter = 6;
  constexpr std::size_t kResults = 1 + std::size(cases) + std::size(pairs) + kAfter;
  // A socket of another program, by its abstract name.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "pennorak-filter-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Another program's datagram socket, by an abstract name too.
  sockaddr_un dgram_addr = addr;
  dgram_addr.sun_path[1] = 'D';
  int dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::bind(dgram, reinterpret_cast<sockaddr*>(&dgram_addr), len), 0);
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "no sockets" : "no network");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int before = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int results[kResults] = {};
      std::size_t at = 0;
      results[at++] = all ? pennorak::util::refuse_all_sockets() : pennorak::util::refuse_network_sockets();
      for (const Case& c : cases) {
        int fd = ::socket(c.family, c.type | SOCK_CLOEXEC, 0);
        results[at++] = fd >= 0 ? 0 : errno;
      }
      for (const Case& c : pairs) {
        int pair[2];
        results[at++] = ::socketpair(c.family, c.type | SOCK_CLOEXEC, 0, pair) == 0 ? 0 : errno;
      }
      io_uring_params params{};
      results[at++] = ::syscall(SYS_io_uring_setup, 1, &params) >= 0 ? 0 : errno;
      // Made before the filter, as a descriptor handed over would be.
      results[at++] = ::connect(before, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
      for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        int pair[2] = {-1, -1};
        ::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair);
        char byte = 'x';
        results[at++] = ::sendto(pair[0], &byte, 1, 0, reinterpret_cast<sockaddr*>(&dgram_addr), len) >= 0 &&
                                ::recv(dgram, &byte, 1, MSG_DONTWAIT) == 1
                            ? 0
                            : errno;
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_name = &dgram_addr;
        msg.msg_namelen = len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        results[at++] = ::sendmsg(pair[0], &msg, 0) >= 0 && ::recv(dgram, &byte, 1, MSG_DONTWAIT) == 1 ? 0 : errno;
      }
      (void)!::write(p[1], results, sizeof results);
      ::_exit(0);
    }
    ::close(p[1]);
    int results[kResults];
    std::fill(std::begin(results), std::end(results), -1);
    ASSERT_EQ(::read(p[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    std::size_t at = 0;
    ASSERT_EQ(results[at++], 0) << "the filter was not set";
    for (const Case& c : cases) EXPECT_EQ(results[at++], all ? c.want_all : c.want_network) << c.what;
    for (const Case& c : pairs) EXPECT_EQ(results[at++], all ? c.want_all : c.want_network) << c.what;
    EXPECT_EQ(results[at++], ENOSYS) << "io_uring";
    EXPECT_EQ(results[at++], EACCES) << "connect";
    for (const char* what : {"sendto from a stream", "sendmsg from a stream", "sendto from a seqpacket",
                             "sendmsg from a seqpacket"})
      EXPECT_NE(results[at++], 0) << what << " reached another program's datagram socket";
  }
  char got = 0;
  EXPECT_LT(::recv(dgram, &got, 1, MSG_DONTWAIT), 0) << "a datagram arrived";
  ::close(dgram);
  ::close(listener);
}

}  // namespace
