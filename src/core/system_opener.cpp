#include "core/system_opener.h"

#include <gio/gio.h>

#include <cstdlib>

namespace pennorak::core {
namespace {

// How long the file manager may take to answer ShowItems (it may first be
// started by the bus) before the parent folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool has_desktop_session() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

class DesktopOpener final : public SystemOpener {
 public:
  TextResult<void> open_uri(const std::string& uri) override {
    if (!has_desktop_session()) return std::unexpected(std::string(kNoDesktopOpenText));
    return launch(uri);
  }

  TextResult<void> reveal(const std::string& uri) override {
    if (!has_desktop_session()) return std::unexpected(std::string(kNoDesktopRevealText));
    if (show_items(uri)) return {};
    return launch(parent_uri(uri));
  }

 private:
  static TextResult<void> launch(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
    return {};
  }

  // False when no file manager on the session bus took the request.
  static bool show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  static std::string parent_uri(const std::string& uri) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    GFile* parent = g_file_get_parent(file);
    std::string out = uri;
    if (parent != nullptr) {
      char* text = g_file_get_uri(parent);
      out = text;
      g_free(text);
      g_object_unref(parent);
    }
    g_object_unref(file);
    return out;
  }
};

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    // Only a relative path is refused; callers pass canonical ones.
    g_clear_error(&error);
    return "file://" + path.string();
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

SystemOpener& default_system_opener() {
  static DesktopOpener opener;
  return opener;
}

}  // namespace pennorak::core
