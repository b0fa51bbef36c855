/*
 * An in-process Keychain over one map, where each operation takes the same mutex for its whole
 * length. None of them returns a KeychainError, and the entries vanish with the object.
 */
#include <map>
#include <mutex>

#include "core/keychain.h"

namespace pennorak::core {
namespace {

class MemoryKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, KeychainError> get(const std::string& service) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(service);
    // A missing entry is an empty optional, while a stored empty key comes back as a present,
    // empty string.
    if (it == entries_.end()) return std::optional<std::string>{};
    // Copied under the lock, so a later set or remove cannot change it.
    return std::optional<std::string>{it->second};
  }

  std::expected<void, KeychainError> set(const std::string& service, const std::string& key) override {
    std::lock_guard lock(mutex_);
    entries_[service] = key;
    return {};
  }

  std::expected<void, KeychainError> remove(const std::string& service) override {
    std::lock_guard lock(mutex_);
    entries_.erase(service);
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace

std::shared_ptr<Keychain> new_memory_keychain() { return std::make_shared<MemoryKeychain>(); }

}  // namespace pennorak::core
