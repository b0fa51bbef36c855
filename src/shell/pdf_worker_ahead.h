#pragma once
// For a command about to read a PDF (pdf_read): the page worker is started
// on the document the call names before the tool module loads, so the
// worker's own start (its libraries, the engine's tables) runs while the
// program opens the module and the store. The call takes it
// (pennorak_take_ready_pdf_worker, tools/pdf/pdf_worker_start.h) only when
// the file it opened itself is the same one; otherwise it is ended and the
// call starts its own.
#include <filesystem>
#include <string_view>

namespace pennorak::shell {

// Resolves the call's "path" in `args` (JSON text) as the call will, under
// `project`, and starts the worker on it on a thread of its own. Nothing
// is started for arguments that name no PDF in the project.
void start_pdf_worker_ahead(std::string_view args, const std::filesystem::path& project);

}  // namespace pennorak::shell
