#pragma once
// The session's own model, lent to tools that ask about images: one request
// outside the conversation, its progress events dropped.
#include <memory>

#include "agent/engine_settings.h"
#include "core/app_state.h"
#include "tools/vision.h"

namespace pennorak::agent {

// Null when the model does not take images. `settings` must outlive the
// result.
std::shared_ptr<tools::VisionModel> session_vision(std::shared_ptr<core::AppState> state, core::ModelId model,
                                                   const EngineSettings& settings, util::CancelFlag cancel);

}  // namespace pennorak::agent
