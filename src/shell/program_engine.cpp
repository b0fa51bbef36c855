/*
 * Builds the engine settings on the first call, adding read_document_markdown, and returns that
 * same object ever after.
 */
#include "shell/program_engine.h"

#include "shell/tools_loader.h"

namespace pennorak::shell {

const agent::EngineSettings& program_engine_settings() {
  static const agent::EngineSettings settings = [] {
    agent::EngineSettings s;
    s.read_document_markdown = read_document_markdown;
    return s;
  }();
  return settings;
}

}  // namespace pennorak::shell
