#pragma once
// The end of a page worker that has sent all its work: it is ending by
// itself, and the call's answer waits no longer for its processes to go
// (its reaper, the namespaces it leaves). They are killed and reaped on a
// thread of their own, which the program's exit waits for, so none is
// left behind.
#include <sys/types.h>

namespace pennorak::tools {

// Kills and reaps the worker whose reaper is `pid` (util::kill_child_group)
// off the calling thread; on it where no thread can be started.
void end_finished_pdf_worker(pid_t pid);

}  // namespace pennorak::tools
