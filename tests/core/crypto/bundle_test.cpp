/*
 * Tests reading a published X3DH prekey bundle from JSON. Bundles from the vector file must give
 * the listed keys, and a record without a one-time prekey must read as nullopt. The fixture builds
 * base64 keys whose bytes are all 1, 2, 3, 4 or 5, so a parsed bundle can be compared with a
 * filled struct. Accepted forms cover key order, white space, unknown keys and a five-element
 * array. Rejected forms check each error message down to its line and column.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto/vector_file.hpp"
#include "core/crypto/x3dh.hpp"

namespace kavlo::crypto {
namespace {

using test::read_vectors;

TEST(PrekeyBundle, ReadsTheIndependentBundleFiles) {
  int seen = 0;
  for (const auto& v : read_vectors("x3dh.txt")) {
    if (!v.has("BundleJson")) continue;
    SCOPED_TRACE(v.line);
    ++seen;
    auto b = X3DHPublicBundle::from_json(v.text("BundleJson"));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->identity_key, (v.array<32>("IdentityKey")));
    EXPECT_EQ(b->identity_x25519_key, (v.array<32>("IdentityX25519Key")));
    EXPECT_EQ(b->signed_prekey, (v.array<32>("SignedPrekey")));
    EXPECT_EQ(b->prekey_signature, (v.array<64>("PrekeySignature")));
    if (v.has("OneTimePrekey")) {
      EXPECT_EQ(b->one_time_prekey, (v.array<32>("OneTimePrekey")));
    } else {
      EXPECT_EQ(b->one_time_prekey, std::nullopt);
    }
  }
  // Exactly two records in x3dh.txt carry a bundle; any other count means the file or the filter
  // no longer matches.
  EXPECT_EQ(seen, 2);
}

class BundleJson : public ::testing::Test {
 protected:
  // Base64 of 32 bytes is 44 characters and of 64 bytes is 88; the column numbers in the rejection
  // cases depend on these lengths.
  const std::string k1 = base64_encode(Bytes(32, 1));
  const std::string k2 = base64_encode(Bytes(32, 2));
  const std::string k3 = base64_encode(Bytes(32, 3));
  const std::string sig = base64_encode(Bytes(64, 4));
  const std::string k5 = base64_encode(Bytes(32, 5));

  // Base64 text needs no escaping, so wrapping it in quotes is enough to make a JSON string.
  std::string q(const std::string& s) const { return "\"" + s + "\""; }
  // Writes the five keys in field order and inserts the one-time prekey text raw, so a caller can
  // pass null or a quoted key.
  std::string object(const std::string& otk) const {
    return "{\"identity_key\":" + q(k1) + ",\"identity_x25519_key\":" + q(k2) + ",\"signed_prekey\":" + q(k3) +
           ",\"prekey_signature\":" + q(sig) + ",\"one_time_prekey\":" + otk + "}";
  }
};

TEST_F(BundleJson, AcceptedForms) {
  X3DHPublicBundle want;
  want.identity_key.fill(1);
  want.identity_x25519_key.fill(2);
  want.signed_prekey.fill(3);
  want.prekey_signature.fill(4);
  X3DHPublicBundle with_otk = want;
  // The optional is first given a zeroed key, then filled, so its bytes are all 5 like k5.
  with_otk.one_time_prekey = PublicKey{};
  with_otk.one_time_prekey->fill(5);

  // want is held by reference; both bundles it can refer to live until the end of the test.
  const struct { std::string name, text; const X3DHPublicBundle& want; } kCases[] = {
      {"object, null one-time prekey", object("null"), want},
      {"object with one-time prekey", object(q(k5)), with_otk},
      {"keys in another order, white space, extra keys",
       "\n{ \"comment\": {\"a\": [1, null]},\t\"one_time_prekey\" : " + q(k5) + ", \"prekey_signature\": " + q(sig) +
           ", \"signed_prekey\": " + q(k3) + ", \"identity_x25519_key\": " + q(k2) + ", \"identity_key\": " + q(k1) +
           " }\r\n",
       with_otk},
      {"array of five values", "[" + q(k1) + "," + q(k2) + "," + q(k3) + "," + q(sig) + ",null]", want},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = X3DHPublicBundle::from_json(c.text);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*b, c.want);
  }
}

// Positions follow the shared reader: a missing field is reported before the
// closing brace, a key error right after its string.
TEST_F(BundleJson, RejectedFilesNameTheProblemAndWhere) {
  const std::string no_otk = "{\"identity_key\":" + q(k1) + ",\"identity_x25519_key\":" + q(k2) +
                             ",\"signed_prekey\":" + q(k3) + ",\"prekey_signature\":" + q(sig) + "}";
  const std::string url_safe = base64_encode(Bytes(32, 0xFB));  // "+" in standard, "-" in URL-safe
  std::string url = url_safe;
  // Only the + symbols change, so the text differs from valid standard base64 in its alphabet
  // alone.
  std::replace(url.begin(), url.end(), '+', '-');
  // Columns count characters up to the error. For the 32-byte signature, {"prekey_signature": is
  // 20 characters, so the quoted 44-character key ends at 66. For the first missing field, the
  // quoted 88-character signature ends at 110 and the closing brace is 111. Leaving out
  // one_time_prekey is an error even though null is accepted for it.
  const struct { std::string name, text, message; } kCases[] = {
      {"one-time prekey key left out", no_otk,
       "missing field `one_time_prekey` at line 1 column " + std::to_string(no_otk.size())},
      {"first missing field in field order", "{\"prekey_signature\":" + q(sig) + "}",
       "missing field `identity_key` at line 1 column 111"},
      {"32-byte signature", "{\"prekey_signature\":" + q(k1) + "}", "Invalid byte array length at line 1 column 66"},
      {"64-byte identity key", "{\"identity_key\":" + q(sig) + "}", "Invalid byte array length at line 1 column 106"},
      {"fill missing", "{\"identity_key\":" + q(k1.substr(0, 43)) + "}", "Invalid padding at line 1 column 61"},
      {"url-safe alphabet", "{\"identity_key\":" + q(url) + "}", "Invalid byte 45, offset 0. at line 1 column 62"},
      {"not a string", "{\"identity_key\":5}", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"null for a required key", "{\"identity_key\":null}",
       "invalid type: unit value, expected a string at line 1 column 20"},
      {"duplicate key", "{\"signed_prekey\":" + q(k3) + ",\"signed_prekey\":" + q(k3) + "}",
       "duplicate field `signed_prekey` at line 1 column 79"},
      {"short array", "[" + q(k1) + "," + q(k2) + "]",
       "invalid length 2, expected struct X3DHPublicBundle with 5 elements at line 1 column 95"},
      {"long array", "[" + q(k1) + "," + q(k2) + "," + q(k3) + "," + q(sig) + ",null,null]",
       "trailing characters at line 1 column 239"},
      {"a number", "42", "invalid type: integer `42`, expected struct X3DHPublicBundle at line 1 column 2"},
      {"trailing text", object("null") + " x", "trailing characters at line 1 column " + std::to_string(object("null").size() + 2)},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = X3DHPublicBundle::from_json(c.text);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kavlo::crypto
