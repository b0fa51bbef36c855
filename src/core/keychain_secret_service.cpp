// The Secret Service (org.freedesktop.secrets) through libsecret. Keys are
// stored as binary secret values so any byte survives, and are never put
// into an error message.
#include <sys/stat.h>

#include <cstdlib>

#include "core/keychain.h"
#include "core/secret_library.h"
#include "util/unicode.h"

namespace pennorak::core {
namespace {

constexpr const char* kSchemaName = "com.zentrova.pennorak.ApiKey";
constexpr const char* kApplicationAttribute = "application";
constexpr const char* kServiceAttribute = "service";

// The library, once reach_session_bus has loaded it; every other use here
// comes after that.
const SecretFunctions& lib() { return *load_secret_library().value(); }

const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {
      kSchemaName,
      SECRET_SCHEMA_NONE,
      {
          {kApplicationAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns a GError and turns it into our error value.
struct GErrorGuard {
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error) lib().g_error_free(error);
  }
};

bool means_no_secret_service(const GError* e) {
  if (e->domain == lib().g_dbus_error_quark()) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return e->domain == lib().g_io_error_quark() && e->code == G_IO_ERROR_CLOSED;
}

KeychainError to_keychain_error(GError* e) {
  std::string message;
  if (lib().g_dbus_error_is_remote_error(e)) {
    GError* copy = lib().g_error_copy(e);
    lib().g_dbus_error_strip_remote_error(copy);
    message = copy->message;
    lib().g_error_free(copy);
  } else {
    message = e->message;
  }
  return means_no_secret_service(e) ? KeychainError::unavailable(std::move(message))
                                    : KeychainError::failed(std::move(message));
}

bool has_session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  // GLib's own fallback: the per-user bus socket of a systemd session.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string socket_path = std::string(runtime) + "/bus";
  return ::stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Loads libsecret, then reaches the session bus before libsecret does, so
// that a machine without one is told apart from a failing keychain, and so
// that the bus going away later never ends the process (GLib's default for
// the shared connection).
std::expected<void, KeychainError> reach_session_bus() {
  if (!has_session_bus_address()) return std::unexpected(KeychainError::unavailable("没有 D-Bus 会话总线"));
  if (auto loaded = load_secret_library(); !loaded) return std::unexpected(KeychainError::unavailable(loaded.error()));
  GErrorGuard err;
  GDBusConnection* bus = lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (!bus) return std::unexpected(KeychainError::unavailable(err.error ? err.error->message : "没有 D-Bus 会话总线"));
  lib().g_dbus_connection_set_exit_on_close(bus, FALSE);
  lib().g_object_unref(bus);
  return {};
}

// Attribute values cross D-Bus as strings: valid UTF-8 without NUL.
std::expected<void, KeychainError> check_service_id(const std::string& service) {
  if (service.find('\0') != std::string::npos || !util::is_valid_utf8(service)) {
    return std::unexpected(KeychainError::failed("service id is not valid UTF-8 text"));
  }
  return {};
}

// Borrows the strings; lives no longer than the service id it points at.
class Attributes {
 public:
  explicit Attributes(const std::string& service)
      : table_(lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal)) {
    lib().g_hash_table_insert(table_, const_cast<char*>(kApplicationAttribute),
                              const_cast<char*>(kKeychainApplicationId));
    lib().g_hash_table_insert(table_, const_cast<char*>(kServiceAttribute), const_cast<char*>(service.c_str()));
  }
  ~Attributes() { lib().g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, KeychainError> get(const std::string& service) override {
    if (auto ok = check_service_id(service); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = reach_session_bus(); !ok) return std::unexpected(std::move(ok).error());
    Attributes attrs(service);
    GErrorGuard err;
    SecretValue* value = lib().secret_password_lookupv_binary_sync(api_key_schema(), attrs.get(), nullptr, &err.error);
    if (err.error) {
      if (value) lib().secret_value_unref(value);
      return std::unexpected(to_keychain_error(err.error));
    }
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = lib().secret_value_get(value, &length);
    std::optional<std::string> key(std::in_place, bytes ? bytes : "", bytes ? length : 0);
    lib().secret_value_unref(value);
    return key;
  }

  std::expected<void, KeychainError> set(const std::string& service, const std::string& key) override {
    if (auto ok = check_service_id(service); !ok) return ok;
    if (auto ok = reach_session_bus(); !ok) return ok;
    Attributes attrs(service);
    std::string label = "Pennorak API key (" + service + ")";
    SecretValue* value = lib().secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    GErrorGuard err;
    gboolean stored = lib().secret_password_storev_binary_sync(api_key_schema(), attrs.get(),
                                                               SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                               nullptr, &err.error);
    lib().secret_value_unref(value);
    if (err.error) return std::unexpected(to_keychain_error(err.error));
    if (!stored) return std::unexpected(KeychainError::failed("the key was not stored"));
    return {};
  }

  std::expected<void, KeychainError> remove(const std::string& service) override {
    if (auto ok = check_service_id(service); !ok) return ok;
    if (auto ok = reach_session_bus(); !ok) return ok;
    Attributes attrs(service);
    GErrorGuard err;
    // FALSE without an error means there was nothing to delete.
    lib().secret_password_clearv_sync(api_key_schema(), attrs.get(), nullptr, &err.error);
    if (err.error) return std::unexpected(to_keychain_error(err.error));
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> new_secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace pennorak::core
