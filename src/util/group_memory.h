#pragma once
// How much memory a helper's process group holds, for the watch that ends a
// helper past its bound. An address-space limit does not fit helpers made of
// several processes (Chromium's renderers, LibreOffice's own), and it breaks
// those that reserve far more than they touch.
#include <sys/types.h>

#include <cstdint>

namespace pennorak::util {

// The bound a helper's process group is held to unless a caller says
// otherwise: 2 GiB.
inline constexpr std::uint64_t kHelperMemoryLimit = std::uint64_t{2} << 30;

// The resident anonymous and shared memory (RssAnon + RssShmem) of every
// process in process group pgid, in bytes. Pages of the programs and their
// libraries are left out: mapped into every process of the group, they would
// count many times over, and they are not what a page or document can grow.
std::uint64_t group_resident_bytes(pid_t pgid);

}  // namespace pennorak::util
