#pragma once
// The print view's own process (pennorak-print-view): GTK and WebKit on its
// main thread, on the display it inherits or on a private Xvfb. It reads
// one JSON request per line on standard input and answers each on standard
// output; it ends when its input closes.

namespace pennorak::shell {

int run_print_view_process();

}  // namespace pennorak::shell
