#include "tools/entries.h"

#include "tools/web/image_download.h"
#include "tools/web/image_info.h"
#include "tools/web/image_read.h"
#include "tools/web/web.h"

namespace pennorak::tools {

std::vector<ToolSpec> web_entries() {
  return {web_search_spec(), web_extract_spec(), image_read_spec(), image_info_spec(), image_download_spec()};
}

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader).
extern "C" void pennorak_tools_web_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::web_entries();
}
