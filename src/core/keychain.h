#pragma once
// The system keychain as the key store sees it: one entry per service id,
// owned by the program's application id. Backends: the Secret Service
// (libsecret) for the program, an in-memory map for tests.
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace pennorak::core {

inline constexpr const char* kKeychainApplicationId = "com.zentrova.pennorak";
// The start of the text when no keychain can be reached; the rest names
// the cause and where config.toml takes the key instead.
inline constexpr const char* kKeychainUnavailablePrefix = "系统钥匙串不可用";
inline constexpr const char* kKeychainErrorPrefix = "keychain error: ";

struct [[nodiscard]] KeychainError {
  enum class Kind {
    // No credential store can be reached at all (no session bus, no
    // Secret Service on it). Lookups treat this as "no entry".
    Unavailable,
    // The store is there but the operation failed.
    Failed,
  };
  Kind kind = Kind::Failed;
  // Never holds a key.
  std::string message;

  static KeychainError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static KeychainError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  bool is_unavailable() const { return kind == Kind::Unavailable; }
  // Shown to the user as it is.
  std::string text() const;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The key text of the service's entry, or nothing when there is none.
  virtual std::expected<std::optional<std::string>, KeychainError> get(const std::string& service) = 0;
  // Creates or replaces the service's entry.
  virtual std::expected<void, KeychainError> set(const std::string& service, const std::string& key) = 0;
  // Deletes the service's entry; a missing entry is no error.
  virtual std::expected<void, KeychainError> remove(const std::string& service) = 0;
};

// Entries live in the Secret Service's default collection, labelled
// "Pennorak API key (<service>)". Safe to use from several threads.
std::shared_ptr<Keychain> new_secret_service_keychain();

// A process-local map behind a mutex.
std::shared_ptr<Keychain> new_memory_keychain();

}  // namespace pennorak::core
