#include <string_view>

#include "tools/markdown_html/convert.h"
#include "tools/runtime/script_host.h"

// The engine host: a Markdown conversion with --markdown, else a script run.
int main(int argc, char** argv) {
  using namespace pennorak::tools;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == markdown::kMarkdownHostFlag) return markdown::run_markdown_host_process(argc, argv);
  return runtime::run_script_host_process(argc, argv);
}
