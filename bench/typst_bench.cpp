// Runs typst_to_pdf in one process so the compiler stays warm: each line
// "go" on standard input compiles ARGS once and answers the seconds it took.
#include <chrono>
#include <iostream>
#include <string>

#include "tools/export/typst_export/mod.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pennorak_typst_bench PROJECT PATH OUT_PATH\n";
    return 2;
  }
  pennorak::tools::ToolContext ctx;
  ctx.project_root = argv[1];
  nlohmann::json args{{"path", argv[2]}, {"out_path", argv[3]}};
  std::string line;
  while (std::getline(std::cin, line)) {
    auto start = std::chrono::steady_clock::now();
    auto r = pennorak::tools::export_typst_to_pdf(ctx, args);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
    std::cout << took.count() << std::endl;
  }
  return 0;
}
