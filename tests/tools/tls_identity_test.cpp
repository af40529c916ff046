// The test server's certificate names the address it listens on, so a client
// in another network namespace can verify it; it listens nowhere else than
// loopback and benchmark space.

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/text_file.hpp"
#include "support/temp_dir.hpp"
#include "test_server.hpp"
#include "tls_identity.hpp"

namespace kavlo::test_server {
namespace {

bool names(const std::filesystem::path& cert, const char* ip) {
  FILE* f = std::fopen(cert.c_str(), "r");
  if (!f) return false;
  bssl::UniquePtr<X509> x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x && X509_check_ip_asc(x.get(), ip, 0) == 1;
}

TEST(TlsIdentity, TheCertificateNamesTheListenAddressAndIsMadeAnewForAnother) {
  test::TempDir dir;
  ASSERT_TRUE(ensure_tls_identity(dir.path(), "127.0.0.1"));
  const auto first = read_text_file(cert_path(dir.path())).value();
  EXPECT_TRUE(names(cert_path(dir.path()), "127.0.0.1"));
  EXPECT_TRUE(names(cert_path(dir.path()), "::1"));
  EXPECT_FALSE(names(cert_path(dir.path()), "198.19.0.1"));

  // The same address keeps the certificate across restarts; another one gets a certificate naming it too.
  ASSERT_TRUE(ensure_tls_identity(dir.path(), "::1"));
  EXPECT_EQ(read_text_file(cert_path(dir.path())).value(), first);
  ASSERT_TRUE(ensure_tls_identity(dir.path(), "198.19.0.1"));
  EXPECT_NE(read_text_file(cert_path(dir.path())).value(), first);
  EXPECT_TRUE(names(cert_path(dir.path()), "198.19.0.1"));
  EXPECT_TRUE(names(cert_path(dir.path()), "127.0.0.1"));
  EXPECT_FALSE(names(cert_path(dir.path()), "198.19.0.2"));
  auto ctx = make_server_ctx(dir.path(), false);  // the key matches the new certificate
  ASSERT_TRUE(ctx) << ctx.error().report();
  SSL_CTX_free(*ctx);
}

TEST(TlsIdentity, ListensOnLoopbackOrInBenchmarkSpaceOnly) {
  for (const char* host : {"10.0.0.1", "198.20.0.1", "0.0.0.0", "localhost"}) {
    test::TempDir dir;
    Options o;
    o.state_dir = dir.path();
    o.listen_host = host;
    auto s = TestServer::start(std::move(o));
    ASSERT_FALSE(s) << host;
    EXPECT_EQ(s.error().message(), std::string("listen address must be a loopback address: ") + host);
  }
}

}  // namespace
}  // namespace kavlo::test_server
