/*
 * Writes A-record queries and reads their answers as raw DNS wire bytes. build_dns_a_query lays
 * out a 12-byte header and one question. dns_reply_matches_query checks that a datagram carries
 * the same ID and question. parse_dns_a_response then takes the IPv4 addresses and the smallest
 * TTL from the answer section. DnsMessageError::message turns each error kind into a fixed text.
 */
#include "client/routing/dns_message.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kavlo {

std::string DnsMessageError::message() const {
  switch (kind) {
    case DnsMessageErrorKind::ResponseTooShort: return fmt::format("DNS response too short ({} bytes)", first);
    case DnsMessageErrorKind::TxidMismatch: return fmt::format("DNS TXID mismatch: expected {}, got {}", first, second);
    case DnsMessageErrorKind::QrNotSet: return "DNS response QR bit not set";
    case DnsMessageErrorKind::ResponseError: return fmt::format("DNS response error: RCODE={}", first);
    case DnsMessageErrorKind::TruncatedName: return "Truncated DNS name";
    case DnsMessageErrorKind::NoARecords: return "No A records in DNS response";
  }
  return "Malformed DNS response";
}

namespace {

constexpr size_t kHeaderSize = 12;

// Network byte order: the bytes 0x12 0x34 give 0x1234. Each caller checks the message length
// before reading.
uint16_t be16(ByteView m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }
uint32_t be32(ByteView m, size_t at) {
  return static_cast<uint32_t>(m[at]) << 24 | static_cast<uint32_t>(m[at + 1]) << 16 |
         static_cast<uint32_t>(m[at + 2]) << 8 | m[at + 3];
}

// skip_name moves `pos` past one name: a zero byte ends it, a byte of 0xC0
// or above is a two-byte pointer, any other byte is a label length.
bool skip_name(ByteView m, size_t& pos) {
  for (;;) {
    if (pos >= m.size()) return false;
    const uint8_t b = m[pos];
    if (b == 0) {
      pos += 1;
      return true;
    }
    // A byte with the top two bits set is a compression pointer, which always ends the name. The
    // pointed-to labels are never followed, so the walk cannot loop through pointers.
    if (b >= 0xC0) {
      pos += 2;
      return true;
    }
    // The step is the length byte plus the label: for 3 followed by "www", pos moves by 4.
    pos += size_t{b} + 1;
  }
}

template <class F>
void for_each_piece(std::string_view host, F f) {
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    // "a..b" yields "a", "", "b", and an empty host yields one empty piece.
    f(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

uint8_t ascii_lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

Bytes build_dns_a_query(uint16_t id, std::string_view host) {
  Bytes out;
  // The name takes host.size() + 2 bytes (one length byte in front, one in place of each dot, and
  // the root zero), and type and class add 4. For "a.bc" that is 6 + 4 = 10.
  out.reserve(kHeaderSize + host.size() + 6);
  Writer w(out);
  w.u16be(id);
  w.u16be(0x0100);  // query, recursion desired
  w.u16be(1);
  w.u16be(0);
  w.u16be(0);
  w.u16be(0);
  for_each_piece(host, [&](std::string_view piece) {
    w.u8(static_cast<uint8_t>(piece.size()));
    w.bytes(as_bytes(piece));
  });
  w.u8(0);
  w.u16be(1);  // A
  w.u16be(1);  // IN
  return out;
}

Expected<DnsAAnswer, DnsMessageError> parse_dns_a_response(ByteView m, uint16_t expected_id) {
  const size_t n = m.size();
  if (n < kHeaderSize) return DnsMessageError{DnsMessageErrorKind::ResponseTooShort, static_cast<uint32_t>(n)};
  const uint16_t id = be16(m, 0);
  if (id != expected_id) return DnsMessageError{DnsMessageErrorKind::TxidMismatch, expected_id, id};
  const uint16_t flags = be16(m, 2);
  if ((flags & 0x8000) == 0) return DnsMessageError{DnsMessageErrorKind::QrNotSet};
  // The low four bits of the flags are the RCODE, and any nonzero code is returned as an error.
  if ((flags & 0x000F) != 0) return DnsMessageError{DnsMessageErrorKind::ResponseError, flags & 0x000Fu};
  const uint16_t qdcount = be16(m, 4);
  const uint16_t ancount = be16(m, 6);

  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < qdcount; ++i) {
    if (!skip_name(m, pos)) return DnsMessageError{DnsMessageErrorKind::TruncatedName};
    // This may step past the end of the message; the bounds check at the top of the answer loop
    // catches that.
    pos += 4;  // QTYPE and QCLASS, unchecked
  }
  if (ancount == 0) return DnsMessageError{DnsMessageErrorKind::NoARecords};

  DnsAAnswer answer;
  uint32_t min_ttl = std::numeric_limits<uint32_t>::max();
  for (uint16_t i = 0; i < ancount; ++i) {
    if (pos >= n || !skip_name(m, pos)) return DnsMessageError{DnsMessageErrorKind::TruncatedName};
    if (pos > n || n - pos < 10) break;  // fixed fields cut off: keep what was read
    const uint16_t type = be16(m, pos);
    const uint32_t ttl = be32(m, pos + 4);
    const uint16_t rdlength = be16(m, pos + 8);
    pos += 10;
    // Only type 1 with four data bytes, all present, is taken. Other records just move pos by
    // rdlength and do not affect the TTL.
    if (type == 1 && rdlength == 4 && n - pos >= 4) {
      answer.addresses.emplace_back(boost::asio::ip::address_v4::bytes_type{m[pos], m[pos + 1], m[pos + 2], m[pos + 3]});
      min_ttl = std::min(min_ttl, ttl);
    }
    pos += rdlength;
  }
  if (answer.addresses.empty()) return DnsMessageError{DnsMessageErrorKind::NoARecords};
  // For example, A TTLs of 300 and 60 give 60, and a lone TTL of 86400 gives 14400.
  answer.ttl = std::min(min_ttl, kMaxDnsAnswerTtl);
  return answer;
}

bool dns_reply_matches_query(ByteView m, uint16_t id, std::string_view host) {
  if (m.size() < kHeaderSize || be16(m, 0) != id) return false;
  // The low four bits of byte 3 are the RCODE, the same field that parse_dns_a_response rejects
  // with its code.
  if ((m[3] & 0x0F) != 0) return true;  // an error answer carries no question to compare
  if (be16(m, 4) != 1) return false;
  size_t pos = kHeaderSize;
  bool same = true;
  // The question as build_dns_a_query wrote it: length bytes exact, label
  // bytes without regard to ASCII case.
  for_each_piece(host, [&](std::string_view piece) {
    if (!same) return;
    // The length byte must equal the piece size, and piece.size() bytes must follow it. Checking
    // pos < size first keeps size - pos - 1 from wrapping.
    if (pos >= m.size() || m[pos] != static_cast<uint8_t>(piece.size()) || m.size() - pos - 1 < piece.size()) {
      same = false;
      return;
    }
    ++pos;
    for (char c : piece) {
      if (ascii_lower(m[pos++]) != ascii_lower(static_cast<uint8_t>(c))) {
        same = false;
        return;
      }
    }
  });
  static constexpr uint8_t kTail[] = {0, 0, 1, 0, 1};  // root label, A, IN
  // The five bytes after the last label must be the root zero, then type 1 and class 1, all inside
  // the message.
  return same && m.size() - pos >= sizeof kTail && std::equal(std::begin(kTail), std::end(kTail), m.begin() + pos);
}

}  // namespace kavlo
