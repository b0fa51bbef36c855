#pragma once
// A seccomp filter that leaves a process only local sockets of its own:
// socket() for any family but AF_UNIX and AF_NETLINK fails with EACCES,
// local sockets (socket() and socketpair()) are streams or sequenced
// packets only (a datagram socket sends to any socket by its name),
// connect() fails with EACCES, so no socket of another program is reached
// by its name, and io_uring (which can open sockets past the filter) looks
// absent. It needs no
// privilege, holds across exec and is inherited by every child, so it is
// the guard that stays where no network namespace can be made.

namespace pennorak::util {

// Sets no_new_privs and the filter on the calling thread. Only system
// calls: safe between fork and exec. 0, or the errno of the failed step.
int refuse_network_sockets();

// The same filter for a process that needs no socket at all beyond the
// descriptors it was given: socket() of every family fails with EACCES
// (a socketpair() of a stream or sequenced packets, which reaches nothing,
// is left).
int refuse_all_sockets();

}  // namespace pennorak::util
