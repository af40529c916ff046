/*
 * Keeps a self-signed P-256 certificate and its key in the state directory and builds the server's
 * TLS context from them. ensure_tls_identity reuses an existing pair only when the certificate
 * names the listen IP; otherwise it makes a new key and certificate valid for localhost, both
 * loopback addresses and that host, writing the key before the certificate. make_server_ctx must
 * run after it, since it loads those files and allows TLS 1.2 up to 1.3, or 1.2 only.
 */
#include "tls_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/obj.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kavlo::test_server {

namespace {

std::string lib_error(std::string_view what) {
  char buf[256] = "unknown";
  // Only the oldest queued library error is reported; the rest of the queue is cleared so later
  // calls start clean.
  if (uint32_t e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

Result<void> write_pem(const std::filesystem::path& path, int mode, const std::function<int(FILE*)>& write) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return Error::from_errno(errno).context(fmt::format("Failed to create {}", path.string()));
  FILE* f = ::fdopen(fd, "w");
  // The callbacks follow the PEM functions in returning 1 on success; fclose always runs, and its
  // failure fails the write too.
  bool ok = write(f) == 1;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return Error(lib_error("PEM write")).context(fmt::format("Failed to write {}", path.string()));
  return Result<void>{};
}

bool add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // Subject and issuer are the same certificate: it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok;
}

// names_ip: the certificate at `path` is valid for the IP address `host`.
bool names_ip(const std::filesystem::path& path, const std::string& host) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  bssl::UniquePtr<X509> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ERR_clear_error();
  // X509_check_ip_asc returns 1 only on a match against the certificate's IP names.
  return cert && X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1;
}

}  // namespace

Result<void> ensure_tls_identity(const std::filesystem::path& dir, const std::string& host) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec.message()).context(fmt::format("Failed to create {}", dir.string()));
  // Both files must exist. A certificate for another address is removed, and the whole pair is
  // remade, overwriting the key.
  if (std::filesystem::exists(cert_path(dir)) && std::filesystem::exists(key_path(dir))) {
    if (names_ip(cert_path(dir), host)) return Result<void>{};
    // Made for another address: without its own, a client elsewhere could not verify us.
    std::filesystem::remove(cert_path(dir), ec);
  }

  bssl::UniquePtr<EC_KEY> ec_key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec_key || !EC_KEY_generate_key(ec_key.get())) return Error(lib_error("key generation"));
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  EVP_PKEY_set1_EC_KEY(pkey.get(), ec_key.get());

  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive as a DER INTEGER.
  serial[0] &= 0x7f;
  bssl::UniquePtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Backdated an hour against clock skew and valid for about ten years.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey.get());
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (host != "127.0.0.1" && host != "::1") names += ",IP:" + host;
  if (!add_ext(cert.get(), NID_subject_alt_name, names.c_str()) ||
      !add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !add_ext(cert.get(), NID_ext_key_usage, "serverAuth"))
    return Error(lib_error("certificate extensions"));
  if (!X509_sign(cert.get(), pkey.get(), EVP_sha256())) return Error(lib_error("certificate signing"));

  // Key first with owner-only access; the certificate last, as the marker of a complete pair.
  auto k = write_pem(key_path(dir), 0600,
                     [&](FILE* f) { return PEM_write_PrivateKey(f, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!k) return k;
  return write_pem(cert_path(dir), 0644, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
}

Result<SSL_CTX*> make_server_ctx(const std::filesystem::path& dir, bool tls12_only) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return Error(lib_error("SSL_CTX_new"));
  uint16_t max = tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), max);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path(dir).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_path(dir).c_str(), SSL_FILETYPE_PEM) != 1)
    return Error(lib_error("loading the certificate"));
  // Ownership passes to the caller; start keeps it in a UniquePtr.
  return ctx.release();
}

}  // namespace kavlo::test_server
