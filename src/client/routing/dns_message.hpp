#pragma once
// The DNS messages (RFC 1035) the client writes and reads over UDP. Pure
// functions over bytes: they log nothing and never read outside their input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "core/bytes.hpp"
#include "core/expected.hpp"

namespace kavlo {

// The longest TTL an answer to an A query is trusted for.
inline constexpr uint32_t kMaxDnsAnswerTtl = 14400;

enum class DnsMessageErrorKind : uint8_t {
  ResponseTooShort,  // "DNS response too short ({} bytes)": size
  TxidMismatch,      // "DNS TXID mismatch: expected {}, got {}": expected, got
  QrNotSet,          // "DNS response QR bit not set"
  ResponseError,     // "DNS response error: RCODE={}": rcode
  TruncatedName,     // "Truncated DNS name"
  NoARecords,        // "No A records in DNS response"
};

struct DnsMessageError {
  DnsMessageErrorKind kind;
  uint32_t first = 0;   // size, expected ID or RCODE
  uint32_t second = 0;  // the ID received
  std::string message() const;
};

struct DnsAAnswer {
  std::vector<boost::asio::ip::address_v4> addresses;  // in record order
  uint32_t ttl = 0;  // smallest A-record TTL, at most kMaxDnsAnswerTtl
};

// build_dns_a_query writes an A/IN query with RD set. Every "."-separated
// piece of `host` is one label (its length byte modulo 256), empty ones too.
Bytes build_dns_a_query(uint16_t id, std::string_view host);

// parse_dns_a_response reads the A records of an answer to query `expected_id`;
// other record types are passed over.
Expected<DnsAAnswer, DnsMessageError> parse_dns_a_response(ByteView message, uint16_t expected_id);

// dns_reply_matches_query tells whether `reply` may be the answer to the A
// query for `host` with `id`: a header with that ID and, when RCODE is 0,
// exactly one question equal to the one sent (labels compared ignoring ASCII
// case, type A, class IN). Anything else is not for us and is dropped.
bool dns_reply_matches_query(ByteView reply, uint16_t id, std::string_view host);

}  // namespace kavlo
