/*
 * Checks minisign verification against signatures produced by a test signer. Public keys are
 * decoded either from the configured form or from the bare key line, and then used to verify data.
 * The refusals cover changed data, a foreign key, an altered trusted comment and incomplete input.
 */
#include "core/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/minisign_signer.h"

namespace pennorak::core {
namespace {

using pennorak::testing::MinisignSigner;

// Folds both outcomes into one string, so a single comparison checks either the exact error or
// "accepted".
std::string failure(const std::expected<void, std::string>& r) { return r ? "accepted" : r.error(); }

TEST(Minisign, AcceptsBothSignatureKinds) {
  MinisignSigner signer;
  auto key = decode_minisign_public_key(signer.public_key_config());
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string data = "the new program\n";
  for (bool prehashed : {true, false}) {
    auto ok = minisign_verify(*key, data, signer.sign(data, prehashed));
    EXPECT_TRUE(ok.has_value()) << prehashed << " " << ok.error();
  }
  // The key line alone reads the same key.
  auto line_key = parse_minisign_key_line(signer.key_line());
  ASSERT_TRUE(line_key.has_value());
  EXPECT_EQ(line_key->key, key->key);
  EXPECT_EQ(line_key->key_id, key->key_id);
}

TEST(Minisign, RefusesWhatDoesNotHold) {
  MinisignSigner signer;
  MinisignSigner stranger;
  auto key = decode_minisign_public_key(signer.public_key_config());
  ASSERT_TRUE(key.has_value());
  const std::string data = "the new program\n";
  const std::string good = signer.sign(data);

  EXPECT_FALSE(minisign_verify(*key, data + "x", good).has_value());
  // The stranger has its own key id, so this is refused as a different key. Copying the id below
  // gets past that check and lets the signature itself fail, which gives the other message.
  EXPECT_EQ(failure(minisign_verify(*key, data, stranger.sign(data))), "signature was made with another key");
  // Same key id, different key.
  stranger.key_id = signer.key_id;
  EXPECT_EQ(failure(minisign_verify(*key, data, stranger.sign(data))), "signature verification failed");

  // The untrusted comment is free to change; the trusted one is not.
  std::string relabelled = good;
  // Inserts after the first colon, which changes only the untrusted comment's text and leaves its
  // label readable.
  relabelled.insert(relabelled.find(':') + 1, " relabelled");
  EXPECT_EQ(failure(minisign_verify(*key, data, relabelled)), "accepted");
  std::string tampered = good;
  // The leading newline keeps the search from matching inside "untrusted comment: ". The searched
  // text is 18 characters long, so the position lands on the first character of the comment
  // itself.
  auto at = tampered.find("\ntrusted comment: ") + 18;
  tampered.insert(at, "x");
  EXPECT_EQ(failure(minisign_verify(*key, data, tampered)), "trusted comment verification failed");

  EXPECT_FALSE(minisign_verify(*key, data, "").has_value());
  EXPECT_FALSE(minisign_verify(*key, data, good.substr(0, good.find("trusted comment"))).has_value());
  EXPECT_FALSE(decode_minisign_public_key("not base64!").has_value());
  EXPECT_FALSE(decode_minisign_public_key("").has_value());
}

}  // namespace
}  // namespace pennorak::core
