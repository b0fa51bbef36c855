#pragma once
// The API-key store. Keychain access comes later; for now it only knows
// where config.toml lives.
#include <expected>
#include <filesystem>
#include <string>

namespace pennorak::core {

inline constexpr const char* kSecretsConfigFileName = "config.toml";

struct SecretsStore {
  std::filesystem::path config_path;
};

// Creates the data directory (and parents); config.toml is neither read
// nor created. The error reads "io error: " and the system's message.
std::expected<SecretsStore, std::string> open_secrets_store(const std::filesystem::path& data_dir);

}  // namespace pennorak::core
