/*
 * Builds the html_to_pdf entry, with handler_not_built as its handler.
 */
#include "tools/html_export/mod.h"

namespace pennorak::tools {

ToolSpec html_to_pdf_spec() { return {nlohmann::json::object(), "html_to_pdf", "", handler_not_built}; }

}  // namespace pennorak::tools
