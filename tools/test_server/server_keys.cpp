/*
 * Keeps the test server's X3DH responder secrets in a five-line text file (a header, then four
 * base64 32-byte secrets) and publishes the public bundle as JSON beside it. load_or_create_keys
 * either parses the existing file and rebuilds the keys from its secrets, writing bundle.json
 * again only if it is absent, or generates new keys and writes both files. Every write replaces
 * the file atomically with an exact mode, and errors carry the path as context.
 */
#include "server_keys.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/text_file.hpp"

namespace kavlo::test_server {

namespace {

constexpr const char* kHeader = "KAVLO-TEST-SERVER-KEYS-v1";

Result<void> write_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  auto replaced = replace_file_atomically(path, text, mode, FileMode::Exactly);
  if (!replaced) return std::move(replaced).error().error.context(fmt::format("Failed to write {}", path.string()));
  return Result<void>{};
}

Result<crypto::SecretKey> decode_secret(std::string_view line) {
  auto b = base64_decode(line);
  // A failed decode or any length other than 32 bytes is rejected.
  if (!b || b->size() != 32) return Error("bad key line");
  crypto::SecretKey k{ByteView(*b)};
  // The decoded copy is wiped once the SecretKey holds the bytes.
  secure_wipe(b->data(), b->size());
  return k;
}

}  // namespace

std::string bundle_json(const crypto::X3DHPublicBundle& b) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("identity_key").string(base64_encode(b.identity_key));
  w.key("identity_x25519_key").string(base64_encode(b.identity_x25519_key));
  w.key("signed_prekey").string(base64_encode(b.signed_prekey));
  w.key("prekey_signature").string(base64_encode(b.prekey_signature));
  w.key("one_time_prekey");
  if (b.one_time_prekey) w.string(base64_encode(*b.one_time_prekey));
  else w.null();
  w.end_object();
  return std::move(w).take();
}

Result<crypto::X3dhResponderKeys> load_or_create_keys(const std::filesystem::path& dir) {
  auto keys_file = dir / "server_keys";
  if (std::filesystem::exists(keys_file)) {
    auto text = read_text_file(keys_file);
    if (!text) return std::move(text).error().context(fmt::format("Failed to read {}", keys_file.string()));
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    // Splitting stops once nothing is left, so the trailing newline written at creation adds no
    // empty line: "H\na\nb\nc\nd\n" gives exactly five lines, while an extra blank line at the end
    // gives six and is rejected.
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (lines.size() != 5 || lines[0] != kHeader) return Error("Malformed test server key file");
    auto seed = decode_secret(lines[1]), ik = decode_secret(lines[2]), spk = decode_secret(lines[3]),
         opk = decode_secret(lines[4]);
    if (!seed || !ik || !spk || !opk) return Error("Malformed test server key file");
    auto keys = crypto::X3dhResponderKeys::from_secrets(*seed, *ik, *spk, *opk);
    // An existing bundle file is kept as it is, without checking that it matches the keys.
    if (!std::filesystem::exists(bundle_path(dir))) {
      if (auto r = write_file(bundle_path(dir), bundle_json(keys.bundle()), 0644); !r) return std::move(r).error();
    }
    return keys;
  }
  // The true argument is what makes a one-time prekey, which the key text below dereferences.
  auto keys = crypto::X3dhResponderKeys::generate(true);
  SecretBytes text(to_bytes(fmt::format("{}\n{}\n{}\n{}\n{}\n", kHeader, base64_encode(keys.identity.signing_key().view()),
                                        base64_encode(keys.identity_x25519.secret.view()),
                                        base64_encode(keys.signed_prekey.secret.view()),
                                        base64_encode(keys.one_time_prekey->secret.view()))));
  // The secrets go first with mode 0600; if the bundle write then fails, the next start takes the
  // load branch, which writes the missing bundle.
  if (auto r = write_file(keys_file, as_chars(text.view()), 0600); !r) return std::move(r).error();
  if (auto r = write_file(bundle_path(dir), bundle_json(keys.bundle()), 0644); !r) return std::move(r).error();
  return keys;
}

}  // namespace kavlo::test_server
