#pragma once
// The test server's TLS key and self-signed certificate, kept in its state directory.

#include <filesystem>
#include <string>

#include "core/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace kavlo::test_server {

// ensure_tls_identity loads key.pem and cert.pem from `dir`, creating them
// (P-256 key; certificate for "localhost", 127.0.0.1, ::1 and the IP address
// `host`) when absent or when the certificate does not name `host`.
Result<void> ensure_tls_identity(const std::filesystem::path& dir, const std::string& host);

// make_server_ctx builds a TLS server context from the files in `dir`;
// `tls12_only` caps it at TLS 1.2 (to show the client refuses it).
Result<SSL_CTX*> make_server_ctx(const std::filesystem::path& dir, bool tls12_only);

inline std::filesystem::path cert_path(const std::filesystem::path& dir) { return dir / "cert.pem"; }
inline std::filesystem::path key_path(const std::filesystem::path& dir) { return dir / "key.pem"; }

}  // namespace kavlo::test_server
