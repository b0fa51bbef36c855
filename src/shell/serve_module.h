#pragma once
// The serve carrier as a module loaded when the page is served: its HTTP
// server library (with TLS and compression below it) would otherwise be
// loaded by every start of the program. The entry point is plain C so the
// program can find it by name; everything else the carrier needs comes
// from the program.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/serve_carrier.h"

extern "C" {
// run_serve_carrier, called through the module.
int pennorak_serve_run(const std::shared_ptr<pennorak::core::AppState>* state,
                       const pennorak::shell::ServeOptions* opts, std::uint16_t* port_out, std::string* token_out);
}

namespace pennorak::shell {

// The module's file name, next to the program.
inline constexpr const char* kServeModuleName = "pennorak-serve.so";

// The module's entry point, loaded once; the error names the file and the
// loader's reason.
struct ServeModule {
  int (*run)(const std::shared_ptr<core::AppState>* state, const ServeOptions* opts, std::uint16_t* port_out,
             std::string* token_out) = nullptr;
};
std::expected<ServeModule, std::string> load_serve_module();

}  // namespace pennorak::shell
