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
#include "core/protocol/payload_messages.hpp"

namespace kavlo::dns {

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

// ParsedDnsQuery: what the DNS proxy reads of an application's query.
struct ParsedDnsQuery {
  uint16_t id = 0;
  std::string domain;  // the first question's labels joined with "."; empty for the root
  uint16_t query_type = 0;
};

enum class DnsQueryErrorKind : uint8_t {
  TooShort,            // "DNS query too short ({} bytes)": size
  PointerCompression,  // "DNS pointer compression unsupported in client queries"
  LabelPastEnd,        // "DNS label extends beyond packet"
  InvalidUtf8,         // "Invalid UTF-8 in DNS label"
  TruncatedQname,      // "Truncated DNS QNAME"
  TruncatedQtype,      // "Truncated DNS QTYPE/QCLASS"
};

struct DnsQueryError {
  DnsQueryErrorKind kind;
  size_t size = 0;
  std::string message() const;
};

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAny = 255;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNxDomain = 3;

// parse_dns_query reads the ID and the first question of a query; flags and
// counts are not looked at. A name that uses compression is refused.
Expected<ParsedDnsQuery, DnsQueryError> parse_dns_query(ByteView datagram);

// build_dns_a_answer answers `query` with ID `id`: its first question copied,
// then one A record per address of `response.ipv4_addrs` with the response's
// TTL raised to 30. Only an A or ANY question gets the records; any other
// type gets a NOERROR answer without records.
Bytes build_dns_a_answer(ByteView query, uint16_t id, const protocol::DnsResponse& response);

// build_dns_error_reply answers `query` with ID `id` and RCODE 2 or 3,
// echoing its first question (resolvers drop a reply without one).
Bytes build_dns_error_reply(ByteView query, uint16_t id, uint8_t rcode);

// dns_answer_matches_query tells whether `reply` may be a nameserver's answer
// to `query`: the same ID, QR set, and the same first question (name compared
// ignoring ASCII case, type and class equal); an error answer may carry no
// question.
bool dns_answer_matches_query(ByteView reply, ByteView query);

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

}  // namespace kavlo::dns
