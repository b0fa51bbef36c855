#pragma once
// For test programs that draw with cairo and read with Poppler (and run
// scripts): fontconfig, GLib, Poppler and JavaScriptCore keep allocations
// for the life of the process. Only those are excused; leaks of our own
// code still fail. Include from one file of a test program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libpoppler.so\n"
         "leak:libpoppler-glib.so\n"
         "leak:libcairo.so\n"
         "leak:libfreetype.so\n"
         "leak:libjavascriptcoregtk\n";
}
