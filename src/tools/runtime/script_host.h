#pragma once
// skill_run's side of the engine host (jsc/host_process.h): one script per
// host, so a script that allocates without end costs only that process.
//
// program -> host: the run {"root","script","timeout_ms","scope","fences"}
//   first ("scope": null outside a turn, else {"is_init_turn",
//   "agents_md_approved"}; "fences": the program's fenced folders),
//   then an answer to each lock request ({"lock":{"key","path"}} or
//   {"lock_error":text}), and {"stop":true} once the run's time is up.
// host -> program: {"lock":path} before each write inside a turn (the
//   program holds the turn's locks), then the outcome: {"result":value,
//   "written":[paths]} or {"error":text}.
namespace pennorak::tools::runtime {

// The host's main for a script run.
int run_script_host_process(int argc, char** argv);

}  // namespace pennorak::tools::runtime
