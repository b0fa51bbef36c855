#pragma once
// The walk that opens a project path: one name at a time from the root's
// handle, never following a link on its own. Each folder it passes is
// opened from the one before it and checked against the fences by identity
// before the next name is looked up in it, so an exchange of folders
// meanwhile can hand the walk another folder but never an unchecked one.
// Links are read and followed here, name by name, as long as they stay
// beneath the root.
#include <string_view>

#include "core/sandbox.h"

namespace pennorak::core {

// The most links one walk follows, as the kernel's own bound.
inline constexpr int kMaxLinkHops = 40;

// Opens `relative` ("/" between names; "" or "." for the root itself) below
// the folder root_fd (whose canonical path is root, for links that name a
// place by an absolute path) with flags, which the last name is opened with
// (O_NOFOLLOW is added; asked for by the caller, a link there is refused
// with ELOOP as the system would). A name ".." above the root, a link
// leading out of it, and any fenced folder or mount on the way refuse the
// walk as escaping.
SandboxResult<FileHandle> walk_beneath(int root_fd, std::string_view root, std::string_view relative, int flags,
                                       const FenceSet& fences);

}  // namespace pennorak::core
