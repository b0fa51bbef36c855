#pragma once
// Gemini as a dialect of the OpenAI-compatible protocol: its request
// rewrite, its failure texts and its stream with thoughts and replay
// metadata.
#include "agent/provider/compat_dialect.h"

namespace pennorak::agent {

const CompatDialect& gemini_dialect();

}  // namespace pennorak::agent
