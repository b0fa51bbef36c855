#include "tools/entries.h"

#include "tools/office/office.h"
#include "tools/office/office_markdown.h"

namespace pennorak::tools {

std::vector<ToolSpec> office_entries() { return {office_read_to_markdown_spec(), office_convert_spec()}; }

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader). Same
// compiler and standard library on both sides, so C++ values cross by
// pointer.
extern "C" void pennorak_tools_office_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::office_entries();
}

// A project document as Markdown, for the starter suggestions.
extern "C" void pennorak_tools_read_document_markdown(const std::filesystem::path* path,
                                                      std::expected<std::string, std::string>* out) {
  auto text = pennorak::tools::read_office_as_markdown(*path);
  if (text) {
    *out = std::move(*text);
  } else {
    *out = std::unexpected(text.error().text());
  }
}
