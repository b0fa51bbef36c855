#include "core/secrets.h"

#include <system_error>

namespace pennorak::core {

std::expected<SecretsStore, std::string> open_secrets_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("io error: " + ec.message());
  return SecretsStore{data_dir / kSecretsConfigFileName};
}

}  // namespace pennorak::core
