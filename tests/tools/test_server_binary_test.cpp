// The kavlo-test-server program: start, serve a real client handshake, stop on SIGTERM.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client/session/handshake.hpp"
#include "core/text_file.hpp"
#include "support/child_process.hpp"

namespace kavlo {
namespace {

namespace asio = boost::asio;

TEST(TestServerProgram, ServesAHandshakeAndStopsOnSigterm) {
  const char* bin_dir = std::getenv("KAVLO_BINARY_DIR");
  // The program's path comes from this variable; without it the test cannot find the binary.
  ASSERT_NE(bin_dir, nullptr);
  std::string bin = std::string(bin_dir) + "/tools/test_server/kavlo-test-server";
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavlo-bin-XXXXXX").string();
  std::filesystem::path state = ::mkdtemp(tmpl.data());

  test::Child server({bin, "--state-dir", state.string()}, {.out = test::Stream::pipe()});
  // The stream is opened on a duplicate, so fclose later closes only the duplicate and leaves the
  // Child's own descriptor alone.
  FILE* f = ::fdopen(::dup(server.out_fd()), "r");
  char line[512];
  unsigned port = 0;
  // The server prints its three lines in this order: port, then certificate, then bundle.
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line), "certificate " + (state / "cert.pem").string() + "\n");
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line), "bundle " + (state / "bundle.json").string() + "\n");

  ::setenv("SSL_CERT_FILE", (state / "cert.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", state.c_str(), 1);
  // The bundle is read from the file the server announced; value() throws if the file cannot be
  // read.
  auto bundle = crypto::X3DHPublicBundle::from_json(read_text_file(state / "bundle.json").value());
  ASSERT_TRUE(bundle);
  asio::io_context ioc;
  auto fut = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<bool> {
        auto ws = co_await session::connect_tls_websocket_bounded("localhost", static_cast<uint16_t>(port), "/api/v1/ws",
                                                                 std::nullopt, transport::TlsFingerprint::Chrome);
        if (!ws) co_return false;
        auto [tx, rx] = transport::spawn_websocket_tasks(std::move(*ws));
        auto st = co_await session::client_handshake(session::TunnelKind::FullTunnel, tx, rx, crypto::generate_identity(),
                                                    *bundle, std::nullopt, "localhost", static_cast<uint16_t>(port));
        co_return st.has_value();
      },
      asio::use_future);
  // Nothing else runs the io_context, so it is driven here in 50 ms turns, at most 200 turns
  // (about 10 s), until the coroutine finishes.
  for (int i = 0; i < 200 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
    ioc.run_for(std::chrono::milliseconds(50));
  // A ready future means the get() below returns at once.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(fut.get());

  server.signal(SIGTERM);
  // A clean stop on SIGTERM gives exit status 0.
  EXPECT_EQ(server.wait(), 0);
  std::fclose(f);
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace kavlo
