#pragma once
// The engine settings of the running program: the built-in services, with
// the document readers of the tools lent to the starter suggestions.
#include "agent/engine_settings.h"

namespace pennorak::shell {

const agent::EngineSettings& program_engine_settings();

}  // namespace pennorak::shell
