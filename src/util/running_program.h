#pragma once
// Whether this process is a running program (the window or the serve
// carrier), which takes call after call, rather than one short command:
// helpers that are slow to start are then started ahead of their calls.
namespace pennorak::util {

void mark_running_program();
bool is_running_program();

}  // namespace pennorak::util
