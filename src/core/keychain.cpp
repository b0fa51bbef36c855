#include "core/keychain.h"

#include "core/data_dir.h"

namespace pennorak::core {

std::string KeychainError::text() const {
  if (kind != Kind::Unavailable) return kKeychainErrorPrefix + message;
  // The user can still keep keys: config.toml in the data folder is read
  // whenever the keychain cannot be reached.
  auto dir = resolve_app_data_dir();
  const std::string config = dir ? (*dir / "config.toml").string() : std::string("数据目录中的 config.toml");
  return std::string(kKeychainUnavailablePrefix) + "（" + message + "）。可以把密钥写入数据目录中的 config.toml：" +
         config + "，在 [api_keys] 表中写一行：服务名 = \"密钥\"。";
}

}  // namespace pennorak::core
