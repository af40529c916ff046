#pragma once
// A run mode's server endpoint and keys, had once at start-up for every
// connection it makes.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/config.hpp"
#include "client/session/server_endpoint.hpp"
#include "core/error.hpp"

namespace kavlo::shell {

// server_endpoint is the server URL and the connection settings of `config`.
session::ServerEndpoint server_endpoint(const config::ClientConfig& config);

// The run mode whose words a failed load is reported in.
enum class KeyLoadWording { Proxy, FullTunnel };

// What the load gives: always set (a task result must have a default value).
using LoadedCredentials = std::optional<Result<session::Credentials>>;

// load_credentials reads the identity key file and the prekey bundle file on
// `blocking`, so a slow disk holds no event loop; both are checked before
// any traffic.
boost::asio::awaitable<LoadedCredentials> load_credentials(boost::asio::any_io_executor blocking,
                                                          std::string identity_key_file,
                                                          std::optional<std::string> prekey_bundle,
                                                          KeyLoadWording wording);

}  // namespace kavlo::shell
