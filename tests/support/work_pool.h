#pragma once
// Three threads for a test's fan-outs, bound to the test's thread and put
// in its tool context, so the readers and writers split their work across
// threads as they do in the program.
#include <memory>

#include "core/work_pool.h"

namespace pennorak::testing {

struct TestWorkPool {
  std::shared_ptr<core::WorkPool> pool = std::make_shared<core::WorkPool>(3);
  core::UseWorkPool use{pool.get()};
};

}  // namespace pennorak::testing
