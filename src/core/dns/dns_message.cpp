#include "core/dns/dns_message.hpp"

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"

#include <fmt/format.h>

namespace kavlo::dns {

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

std::string DnsQueryError::message() const {
  switch (kind) {
    case DnsQueryErrorKind::TooShort: return fmt::format("DNS query too short ({} bytes)", size);
    case DnsQueryErrorKind::PointerCompression: return "DNS pointer compression unsupported in client queries";
    case DnsQueryErrorKind::LabelPastEnd: return "DNS label extends beyond packet";
    case DnsQueryErrorKind::InvalidUtf8: return "Invalid UTF-8 in DNS label";
    case DnsQueryErrorKind::TruncatedQname: return "Truncated DNS QNAME";
    case DnsQueryErrorKind::TruncatedQtype: return "Truncated DNS QTYPE/QCLASS";
  }
  return "Malformed DNS query";
}

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kShortestQuery = kHeaderSize + 5;  // the root name, QTYPE, QCLASS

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
    if (b >= 0xC0) {
      pos += 2;
      return true;
    }
    pos += size_t{b} + 1;
  }
}

template <class F>
void for_each_piece(std::string_view host, F f) {
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    f(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

uint8_t ascii_lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// question_end is where the first question of `m` ends: past its name (a
// pointer ends a name), QTYPE and QCLASS, or the end of `m` when cut short;
// `whole` tells which.
size_t question_end(ByteView m, bool& whole) {
  whole = false;
  if (m.size() <= kHeaderSize) return m.size();
  size_t pos = kHeaderSize;
  if (!skip_name(m, pos) || m.size() - std::min(pos, m.size()) < 4) return m.size();
  whole = true;
  return pos + 4;
}

// reply_with_question writes the header and the echoed first question.
Bytes reply_with_question(ByteView query, uint16_t id, uint16_t flags, uint16_t ancount, size_t extra) {
  bool whole = false;
  const size_t end = question_end(query, whole);
  const ByteView question = end > kHeaderSize ? query.subspan(kHeaderSize, end - kHeaderSize) : ByteView();
  Bytes out;
  out.reserve(kHeaderSize + question.size() + extra);
  Writer w(out);
  w.u16be(id);
  w.u16be(flags);
  w.u16be(question.empty() ? 0 : 1);
  w.u16be(ancount);
  w.u16be(0);
  w.u16be(0);
  w.bytes(question);
  return out;
}

}  // namespace

Expected<ParsedDnsQuery, DnsQueryError> parse_dns_query(ByteView m) {
  const size_t n = m.size();
  if (n < kShortestQuery) return DnsQueryError{DnsQueryErrorKind::TooShort, n};
  ParsedDnsQuery q;
  q.id = be16(m, 0);
  size_t p = kHeaderSize;
  while (m[p] != 0) {
    const uint8_t len = m[p];
    if ((len & 0xC0) == 0xC0) return DnsQueryError{DnsQueryErrorKind::PointerCompression};
    const size_t e = p + 1 + len;
    if (e > n) return DnsQueryError{DnsQueryErrorKind::LabelPastEnd};
    const std::string_view label(reinterpret_cast<const char*>(m.data()) + p + 1, len);
    if (!valid_utf8(label)) return DnsQueryError{DnsQueryErrorKind::InvalidUtf8};
    if (e >= n) return DnsQueryError{DnsQueryErrorKind::TruncatedQname};
    if (p > kHeaderSize) q.domain += '.';
    q.domain += label;
    p = e;
  }
  if (p + 5 > n) return DnsQueryError{DnsQueryErrorKind::TruncatedQtype};
  q.query_type = be16(m, p + 1);
  return q;
}

Bytes build_dns_a_answer(ByteView query, uint16_t id, const protocol::DnsResponse& response) {
  // The type of a question cut short is unknown: no records under it.
  bool whole = false;
  const size_t end = question_end(query, whole);
  const uint16_t qtype = whole ? be16(query, end - 4) : 0;
  const bool with_records = qtype == kDnsTypeA || qtype == kDnsTypeAny;
  // ANCOUNT is 16 bits: a longer list is cut there.
  const size_t count = with_records ? std::min<size_t>(response.ipv4_addrs.size(), 0xFFFF) : 0;
  const uint32_t ttl = response.ttl >= 31 ? response.ttl : 30;
  Bytes out = reply_with_question(query, id, 0x8180, static_cast<uint16_t>(count), 16 * count);
  Writer w(out);
  for (size_t i = 0; i < count; ++i) {
    w.u16be(0xC00C);  // the question's name
    w.u16be(kDnsTypeA);
    w.u16be(1);  // IN
    w.u32be(ttl);
    w.u16be(4);
    w.bytes(ByteView(response.ipv4_addrs[i].octets.data(), 4));
  }
  return out;
}

bool dns_answer_matches_query(ByteView reply, ByteView query) {
  if (reply.size() < kHeaderSize || query.size() < kHeaderSize) return false;
  if (be16(reply, 0) != be16(query, 0) || (reply[2] & 0x80) == 0) return false;
  const uint16_t qdcount = be16(reply, 4);
  if (qdcount == 0) return (reply[3] & 0x0F) != 0;
  // Walk both names label by label; a pointer or a cut name is no match.
  size_t r = kHeaderSize, q = kHeaderSize;
  for (;;) {
    if (r >= reply.size() || q >= query.size()) return false;
    const uint8_t len = reply[r];
    if (len != query[q] || len >= 0xC0) return false;
    if (len == 0) break;
    if (reply.size() - r - 1 < len || query.size() - q - 1 < len) return false;
    for (size_t i = 1; i <= len; ++i)
      if (ascii_lower(reply[r + i]) != ascii_lower(query[q + i])) return false;
    r += 1 + size_t{len};
    q += 1 + size_t{len};
  }
  // The zero byte, QTYPE and QCLASS.
  if (reply.size() - r < 5 || query.size() - q < 5) return false;
  return std::equal(reply.begin() + static_cast<std::ptrdiff_t>(r), reply.begin() + static_cast<std::ptrdiff_t>(r + 5),
                    query.begin() + static_cast<std::ptrdiff_t>(q));
}

Bytes build_dns_error_reply(ByteView query, uint16_t id, uint8_t rcode) {
  return reply_with_question(query, id, static_cast<uint16_t>(0x8180 | (rcode & 0x0F)), 0, 0);
}

Bytes build_dns_a_query(uint16_t id, std::string_view host) {
  Bytes out;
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
  if ((flags & 0x000F) != 0) return DnsMessageError{DnsMessageErrorKind::ResponseError, flags & 0x000Fu};
  const uint16_t qdcount = be16(m, 4);
  const uint16_t ancount = be16(m, 6);

  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < qdcount; ++i) {
    if (!skip_name(m, pos)) return DnsMessageError{DnsMessageErrorKind::TruncatedName};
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
    if (type == 1 && rdlength == 4 && n - pos >= 4) {
      answer.addresses.emplace_back(boost::asio::ip::address_v4::bytes_type{m[pos], m[pos + 1], m[pos + 2], m[pos + 3]});
      min_ttl = std::min(min_ttl, ttl);
    }
    pos += rdlength;
  }
  if (answer.addresses.empty()) return DnsMessageError{DnsMessageErrorKind::NoARecords};
  answer.ttl = std::min(min_ttl, kMaxDnsAnswerTtl);
  return answer;
}

bool dns_reply_matches_query(ByteView m, uint16_t id, std::string_view host) {
  if (m.size() < kHeaderSize || be16(m, 0) != id) return false;
  if ((m[3] & 0x0F) != 0) return true;  // an error answer carries no question to compare
  if (be16(m, 4) != 1) return false;
  size_t pos = kHeaderSize;
  bool same = true;
  // The question as build_dns_a_query wrote it: length bytes exact, label
  // bytes without regard to ASCII case.
  for_each_piece(host, [&](std::string_view piece) {
    if (!same) return;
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
  return same && m.size() - pos >= sizeof kTail && std::equal(std::begin(kTail), std::end(kTail), m.begin() + pos);
}

}  // namespace kavlo::dns
