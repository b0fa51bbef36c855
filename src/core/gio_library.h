#pragma once
// The GIO and GLib functions the desktop opener calls, taken from GIO when
// a file is first handed to the desktop rather than linked: GIO and the
// libraries below it cost every start of the program, and most runs never
// open or reveal a file. The header stays for the types and constants.
#include <gio/gio.h>

#include <expected>
#include <string>

namespace pennorak::core {

#define PNK_GIO_FUNCTIONS(X)                                                                                  \
  X(g_app_info_launch_default_for_uri) X(g_bus_get_sync) X(g_dbus_connection_call_sync)                     \
  X(g_file_new_for_uri) X(g_file_get_parent) X(g_file_get_uri) X(g_filename_to_uri) X(g_variant_builder_init) \
  X(g_variant_builder_add) X(g_variant_new) X(g_variant_unref) X(g_object_unref) X(g_clear_error) X(g_free)

struct GioFunctions {
#define PNK_GIO_POINTER(name) decltype(&::name) name = nullptr;
  PNK_GIO_FUNCTIONS(PNK_GIO_POINTER)
#undef PNK_GIO_POINTER
};

// Loads the library once (safe from several threads at once); the error
// names the library and why it could not be used.
std::expected<const GioFunctions*, std::string> load_gio();

}  // namespace pennorak::core
