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
// the network one leaves local sockets but for datagrams, the other none (a
// socketpair, which reaches nothing, stays); neither lets a socket connect
// to another program's.
TEST(SocketFilter, LeavesOnlyLocalSocketsOrNoneAndNoIoUring) {
  struct Case {
    const char* what;
    int family;
    int type;
    int want_network;
    int want_all;
  };
  const Case cases[] = {
      {"unix", AF_UNIX, SOCK_STREAM, 0, EACCES},          {"netlink", AF_NETLINK, SOCK_RAW, 0, EACCES},
      {"unix seqpacket", AF_UNIX, SOCK_SEQPACKET, 0, EACCES}, {"unix datagram", AF_UNIX, SOCK_DGRAM, EACCES, EACCES},
      {"inet tcp", AF_INET, SOCK_STREAM, EACCES, EACCES}, {"inet udp", AF_INET, SOCK_DGRAM, EACCES, EACCES},
      {"inet6", AF_INET6, SOCK_DGRAM, EACCES, EACCES},    {"packet", AF_PACKET, SOCK_RAW, EACCES, EACCES},
  };
  constexpr std::size_t kResults = std::size(cases) + 4;
  // A socket of another program, by its abstract name.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "pennorak-filter-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "no sockets" : "no network");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int before = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int results[kResults] = {};
      results[0] = all ? pennorak::util::refuse_all_sockets() : pennorak::util::refuse_network_sockets();
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        int fd = ::socket(cases[i].family, cases[i].type | SOCK_CLOEXEC, 0);
        results[i + 1] = fd >= 0 ? 0 : errno;
      }
      io_uring_params params{};
      results[std::size(cases) + 1] = ::syscall(SYS_io_uring_setup, 1, &params) >= 0 ? 0 : errno;
      int pair[2];
      results[std::size(cases) + 2] = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 ? 0 : errno;
      // Made before the filter, as a descriptor handed over would be.
      results[std::size(cases) + 3] = ::connect(before, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
      (void)!::write(p[1], results, sizeof results);
      ::_exit(0);
    }
    ::close(p[1]);
    int results[kResults];
    std::fill(std::begin(results), std::end(results), -1);
    ASSERT_EQ(::read(p[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(results[0], 0) << "the filter was not set";
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(results[i + 1], all ? cases[i].want_all : cases[i].want_network) << cases[i].what;
    EXPECT_EQ(results[std::size(cases) + 1], ENOSYS) << "io_uring";
    EXPECT_EQ(results[std::size(cases) + 2], 0) << "socketpair";
    EXPECT_EQ(results[std::size(cases) + 3], EACCES) << "connect";
  }
  ::close(listener);
}

}  // namespace
