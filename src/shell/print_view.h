#pragma once
// The hidden print view: prints one HTML page of a project to a PDF file
// with WebKitGTK. The view runs in a process of its own (pennorak-print-view,
// beside the program), started on first use and kept: WebKit wants GTK on
// its process's main thread, and the program itself needs no toolkit for it.
#include "core/html_print.h"

namespace pennorak::shell {

// Blocks the calling thread until the print ends, fails, or its limit or
// cancel stops it. The file at request.output exists only when the print
// got that far; the caller judges it by its pages.
core::HtmlPrintResult print_html_in_view(const core::HtmlPrintRequest& request);

}  // namespace pennorak::shell
