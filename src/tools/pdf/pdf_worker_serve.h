#pragma once
// The page worker's side: reads one request on `in` (a JSON object: "op"
// "text" or "draw", the "path" of the document, the "pages", the "dpi" of
// a drawing and each page's "page_time_ms"), runs it on this process's
// engine and writes its frames (pdf_worker_frames.h) on `out`. Returns the
// process's exit status.
namespace pennorak::tools {

int serve_pdf_page_worker(int in, int out);

}  // namespace pennorak::tools
