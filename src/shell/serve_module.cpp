// The entry point of the serve module.
#include "shell/serve_module.h"

extern "C" {

int pennorak_serve_run(const std::shared_ptr<pennorak::core::AppState>* state,
                       const pennorak::shell::ServeOptions* opts, std::uint16_t* port_out, std::string* token_out) {
  return pennorak::shell::run_serve_carrier(*state, *opts, port_out, token_out);
}
}
