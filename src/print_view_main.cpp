/*
 * Runs the print view as its own process, returning its result as exit status.
 */
#include "shell/print_view_process.h"

int main() { return pennorak::shell::run_print_view_process(); }
