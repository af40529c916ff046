// The A query the resolver writes, the answers it reads, and the check that
// an answer belongs to the query.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dns/dns_message.hpp"

namespace kavlo::dns {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header of an answer: ID 0x1234, QR RD RA and `rcode`, one question, `an` answers.
Bytes header(uint8_t rcode, uint8_t an, uint16_t id = 0x1234, uint8_t qd = 1) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81, static_cast<uint8_t>(0x80 | rcode), 0, qd, 0, an,
          0, 0, 0, 0};
}
const Bytes kQuestion = hex("07 65 78 61 6d 70 6c 65 04 74 65 73 74 00 0001 0001");  // example.test A IN
Bytes a_record(std::string_view addr_hex, std::string_view ttl_hex) {
  return cat({hex("c0 0c 0001 0001"), hex(ttl_hex), hex("0004"), hex(addr_hex)});
}
const Bytes kCname = hex("c0 0c 0005 0001 0000012c 0006 03 77 77 77 c0 0c");

TEST(DnsQuery, WritesEveryPieceAsALabel) {
  EXPECT_EQ(build_dns_a_query(0x1234, "a.bc"), hex("1234 0100 0001 0000 0000 0000 01 61 02 62 63 00 0001 0001"));
  // A trailing dot gives an empty piece: an extra zero byte before the end.
  EXPECT_EQ(build_dns_a_query(1, "a."), hex("0001 0100 0001 0000 0000 0000 01 61 00 00 0001 0001"));
  EXPECT_EQ(build_dns_a_query(2, ""), hex("0002 0100 0001 0000 0000 0000 00 00 0001 0001"));
  const std::string long_label(300, 'x');  // length byte modulo 256, every byte written
  auto q = build_dns_a_query(3, long_label);
  EXPECT_EQ(q.size(), 12u + 1 + 300 + 1 + 4);
  EXPECT_EQ(q[12], 300 % 256);
}

TEST(DnsAnswer, ReadsARecordsPastOtherTypes) {
  const struct {
    const char* name;
    Bytes msg;
    std::vector<std::string> addrs;
    uint32_t ttl;
  } kCases[] = {
      {"CNAME then two A", cat({header(0, 3), kQuestion, kCname, a_record("c0000201", "0000012c"), a_record("c0000202", "0000003c")}),
       {"192.0.2.1", "192.0.2.2"}, 60},
      {"TTLs above the cap", cat({header(0, 2), kQuestion, a_record("c0000201", "00015180"), a_record("c0000202", "00015f90")}),
       {"192.0.2.1", "192.0.2.2"}, 14400},
      {"TTL 0 kept", cat({header(0, 1), kQuestion, a_record("0a000001", "00000000")}), {"10.0.0.1"}, 0},
      {"last record cut in its fixed fields", cat({header(0, 2), kQuestion, a_record("c0000201", "00000064"), hex("c0 0c 0001 00")}),
       {"192.0.2.1"}, 100},
      {"A with wrong RDLENGTH passed over", cat({header(0, 2), kQuestion, hex("c00c 0001 0001 00000001 0003 010203"), a_record("c0000203", "00000005")}),
       {"192.0.2.3"}, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_dns_a_response(c.msg, 0x1234);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (auto& a : r->addresses) got.push_back(a.to_string());
    EXPECT_EQ(got, c.addrs);
    EXPECT_EQ(r->ttl, c.ttl);
  }
}

TEST(DnsAnswer, FailuresCarryTheirTexts) {
  const struct {
    const char* name;
    Bytes msg;
    const char* error;
  } kCases[] = {
      {"short", hex("1234 8180 0001 0000 0000 00"), "DNS response too short (11 bytes)"},
      {"other ID", cat({header(0, 1, 0x0102), kQuestion, a_record("01020304", "00000001")}), "DNS TXID mismatch: expected 4660, got 258"},
      {"a query", hex("1234 0100 0001 0000 0000 0000"), "DNS response QR bit not set"},
      {"NXDOMAIN", cat({header(3, 0), kQuestion}), "DNS response error: RCODE=3"},
      {"no answers", cat({header(0, 0), kQuestion}), "No A records in DNS response"},
      {"only AAAA", cat({header(0, 1), kQuestion, hex("c00c 001c 0001 00000001 0010 20010db8000000000000000000000001")}),
       "No A records in DNS response"},
      {"question name runs off", cat({header(0, 1), hex("07 65 78 61")}), "Truncated DNS name"},
      {"answers missing", cat({header(0, 1), kQuestion}), "Truncated DNS name"},
      {"cut inside a name after an A record", cat({header(0, 2), kQuestion, a_record("c0000201", "00000064"), hex("03 77 77")}),
       "Truncated DNS name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_dns_a_response(c.msg, 0x1234);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(DnsAnswer, BelongsToTheQueryOnlyWithItsIdAndQuestion) {
  const Bytes good = cat({header(0, 1), kQuestion, a_record("c0000201", "00000064")});
  const struct {
    const char* name;
    Bytes msg;
    uint16_t id;
    const char* host;
    bool match;
  } kCases[] = {
      {"same", good, 0x1234, "example.test", true},
      {"case differs", good, 0x1234, "EXAMPLE.Test", true},
      {"other ID", good, 0x1235, "example.test", false},
      {"other name", good, 0x1234, "example.tesu", false},
      {"longer name asked", good, 0x1234, "www.example.test", false},
      {"name asked with trailing dot", good, 0x1234, "example.test.", false},
      {"AAAA question", cat({header(0, 1), hex("07 65 78 61 6d 70 6c 65 04 74 65 73 74 00 001c 0001")}), 0x1234, "example.test", false},
      {"class CH", cat({header(0, 1), hex("07 65 78 61 6d 70 6c 65 04 74 65 73 74 00 0001 0003")}), 0x1234, "example.test", false},
      {"two questions", cat({header(0, 1, 0x1234, 2), kQuestion, kQuestion}), 0x1234, "example.test", false},
      {"no question", cat({header(0, 1, 0x1234, 0), a_record("c0000201", "00000064")}), 0x1234, "example.test", false},
      {"pointer for the name", cat({header(0, 1), hex("c00c 0001 0001")}), 0x1234, "example.test", false},
      {"cut in the question", cat({header(0, 0), hex("07 65 78 61 6d 70 6c 65 04 74 65 73 74 00 00")}), 0x1234, "example.test", false},
      {"error answer without question", header(3, 0, 0x1234, 0), 0x1234, "example.test", true},
      {"short", hex("1234 8180"), 0x1234, "example.test", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_reply_matches_query(c.msg, c.id, c.host), c.match);
  }
  // What the resolver sends always matches an answer that echoes it.
  for (const std::string& host : {std::string("a.bc"), std::string("x"), std::string(), std::string("a..b"),
                                  std::string(300, 'y')}) {
    SCOPED_TRACE(host);
    Bytes q = build_dns_a_query(0x4242, host);
    q[2] = 0x81;
    q[3] = 0x80;
    EXPECT_TRUE(dns_reply_matches_query(q, 0x4242, host));
  }
}

}  // namespace
}  // namespace kavlo::dns
