// Runs a trivial skill_run script as a running program does: each line "go"
// on standard input runs it once and answers the seconds it took. Between
// calls the program has a host started ahead, as it has while the model
// writes its next step.
#include <chrono>
#include <iostream>
#include <string>

#include "jsc/host_process.h"
#include "tools/runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pennorak_script_host_bench PROJECT\n";
    return 2;
  }
  // The hosts a running program's state keeps ready.
  pennorak::jsc::ReadyHosts ready(pennorak::jsc::ReadyHosts::Refill::Yes);
  pennorak::tools::runtime::RunLimits limits;
  limits.ready = &ready;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto start = std::chrono::steady_clock::now();
    auto r = pennorak::tools::runtime::run_script_with_timeout(argv[1], "async function main() { return 1; }", limits,
                                                               std::nullopt, nullptr);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!r || r->result != 1) {
      std::cerr << (r ? r->result.dump() : r.error().text()) << "\n";
      return 1;
    }
    std::cout << took.count() << std::endl;
  }
  return 0;
}
