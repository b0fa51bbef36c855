#pragma once
// A file with no name in the folder of an open file, for bytes of a write
// too many to hold while it is made: it lands on that file's disk, no
// other program can open it, and it goes when closed, whatever happens to
// this process.
#include <optional>

#include "core/sandbox.h"

namespace pennorak::core {

// Nothing where that folder's file system keeps no such files.
std::optional<FileHandle> nameless_file_beside(int fd);

}  // namespace pennorak::core
