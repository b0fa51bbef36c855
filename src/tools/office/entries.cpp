#include "tools/entries.h"

#include "tools/office/office.h"

namespace pennorak::tools {

std::vector<ToolSpec> office_entries() { return {office_read_to_markdown_spec(), office_convert_spec()}; }

}  // namespace pennorak::tools
