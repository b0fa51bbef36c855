// bench/print_watch.py: this program's CPU time over one print, and over an
// idle spell with the browser kept for the next print (the memory watch's
// cost at rest). Prints "<print seconds> <idle seconds>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/print_view.h"

namespace {

double own_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROJECT IDLE_SECONDS\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path root = fs::canonical(argv[1]);
  auto idle = std::chrono::milliseconds(static_cast<long long>(std::atof(argv[2]) * 1000));
  std::ofstream(root / "page.html") << "<!doctype html><meta charset='utf-8'><h1>Report</h1><p>"
                                    << std::string(4000, 'x') << "</p>";
  pennorak::shell::set_print_idle_limit(idle + std::chrono::minutes(1));
  pennorak::core::HtmlPrintRequest request;
  request.root = root;
  request.page = root / "page.html";
  request.output = root / "page.pdf";
  std::ofstream(request.output).close();
  // The first print starts the browser; the second is what a print costs.
  if (!pennorak::shell::print_html_in_view(request)) return 1;
  double start = own_cpu_seconds();
  if (auto done = pennorak::shell::print_html_in_view(request); !done) {
    std::fprintf(stderr, "print failed: %s\n", done.error().text.c_str());
    return 1;
  }
  double print = own_cpu_seconds() - start;
  start = own_cpu_seconds();
  std::this_thread::sleep_for(idle);
  double at_rest = own_cpu_seconds() - start;
  std::printf("%.6f %.6f\n", print, at_rest);
  return 0;
}
