// The entry points of the window module: the program loads this module only
// when it opens a window, so the other carriers start without the toolkit
// and the web view. Everything else the window needs comes from the program.
#include "shell/window_carrier.h"
#include "shell/window_module.h"

extern "C" {

int pennorak_window_display_available() { return pennorak::shell::display_available() ? 1 : 0; }

int pennorak_window_run(const char* data_dir) { return pennorak::shell::run_window_carrier(data_dir); }
}
