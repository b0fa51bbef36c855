#pragma once
// Page text and drawings made in a worker process of our own
// (pennorak-pdf-worker, pdf_worker_serve.h), one per call. The engine can
// spend minutes inside one operation of a page, where it asks no stop
// check; the worker is killed instead, so a cancel or a page's time ends
// any page at once, and a page the engine cannot bear (its memory bound,
// a crash) fails alone. Same answers as the engine's own calls
// (pdf_engine.h).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_worker_start.h"
#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

// The text of the selected pages, as extract_pdf_text. "cancelled" within
// a moment of `cancel` being set; a page still read `page_time` after it
// began fails with its page named. `before_page` runs here as each page
// begins in the worker; its failure ends the call. `text_threads` as
// extract_pdf_text's `threads`.
TextResult<std::vector<PageText>> extract_pdf_text_in_worker(const std::filesystem::path& path,
                                                             const std::optional<std::string>& pages_spec,
                                                             const util::CancelFlag& cancel = nullptr,
                                                             const BeforePage& before_page = nullptr,
                                                             std::chrono::milliseconds page_time = kPageTime,
                                                             std::uint64_t memory = kPdfWorkerMemory,
                                                             std::size_t text_threads = 0);

// Draws `pages` at `dpi` as render_pdf_pages_locked, each bitmap handed to
// `sink` in this process; cancel, time and `before_page` as above.
TextResult<void> render_pdf_pages_in_worker(const std::filesystem::path& path,
                                            const std::vector<std::uint32_t>& pages, std::uint32_t dpi,
                                            const BeforePage& before_page, const PageSink& sink,
                                            const util::CancelFlag& cancel = nullptr,
                                            std::chrono::milliseconds page_time = kPageTime,
                                            std::uint64_t memory = kPdfWorkerMemory);

}  // namespace pennorak::tools
