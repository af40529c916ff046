/*
 * Tests identity keys, X25519 pairs and the identity key file. Vector records fix the Ed25519 and
 * X25519 keys derived from a seed, and the exact text of the identity and public key files. A
 * ScriptedRandom hands a chosen seed or secret to the generators so their output can be checked.
 * The key-file fixture writes each case into a temporary directory and loads it. It covers
 * accepted layouts, each rejection with its exact InvalidKey payload, system errors, and agreement
 * between the loader and the in-memory text parser.
 */
#include "core/crypto/keys.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto/scripted_random.hpp"
#include "support/temp_dir.hpp"
#include "core/crypto/vector_file.hpp"

namespace kavlo::crypto {
namespace {

using test::read_vectors;

std::string b64(ByteView b) { return base64_encode(b); }

TEST(IdentityKeys, MatchIndependentVectors) {
  int seen = 0;
  for (const auto& v : read_vectors("keys.txt")) {
    // keys.txt mixes identity records, which have Seed, with X25519 records, which have
    // X25519Secret; each test keeps only its own kind.
    if (!v.has("Seed")) continue;
    SCOPED_TRACE(v.line);
    ++seen;
    auto id = IdentityKeyPair::from_seed(SecretKey(v.bytes("Seed")));
    EXPECT_EQ(id.verifying_key(), (v.array<32>("VerifyingKey")));
    PublicKey x = identity_public_x25519(id);
    EXPECT_EQ(x, (v.array<32>("X25519Public")));
    // The X25519 identity is the seed clamped, not the converted Ed25519 key.
    EXPECT_NE(x, (v.array<32>("MontgomeryOfVerifyingKey")));

    auto text = identity_key_file_text(id);
    EXPECT_EQ(text.bytes(), v.bytes("IdentityFile"));
    // The public key file is derived from the identity file text, not from the key pair, so the
    // file text and the derivation are checked together against the vectors.
    auto pub = public_key_file_text(as_chars(text.view()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(to_bytes(*pub), v.bytes("PublicKeyFile"));

    // Parsing the written text back must restore the same signing and verifying keys.
    auto back = parse_identity_key_file(as_chars(text.view()));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->signing_key(), id.signing_key());
    EXPECT_EQ(back->verifying_key(), id.verifying_key());
  }
  // Guards against the filter skipping every record and letting the loop pass with nothing
  // checked.
  EXPECT_GT(seen, 0) << "no identity vectors read";
}

TEST(X25519Keys, KeepTheSecretUnclampedAndMatchVectors) {
  for (const auto& v : read_vectors("keys.txt")) {
    if (!v.has("X25519Secret")) continue;
    SCOPED_TRACE(v.line);
    SecretKey secret(v.bytes("X25519Secret"));
    test::ScriptedRandom rng;
    // The scripted source returns exactly these bytes, so the pair's secret must equal the vector
    // secret as drawn, with no clamping stored.
    rng.push(secret.view());
    auto pair = generate_x25519_pair(rng);
    EXPECT_EQ(pair.secret, secret);
    EXPECT_EQ(pair.public_key, (v.array<32>("X25519PublicKey")));
  }
}

TEST(X25519Keys, LowOrderPointGivesZerosNotAnError) {
  auto pair = generate_x25519_pair();
  const PublicKey kLowOrder[] = {PublicKey{}, PublicKey{1}};
  // Both listed points give an all-zero shared secret rather than an error.
  for (const auto& point : kLowOrder) EXPECT_EQ(x25519(pair.secret, point), SecretKey());
  // And an ordinary exchange agrees from both sides.
  auto other = generate_x25519_pair();
  // Each side combines its own secret with the other's public key, and the two results must match.
  EXPECT_EQ(x25519(pair.secret, other.public_key), x25519(other.secret, pair.public_key));
  EXPECT_NE(x25519(pair.secret, other.public_key), SecretKey());
}

TEST(IdentityKeys, GenerationUsesTheDrawnSeedAndFreshKeysDiffer) {
  test::ScriptedRandom rng;
  SecretKey seed(as_bytes("0123456789abcdef0123456789abcdef"));
  rng.push(seed.view());
  // The 32 drawn bytes become the signing key unchanged.
  EXPECT_EQ(generate_identity(rng).signing_key(), seed);
  // Unscripted generation draws from the system source, so two fresh identities or pairs must
  // differ.
  EXPECT_NE(generate_identity().verifying_key(), generate_identity().verifying_key());
  EXPECT_NE(generate_x25519_pair().public_key, generate_x25519_pair().public_key);
}

class KeyFileTest : public ::testing::Test {
 protected:
  // The fixed 32-character seed gives one known identity; pub_ and seed_ hold its base64 lines for
  // building file texts.
  KeyFileTest() {
    SecretKey s(as_bytes("seed-seed-seed-seed-seed-seed-se"));
    id_ = std::make_unique<IdentityKeyPair>(IdentityKeyPair::from_seed(s));
    pub_ = b64(id_->verifying_key());
    seed_ = b64(id_->signing_key().view());
  }
  std::unique_ptr<IdentityKeyPair> id_;
  std::string pub_, seed_;
  // Each test gets its own directory; file() writes the text there and gives the loader its path.
  test::TempDir dir_;
};

TEST_F(KeyFileTest, AcceptedLayouts) {
  const std::string other_pub = b64(generate_identity().verifying_key());
  const struct { std::string name, text; } kCases[] = {
      {"plain", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_ + "\n"},
      {"no final newline", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_},
      {"crlf", "KAVLO-IDENTITY-v1\r\n" + pub_ + "\r\n" + seed_ + "\r\n"},
      {"spaces and tabs round the seed", "KAVLO-IDENTITY-v1\n" + pub_ + "\n \t" + seed_ + "\t  \n"},
      {"unicode spaces round the seed", "KAVLO-IDENTITY-v1\n" + pub_ + "\n\u00a0\u3000" + seed_ + "\u2028\n"},
      {"extra lines ignored", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_ + "\ngarbage\n"},
      // Line 2 is never compared with the seed.
      {"wrong public key", "KAVLO-IDENTITY-v1\n" + other_pub + "\n" + seed_ + "\n"},
      {"garbage public key line", "KAVLO-IDENTITY-v1\n!!!\n" + seed_ + "\n"},
      // Typed layout: seed on line 4, line 3 ignored.
      {"typed layout", "KAVLO-IDENTITY-v1\ned25519: " + pub_ + " \nignored\n" + seed_ + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = load_identity_key_file(dir_.file("id.key", c.text));
    ASSERT_TRUE(r) << r.error().display();
    // Keys are compared with those of the fixed seed, so the content of the public key line never
    // affects the result.
    EXPECT_EQ(r->signing_key(), id_->signing_key());
    EXPECT_EQ(r->verifying_key(), id_->verifying_key());
  }
}

TEST_F(KeyFileTest, RejectedFilesAreInvalidKeyWithTheirText) {
  // Base64 of 31 and 33 bytes decodes cleanly but has the wrong length for a seed.
  const std::string seed31 = b64(Bytes(31, 7)), seed33 = b64(Bytes(33, 7));
  // The header must be exactly the first line; a trailing space, another version or a leading
  // blank line gives the generic format error. Base64 errors report the byte value and its offset
  // within the trimmed seed. For example, a space inserted at index 20 fails at offset 20 with
  // byte 32. A blank third line passes the line count and fails on length instead.
  const struct { std::string name, text, payload; } kCases[] = {
      {"empty file", "", "Invalid identity key file format"},
      {"header with trailing space", "KAVLO-IDENTITY-v1 \n" + pub_ + "\n" + seed_ + "\n",
       "Invalid identity key file format"},
      {"other version", "KAVLO-IDENTITY-v2\n" + pub_ + "\n" + seed_ + "\n", "Invalid identity key file format"},
      {"header not first", "\nKAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_ + "\n",
       "Invalid identity key file format"},
      {"public key file", "KAVLO-PUBLICKEY-v1\n" + pub_ + "\n", "Invalid identity key file format"},
      {"header only", "KAVLO-IDENTITY-v1\n", "Invalid identity key file: too few lines"},
      {"two lines", "KAVLO-IDENTITY-v1\n" + pub_ + "\n", "Invalid identity key file: too few lines"},
      {"empty rest is no line", "KAVLO-IDENTITY-v1\n" + pub_ + "\n\n", "Invalid signing key length"},
      {"seed without fill", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_.substr(0, 43) + "\n", "Invalid padding"},
      {"url-safe seed", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_.substr(0, 10) + "-" + seed_.substr(11) + "\n",
       "Invalid byte 45, offset 10."},
      {"seed with inner space", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_.substr(0, 20) + " " + seed_.substr(20) + "\n",
       "Invalid byte 32, offset 20."},
      {"6-bit remainder", "KAVLO-IDENTITY-v1\n" + pub_ + "\nQUFBQ\n", "Encoded text cannot have a 6-bit remainder."},
      {"stray bits in last symbol", "KAVLO-IDENTITY-v1\n" + pub_ + "\nQUFBQh==\n", "Invalid last symbol 104, offset 5."},
      {"31-byte seed", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed31 + "\n", "Invalid signing key length"},
      {"33-byte seed", "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed33 + "\n", "Invalid signing key length"},
      // Typed layout: a bad line 2 fails even when line 4 holds a good seed.
      {"typed layout, bad base64", "KAVLO-IDENTITY-v1\ned25519:#bad\nx\n" + seed_ + "\n", "Invalid byte 35, offset 0."},
      // Typed prefix but only three lines: ordinary layout, seed on line 3.
      {"typed prefix, three lines", "KAVLO-IDENTITY-v1\ned25519:" + pub_ + "\n" + seed31 + "\n",
       "Invalid signing key length"},
      {"not utf-8", "KAVLO-IDENTITY-v1\n\xff\xfe\n" + seed_ + "\n", "stream did not contain valid UTF-8"},
      {"utf-8 surrogate", "KAVLO-IDENTITY-v1\n\xed\xa0\x80\n" + seed_ + "\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = load_identity_key_file(dir_.file("id.key", c.text));
    ASSERT_FALSE(r);
    // Every rejection is an InvalidKey error; only the payload is compared, without the display
    // prefix.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidKey);
    EXPECT_EQ(r.error().payload(), c.payload);
  }
}

TEST_F(KeyFileTest, UnreadableFileCarriesTheSystemError) {
  // A missing file reports the system message with errno 2.
  auto missing = load_identity_key_file((dir_.path() / "missing.key").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid key format: No such file or directory (os error 2)");

  // Loading the directory itself fails with errno 21.
  auto dir = load_identity_key_file(dir_.path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().payload(), "Is a directory (os error 21)");

  // A key path pointing at an endless device fails instead of reading forever.
  auto dev = load_identity_key_file("/dev/zero");
  ASSERT_FALSE(dev);
  // The endless device is reported as file too large, errno 27, so the read stops.
  EXPECT_EQ(dev.error().payload(), "File too large (os error 27)");
}

// The text parser gets the loader's answer for text that is not UTF-8, and a
// sequence cut at the very end is not read past (found by fuzz_key_file).
TEST_F(KeyFileTest, TextParserRefusesWhatTheLoaderRefuses) {
  // The first text embeds a NUL and ends in a lone UTF-8 lead byte, so its length is given
  // explicitly. The second ends after the seed with a three-byte sequence cut short. The third
  // holds an encoded surrogate before the seed.
  const std::string kTexts[] = {
      std::string("KAVLO-IDENTITY-v1\n\nLA8\0\xbe\xce\x8a\x9c\xc2", 28),
      "KAVLO-IDENTITY-v1\n" + pub_ + "\n" + seed_ + "\xe3\x80",
      "KAVLO-IDENTITY-v1\n" + pub_ + "\n\xed\xa0\x80" + seed_ + "\n",
  };
  for (const auto& text : kTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::vector<char> exact(text.begin(), text.end());  // nothing readable past the end
    auto parsed = parse_identity_key_file(std::string_view(exact.data(), exact.size()));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::InvalidKey);
    EXPECT_EQ(parsed.error().payload(), "stream did not contain valid UTF-8");
    auto loaded = load_identity_key_file(dir_.file("id.key", text));
    ASSERT_FALSE(loaded);
    // Loader and parser must give equal errors, kind and payload alike.
    EXPECT_EQ(loaded.error(), parsed.error());
  }
}

TEST(PublicKeyFile, CopiesLineTwoVerbatim) {
  const struct { const char* name; const char* in; const char* out; } kCases[] = {
      {"crlf", "KAVLO-IDENTITY-v1\r\nPUB\r\nSEED\r\n", "KAVLO-PUBLICKEY-v1\nPUB\n"},
      {"trailing spaces kept", "KAVLO-IDENTITY-v1\nPUB  \nSEED\n", "KAVLO-PUBLICKEY-v1\nPUB  \n"},
      {"third line not checked", "KAVLO-IDENTITY-v1\nPUB\n\n", "KAVLO-PUBLICKEY-v1\nPUB\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = public_key_file_text(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out);
  }
  // Two lines, a header with a trailing space, or empty text each give the same fixed message.
  for (const char* bad : {"KAVLO-IDENTITY-v1\nPUB\n", "KAVLO-IDENTITY-v1 \nPUB\nSEED\n", ""}) {
    SCOPED_TRACE(bad);
    auto r = public_key_file_text(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid key file format");
  }
}

}  // namespace
}  // namespace kavlo::crypto
