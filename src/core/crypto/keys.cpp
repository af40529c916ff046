/*
 * Derives X25519 and Ed25519 public keys from 32-byte secrets, clamping a private copy before each
 * scalar use so stored secrets stay as drawn. It also reads, parses and writes the identity key
 * file. Loading runs read_key_file (a bounded read and a UTF-8 check), then
 * parse_identity_key_file, which splits the lines, trims Unicode white space, base64-decodes the
 * seed and hands it to IdentityKeyPair::from_seed. That one seed yields both the Ed25519 verifying
 * key and the X25519 identity key. identity_key_file_text writes the three-line layout the parser
 * reads.
 */
#include "core/crypto/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/curve25519.h>

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace kavlo::crypto {
namespace {

// An identity key file is about 108 bytes; the cap keeps a wrong path (a
// device, a huge file) from being read without end.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// Matches exactly the Unicode White_Space code points: tab through carriage return, space, NEL,
// no-break space and the listed wider spaces.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// decode_at reads the code point of valid UTF-8 starting at `i`; `len` gets its size.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // Reads byte i+k as unsigned with no bounds check; the lead byte's length is trusted, which is
  // why callers must pass validated UTF-8.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  uint32_t c = b(0);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (b(1) & 0x3F); }
  if (c < 0xF0) { len = 3; return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
  len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// trim_unicode strips Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

CoreError invalid_key(const Base64Error& e) { return CoreError::invalid_key(e.message()); }

}  // namespace

void clamp_scalar(SecretKey& scalar) {
  // Byte 0 loses its low three bits, and byte 31 keeps bits 0-5 with bit 6 set: a byte 0 of 0xFF
  // becomes 0xF8, and a byte 31 of 0xFF becomes 0x7F.
  scalar.data()[0] &= 0xF8;
  scalar.data()[31] &= 0x3F;
  scalar.data()[31] |= 0x40;
}

SecretKey x25519(const SecretKey& scalar, const PublicKey& point) {
  // Clamps a copy, so the caller's key, which X25519KeyPair stores unclamped, is left unchanged.
  SecretKey clamped = scalar;
  clamp_scalar(clamped);
  SecretKey out;
  if (X25519(out.data(), clamped.data(), point.data()) != 1) {
    // Low-order input: use the all-zero result rather than failing.
    secure_wipe(out.data(), out.size());
  }
  return out;
}

PublicKey x25519_public(const SecretKey& scalar) {
  SecretKey clamped = scalar;
  clamp_scalar(clamped);
  PublicKey pub;
  X25519_public_from_private(pub.data(), clamped.data());
  return pub;
}

X25519KeyPair X25519KeyPair::from_secret(const SecretKey& secret) {
  X25519KeyPair pair;
  pair.secret = secret;
  pair.public_key = x25519_public(secret);
  return pair;
}

X25519KeyPair generate_x25519_pair(RandomSource& rng) {
  X25519KeyPair pair;
  rng.fill(pair.secret.array());
  pair.public_key = x25519_public(pair.secret);
  return pair;
}

IdentityKeyPair IdentityKeyPair::from_seed(const SecretKey& seed) {
  IdentityKeyPair id;
  id.seed_ = seed;
  Secret<64> expanded;
  // Only the verifying key is kept from this call; the 64-byte expanded key stays local, and the
  // X25519 key below comes from the raw seed.
  ED25519_keypair_from_seed(id.verifying_key_.data(), expanded.data(), seed.data());
  id.x25519_public_ = x25519_public(seed);
  return id;
}

IdentityKeyPair generate_identity(RandomSource& rng) {
  SecretKey seed;
  rng.fill(seed.array());
  return IdentityKeyPair::from_seed(seed);
}

PublicKey identity_public_x25519(const IdentityKeyPair& identity) { return identity.x25519_public_; }

Expected<SecretBytes, std::error_code> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::system_category());
  // One buffer of the cap plus one byte, never grown: no secret copy is left
  // behind in freed memory.
  SecretBytes buf(Bytes(kMaxKeyFileSize + 1));
  // Fills the buffer until EOF or until all cap + 1 bytes are in, retrying on EINTR. A 70000-byte
  // file stops after 65537 bytes and fails the size test without being read to the end. A file of
  // exactly 65536 bytes reaches EOF and passes.
  size_t got = 0;
  while (got < buf.bytes().size()) {
    ssize_t r = ::read(fd, buf.bytes().data() + got, buf.bytes().size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return ec;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got > kMaxKeyFileSize) return std::make_error_code(std::errc::file_too_large);
  buf.bytes().resize(got);
  if (!valid_utf8(as_chars(buf.view()))) return std::make_error_code(std::errc::illegal_byte_sequence);
  return buf;
}

std::vector<std::string_view> split_key_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A \r is dropped only when a \n follows, so a last line without \n keeps its \r. "A\r\nB\n"
    // splits to "A" and "B", while "A\n\nB" keeps the empty middle line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

CoreResult<IdentityKeyPair> load_identity_key_file(const std::string& path) {
  auto text = read_key_file(path);
  if (!text) return CoreError::from_io(text.error());
  return parse_identity_key_file(as_chars(text->view()));
}

CoreResult<IdentityKeyPair> parse_identity_key_file(std::string_view text) {
  // The line trimming decodes UTF-8 and must not run past a cut sequence.
  if (!valid_utf8(text)) return CoreError::from_io(std::make_error_code(std::errc::illegal_byte_sequence));
  auto lines = split_key_file_lines(text);
  // The header must match exactly, with no trimming, so any trailing space on that line fails
  // here.
  if (lines.empty() || lines[0] != kIdentityFileHeader) {
    return CoreError::invalid_key("Invalid identity key file format");
  }
  if (lines.size() < 3) return CoreError::invalid_key("Invalid identity key file: too few lines");

  // Older layout: "ed25519:<base64>" on line 2 and the seed on line 4. Line 2
  // must still be valid base64 there; its value is not used.
  std::string_view seed_line = lines[2];
  constexpr std::string_view kTypedPrefix = "ed25519:";
  if (lines.size() >= 4 && lines[1].starts_with(kTypedPrefix)) {
    auto pub = base64_decode(trim_unicode(lines[1].substr(kTypedPrefix.size())));
    if (!pub) return invalid_key(pub.error());
    seed_line = lines[3];
  }

  auto decoded = base64_decode(trim_unicode(seed_line));
  if (!decoded) return invalid_key(decoded.error());
  SecretBytes seed_bytes(std::move(*decoded));
  // The decoded seed must be exactly 32 bytes, the size of SecretKey.
  if (seed_bytes.bytes().size() != SecretKey::size()) {
    return CoreError::invalid_key("Invalid signing key length");
  }
  return IdentityKeyPair::from_seed(SecretKey(seed_bytes.view()));
}

SecretBytes identity_key_file_text(const IdentityKeyPair& identity) {
  constexpr size_t kB64 = base64_encoded_size(32);
  // Sized exactly: the header, three newlines and two base64 fields of kB64 characters each. With
  // the 17-character header and 44-character fields, this is the 108-byte layout.
  Bytes out(kIdentityFileHeader.size() + 1 + kB64 + 1 + kB64 + 1);
  auto* p = reinterpret_cast<char*>(out.data());
  p = std::copy(kIdentityFileHeader.begin(), kIdentityFileHeader.end(), p);
  *p++ = '\n';
  // p is advanced by kB64 by hand, so the encoder must write exactly kB64 characters.
  base64_encode_into(identity.verifying_key(), p);
  p += kB64;
  *p++ = '\n';
  base64_encode_into(identity.signing_key().view(), p);
  p += kB64;
  *p = '\n';
  return SecretBytes(std::move(out));
}

Result<std::string> public_key_file_text(std::string_view identity_file_text) {
  auto lines = split_key_file_lines(identity_file_text);
  if (lines.size() < 3 || lines[0] != kIdentityFileHeader) return Error("Invalid key file format");
  std::string out;
  out.reserve(kPublicKeyFileHeader.size() + lines[1].size() + 2);
  out.append(kPublicKeyFileHeader).append("\n").append(lines[1]).append("\n");
  return out;
}

}  // namespace kavlo::crypto
