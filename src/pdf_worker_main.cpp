// The page worker: draws or reads the pages of one document for the
// program, which kills it when the call is cancelled or a page's time
// runs out (tools/pdf/pdf_page_worker.h).
#include <malloc.h>
#include <unistd.h>

#include "tools/pdf/pdf_worker_serve.h"

int main() {
  // Each malloc arena reserves 64 MiB of address space; the reading threads need few.
  mallopt(M_ARENA_MAX, 4);
  const int status = pennorak::tools::serve_pdf_page_worker(0, 1);
  // Without exit-time destructors: the engine's process-wide state goes with the process.
  ::_exit(status);
}
