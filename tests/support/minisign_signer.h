#pragma once
// Makes minisign key pairs and signature files with libsodium, for tests
// of the update signature check.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"

namespace pennorak::testing {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  // "RW...": Base64 of "Ed", the key id and the public key.
  std::string key_line() const {
    std::vector<std::uint8_t> b = {'E', 'd'};
    b.insert(b.end(), key_id.begin(), key_id.end());
    b.insert(b.end(), pk.begin(), pk.end());
    return util::base64_encode(b);
  }

  // Base64 of the whole public-key file, as the program is configured.
  std::string public_key_config() const {
    return util::base64_encode("untrusted comment: minisign public key test\n" + key_line() + "\n");
  }

  // The text of a signature file for `data`.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted = "timestamp:1\tfile:update") const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash, sizeof hash, sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, bytes, data.size(), sk.data());
    }
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());

    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());

    return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(line) +
           "\ntrusted comment: " + trusted + "\n" + util::base64_encode(global) + "\n";
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, 8> key_id{};
};

}  // namespace pennorak::testing
