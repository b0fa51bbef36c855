#pragma once
// The hidden print view: prints one HTML page of a project to a PDF file
// with a headless Chromium (see devtools_pipe.h), started on first use and
// kept for the next print; it is closed when idle and when the program ends.
// Prints run side by side, each on a page of its own. The page is served
// from a fake origin out of the project's files only.
#include <chrono>
#include <cstdint>

#include "core/html_print.h"

namespace pennorak::shell {

// Blocks the calling thread until the print ends, fails, or its limit or
// cancel stops it. The file at request.output exists only when the print
// got that far; the caller judges it by its pages.
core::HtmlPrintResult print_html_in_view(const core::HtmlPrintRequest& request);

// How long the browser is kept without a print (a minute unless set).
void set_print_idle_limit(std::chrono::milliseconds limit);

// The memory the print browsers, the conversions and all they started may
// hold together (util::kHelperMemoryLimit unless set: the bound of
// util::helper_memory_watch()); past it the tree that grew past its share
// is ended and its prints fail. The running browser is retired, so the
// next print starts another.
void set_print_memory_limit(std::uint64_t bytes);

}  // namespace pennorak::shell
