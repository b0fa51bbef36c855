/*
 * Gathers the five file-tool specs into one list, built anew per call.
 */
#include "tools/entries.h"

#include "tools/fs/fs.h"

namespace pennorak::tools {

std::vector<ToolSpec> fs_entries() {
  return {fs_list_spec(), fs_read_spec(), fs_write_spec(), fs_patch_spec(), fs_search_spec()};
}

}  // namespace pennorak::tools
