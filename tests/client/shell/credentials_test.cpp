// The full-tunnel mode's start-up load of the identity key and prekey bundle
// (proxy mode's wording is checked through the binary, in proxy_mode_test).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client/shell/credentials.hpp"
#include "core/crypto/keys.hpp"
#include "support/fake_bundle.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::shell {
namespace {

namespace asio = boost::asio;

// Runs load_credentials to completion on a private io_context, with a one-thread pool for its
// blocking file reads, and returns its result. f.get() rethrows anything the coroutine threw, and
// an empty value becomes an Error so callers see a plain failure.
Result<session::Credentials> load(const std::string& key, const std::optional<std::string>& bundle) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  auto f = asio::co_spawn(io, load_credentials(blocking.get_executor(), key, bundle, KeyLoadWording::FullTunnel),
                          asio::use_future);
  // co_spawn keeps the context busy until the coroutine finishes, so run() returns only then and
  // the future is ready on the next line.
  io.run();
  auto got = f.get();
  if (!got) return Error("the load gave no result");
  return std::move(*got);
}

TEST(TunnelCredentials, LoadsBothFilesOrSaysWhichFailed) {
  test::TempDir dir;
  const auto identity = crypto::generate_identity();
  auto key_text = crypto::identity_key_file_text(identity);
  const std::string key = dir.file(
      "identity.key", std::string_view(reinterpret_cast<const char*>(key_text.bytes().data()), key_text.bytes().size()));
  const std::string bundle = dir.file("bundle.json", test::fake_bundle());
  // "{}" is well-formed JSON with no fields, so it reaches the parser and fails there rather than
  // when the file is read.
  const std::string bad_bundle = dir.file("bad.json", "{}");
  // This file is never created, so reading it fails with a missing-file error.
  const std::string none = (dir / "none.json").string();

  auto ok = load(key, bundle);
  ASSERT_TRUE(ok) << ok.error().report();
  // Comparing verifying keys shows the loaded key is the one generated above, not merely some
  // valid key.
  EXPECT_EQ(ok->identity_key->verifying_key(), identity.verifying_key());
  EXPECT_TRUE(ok->prekey_bundle);

  const struct {
    const char* name;
    std::string identity;
    std::optional<std::string> bundle;
    std::string message;
    std::string cause;  // the innermost message begins with this
  } kCases[] = {
      {"no key file", (dir / "missing.key").string(), bundle, "Failed to load identity key: ", ""},
      {"no bundle configured", key, std::nullopt, "Prekey bundle file is required for X3DH authentication", ""},
      {"bundle unreadable", key, none, "Failed to read prekey bundle file: " + none, "No such file"},
      {"bundle malformed", key, bad_bundle, "Failed to parse prekey bundle from " + bad_bundle, "missing field"},
  };
  // Each case matches the outermost message and the innermost entry of chain() by prefix. An empty
  // cause matches any innermost message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.identity, c.bundle);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().report();
    EXPECT_TRUE(r.error().chain().back().starts_with(c.cause)) << r.error().report();
  }
}

}  // namespace
}  // namespace kavlo::shell
