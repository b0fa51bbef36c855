/*
 * Decodes minisign public keys and checks data against the text of a signature file. Both paths
 * split text into lines and pass them to decode_line, which insists on an exact byte count, so the
 * code after it can use fixed offsets. Verification goes from the file's shape to the algorithm
 * and key id, then to the signature over the data, and last to the one over the trusted comment;
 * the first failure ends it with its own message. Nothing is kept between calls.
 */
#include "core/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/base64.h"
#include "util/unicode.h"

namespace pennorak::core {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, an eight-byte key id, then the payload: 2 + 8 + 32 = 42 bytes for a key,
// 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Blanks around a key or comment; line ends are split off before.
constexpr std::string_view kBlanks = " \t\r";

// The views point into text, which must outlive them. A final line end adds no empty line, but
// blank lines inside are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t size,
                                                                  const char* what) {
  auto bytes = util::base64_decode(util::trim_ascii(line, kBlanks));
  if (!bytes) return std::unexpected(std::string("invalid ") + what + ": " + bytes.error());
  if (bytes->size() != size) return std::unexpected(std::string("invalid ") + what + ": wrong length");
  return std::move(*bytes);
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_key_line(std::string_view line) {
  auto bytes = decode_line(line, kKeyLineBytes, "public key");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("unsupported public key algorithm"));
  MinisignPublicKey key;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key itself.
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view config_text) {
  auto file = util::base64_decode(util::trim_ascii(config_text, kBlanks));
  if (!file) return std::unexpected("invalid public key: " + file.error());
  std::string text(file->begin(), file->end());
  auto lines = split_lines(text);
  // The comment line is optional in the file; the key is the first other
  // line that is not blank.
  for (auto line : lines) {
    if (line.starts_with(kUntrustedPrefix) || util::trim_ascii(line, kBlanks).empty()) continue;
    return parse_minisign_key_line(line);
  }
  return std::unexpected(std::string("invalid public key: no key line"));
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, std::string_view data,
                                                 std::string_view signature_file) {
  if (!sodium_ready()) return std::unexpected(std::string("signature check unavailable"));
  auto lines = split_lines(signature_file);
  // The lines are taken by position, so a blank line between them breaks the format, while lines
  // after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("invalid signature: malformed signature file"));
  auto sig_line = decode_line(lines[1], kSignatureLineBytes, "signature");
  if (!sig_line) return std::unexpected(sig_line.error());
  // This line is a bare 64-byte signature, with no algorithm letters or key id in front.
  auto global = decode_line(lines[3], crypto_sign_BYTES, "global signature");
  if (!global) return std::unexpected(global.error());

  const auto& s = *sig_line;
  bool prehashed = false;
  if (s[0] == 'E' && s[1] == 'D') {
    prehashed = true;
  } else if (!(s[0] == 'E' && s[1] == 'd')) {
    return std::unexpected(std::string("invalid signature: unsupported algorithm"));
  }
  // The id only picks out a wrong key early, with a clearer message; the proof is in the signature
  // checks below.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), s.begin() + 2))
    return std::unexpected(std::string("signature was made with another key"));
  const std::uint8_t* sig = s.data() + 10;

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int ok = -1;
  if (prehashed) {
    // The full 64-byte hash is what was signed, so the buffer size must stay at the maximum: a
    // shorter BLAKE2b output is a different hash, not a prefix of this one.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig, bytes, data.size(), key.key.data());
  }
  if (ok != 0) return std::unexpected(std::string("signature verification failed"));

  // The global signature covers the file signature and the trusted comment.
  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // Rebuilds the signed bytes: the 64 signature bytes without their 10-byte header, then the
  // comment without its prefix or line end.
  std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(std::string("trusted comment verification failed"));
  return {};
}

}  // namespace pennorak::core
