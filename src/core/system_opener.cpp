/*
 * Hands URIs to the Linux desktop through GIO, whose functions are reached by way of the table
 * that load_gio provides. Both requests first check for a desktop session and then load the
 * library, and only after that may gio() be used. Opening launches the default program. Revealing
 * asks the file manager over D-Bus and falls back to launching the parent folder.
 */
#include "core/system_opener.h"

#include <cstdlib>

#include "core/gio_library.h"

namespace pennorak::core {
namespace {

// How long the file manager may take to answer ShowItems (it may first be
// started by the bus) before the parent folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

// The library, once load_gio has succeeded; every use here comes after
// that.
const GioFunctions& gio() { return *load_gio().value(); }

// A variable that is set but empty counts as not set.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool has_desktop_session() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

// The text is copied before the GError that owns it is freed. The pointer comes by value, so the
// caller's own copy dangles afterwards and must not be used again.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  gio().g_clear_error(&error);
  return text;
}

class DesktopOpener final : public SystemOpener {
 public:
  TextResult<void> open_uri(const std::string& uri) override {
    if (!has_desktop_session()) return std::unexpected(std::string(kNoDesktopOpenText));
    if (auto loaded = load_gio(); !loaded) return std::unexpected(loaded.error());
    return launch(uri);
  }

  TextResult<void> reveal(const std::string& uri) override {
    if (!has_desktop_session()) return std::unexpected(std::string(kNoDesktopRevealText));
    if (auto loaded = load_gio(); !loaded) return std::unexpected(loaded.error());
    // Whatever stopped ShowItems is dropped here; the caller only hears of a failure of the launch
    // that follows.
    if (show_items(uri)) return {};
    return launch(parent_uri(uri));
  }

 private:
  static TextResult<void> launch(const std::string& uri) {
    GError* error = nullptr;
    if (!gio().g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return std::unexpected(take_error(error));
    }
    return {};
  }

  // False when no file manager on the session bus took the request.
  static bool show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = gio().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      gio().g_clear_error(&error);
      return false;
    }
    GVariantBuilder items;
    // A GVariantType pointer is the type string itself, hence the cast. "as" is an array of
    // strings, here a list of one URI.
    gio().g_variant_builder_init(&items, reinterpret_cast<const GVariantType*>("as"));
    gio().g_variant_builder_add(&items, "s", uri.c_str());
    // In "(ass)" the array takes the builder's contents and the last s is a separate string.
    // g_variant_new uses up the builder, and the call takes over the floating tuple, so neither is
    // freed here.
    GVariant* reply = gio().g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", gio().g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    // Gives back only the reference taken above; the session bus connection is shared within the
    // process. It is no longer needed once the call has answered, whether or not it succeeded.
    gio().g_object_unref(bus);
    if (reply == nullptr) {
      gio().g_clear_error(&error);
      return false;
    }
    gio().g_variant_unref(reply);
    return true;
  }

  static std::string parent_uri(const std::string& uri) {
    GFile* file = gio().g_file_new_for_uri(uri.c_str());
    GFile* parent = gio().g_file_get_parent(file);
    std::string out = uri;
    if (parent != nullptr) {
      char* text = gio().g_file_get_uri(parent);
      out = text;
      gio().g_free(text);
      gio().g_object_unref(parent);
    }
    gio().g_object_unref(file);
    return out;
  }
};

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  // Without GIO the path is joined as it is, with nothing escaped. The opener could not launch any
  // URI in that state either.
  if (!load_gio()) return "file://" + path.string();
  GError* error = nullptr;
  char* uri = gio().g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    // Only a relative path is refused; callers pass canonical ones.
    gio().g_clear_error(&error);
    return "file://" + path.string();
  }
  std::string out(uri);
  gio().g_free(uri);
  return out;
}

SystemOpener& default_system_opener() {
  static DesktopOpener opener;
  return opener;
}

}  // namespace pennorak::core
