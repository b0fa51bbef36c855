#pragma once
// Checking minisign signatures (Ed25519) of downloaded update files. Both
// signature kinds are understood: "ED" signs the BLAKE2b-512 hash of the
// file, the legacy "Ed" signs the file itself. The trusted comment is
// covered by a second, global signature that is checked as well.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pennorak::core {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key line of a public-key file ("RW..."): Base64 of "Ed", the key id
// and the Ed25519 key.
std::expected<MinisignPublicKey, std::string> parse_minisign_key_line(std::string_view line);

// The form the program is configured with: Base64 of a whole public-key
// file, an untrusted comment line followed by the key line.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view config_text);

// Checks `data` against the text of a signature file (untrusted comment,
// signature line, trusted comment, global signature line). Success only
// when the key ids agree and both signatures hold.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, std::string_view data,
                                                 std::string_view signature_file);

}  // namespace pennorak::core
