#pragma once
// The command layer reaches the store through the same helper as the engine.
#include "core/store_access.h"

namespace pennorak::ipc {

using core::with_store;

}  // namespace pennorak::ipc
