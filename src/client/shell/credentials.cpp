#include "client/shell/credentials.hpp"

#include <exception>

#include <fmt/format.h>

#include "client/config/server_url.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace kavlo::shell {

namespace {

// The full tunnel's own log target: these lines belong to its connection.
constexpr const char* kTunnelTarget = "kavlo::tunnel";

// KeyFiles are the two paths, shared with the blocking task rather than
// copied into each coroutine frame.
struct KeyFiles {
  std::string identity_key_file;
  std::optional<std::string> prekey_bundle;
  KeyLoadWording wording;
};

// g++ 12 warns, falsely, that the error texts' string copies run out of
// bounds once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Result<session::Credentials> load_files(const KeyFiles& files) {
  const bool tunnel = files.wording == KeyLoadWording::FullTunnel;
  auto identity = crypto::load_identity_key_file(files.identity_key_file);
  if (!identity) {
    if (tunnel) return make_error("Failed to load identity key: {}", identity.error().display());
    return Error(identity.error().display()).context("Failed to load identity key");
  }
  if (tunnel) LOG_DEBUG(kTunnelTarget, "Loaded client identity key");
  if (!files.prekey_bundle) return Error("Prekey bundle file is required for X3DH authentication");
  const std::string& path = *files.prekey_bundle;
  auto text = read_text_file(path);
  if (!text) {
    if (tunnel) return std::move(text).error().context(fmt::format("Failed to read prekey bundle file: {}", path));
    return make_error("Failed to read prekey bundle: {}", text.error().message());
  }
  auto bundle = crypto::X3DHPublicBundle::from_json(*text);
  if (!bundle)
    return std::move(bundle).error().context(tunnel ? fmt::format("Failed to parse prekey bundle from {}", path)
                                                    : std::string("Failed to parse prekey bundle"));
  if (tunnel) LOG_DEBUG(kTunnelTarget, "Loaded server prekey bundle");
  return session::Credentials{std::make_shared<const crypto::IdentityKeyPair>(std::move(*identity)),
                              std::make_shared<const crypto::X3DHPublicBundle>(std::move(*bundle))};
}
#pragma GCC diagnostic pop

}  // namespace

session::ServerEndpoint server_endpoint(const config::ClientConfig& config) {
  config::ServerUrl url = config::parse_server_url(config.server_address);
  session::ServerEndpoint e;
  e.host = std::move(url.host);
  e.port = url.port;
  e.path = std::move(url.path);
  e.sni_hostname = config.sni_hostname;
  e.tls_fingerprint = config.tls_fingerprint;
  e.server_identity = config.server_identity;
  return e;
}

boost::asio::awaitable<LoadedCredentials> load_credentials(boost::asio::any_io_executor blocking,
                                                          std::string identity_key_file,
                                                          std::optional<std::string> prekey_bundle,
                                                          KeyLoadWording wording) {
  // A plain function, and the task's value is always set: the only coroutine
  // is the blocking task's own.
  auto files = std::make_shared<const KeyFiles>(KeyFiles{std::move(identity_key_file), std::move(prekey_bundle), wording});
  return async::spawn_blocking(std::move(blocking), [files]() -> LoadedCredentials {
    try {
      return load_files(*files);
    } catch (const std::exception& e) {
      return Result<session::Credentials>(Error(e.what()).context("Identity key load task failed"));
    }
  });
}

}  // namespace kavlo::shell
