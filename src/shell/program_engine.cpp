#include "shell/program_engine.h"

#include "tools/office_markdown.h"

namespace pennorak::shell {

const agent::EngineSettings& program_engine_settings() {
  static const agent::EngineSettings settings = [] {
    agent::EngineSettings s;
    s.read_document_markdown = [](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
      auto text = tools::read_office_as_markdown(path);
      if (!text) return std::unexpected(text.error().text());
      return std::move(*text);
    };
    return s;
  }();
  return settings;
}

}  // namespace pennorak::shell
