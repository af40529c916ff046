#pragma once
// TCP connect with keepalive and the TLS 1.3 client handshake (BoringSSL).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "client/transport/tls_fingerprint.hpp"
#include "client/transport/tls_stream.hpp"
#include "core/error.hpp"

namespace kavlo::transport {

// connect_tls connects TCP to host:port, enables keepalive and runs the TLS
// handshake, verifying the certificate for sni_name (else host). The stream
// lives on a strand of its own.
asio::awaitable<Result<TlsStream>> connect_tls(std::string host, uint16_t port, std::optional<std::string> sni_name,
                                               TlsFingerprint fingerprint);

// connect_tls_standard is the TLS handshake of the plain (unfingerprinted) path.
asio::awaitable<Result<TlsStream>> connect_tls_standard(tcp::socket socket, std::string host,
                                                        std::optional<std::string> sni_name);

// enable_tcp_keepalive: keepalive on, first probe after 60 s idle, then every 10 s.
Result<void> enable_tcp_keepalive(tcp::socket& socket);

// system_error turns an Asio error into an Error with the system's text.
Error system_error(const boost::system::error_code& ec);

// strip_brackets turns "[::1]" into "::1"; other text is returned unchanged.
std::string strip_brackets(std::string_view host);
// is_ip_literal: the text (brackets allowed around IPv6) is an IPv4 or IPv6 address.
bool is_ip_literal(std::string_view host);

// The trust store locations, with SSL_CERT_FILE and SSL_CERT_DIR taking precedence.
inline constexpr const char* kDefaultCertFile = "/etc/ssl/cert.pem";
inline constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

}  // namespace kavlo::transport
