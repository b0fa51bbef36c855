/*
 * Holds one process-wide flag that starts false and, once set, is never cleared.
 */
#include "util/running_program.h"

#include <atomic>

namespace pennorak::util {
namespace {

std::atomic<bool> running{false};

}  // namespace

void mark_running_program() { running.store(true); }
bool is_running_program() { return running.load(); }

}  // namespace pennorak::util
