// The DNS messages of the local proxy: reading an application's query,
// answering it, refusing it, and telling a nameserver's answer from others.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dns/dns_message.hpp"

namespace kavlo::dns {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kQueryHeader = hex("abcd 0100 0001 0000 0000 0000");
const Bytes kName = hex("03 77 77 77 07 45 78 61 6d 70 6c 65 00");  // www.Example
Bytes query(const Bytes& name, std::string_view type_class = "0001 0001") {
  return cat({kQueryHeader, name, hex(type_class)});
}

protocol::DnsResponse response(std::vector<std::string> v4, uint32_t ttl) {
  protocol::DnsResponse r;
  r.success = true;
  for (const auto& a : v4) r.ipv4_addrs.push_back(*protocol::Ipv4Addr::parse(a));
  r.ttl = ttl;
  return r;
}

TEST(DnsProxyQuery, ReadsTheFirstQuestion) {
  const struct {
    const char* what;
    Bytes bytes;
    std::string error;  // empty: parses
    std::string domain;
    uint16_t type = 1;
  } kCases[] = {
      {"a plain name keeps its case", query(kName), "", "www.Example"},
      {"the root name", query(hex("00"), "0010 0001"), "", "", 16},
      {"QDCOUNT and flags are not looked at", cat({hex("abcd 8000 0000 0000 0000 0000"), kName, hex("001c 0001")}), "",
       "www.Example", 28},
      {"a 64-byte label", query(cat({hex("40"), Bytes(64, 'a'), hex("00")})), "", std::string(64, 'a')},
      {"NUL and control bytes are kept", query(hex("03 61 00 0a 00")), "", std::string("a\0\n", 3)},
      {"16 bytes", Bytes(16, 0), "DNS query too short (16 bytes)", ""},
      {"a compression pointer", query(hex("03 77 77 77 c0 0c")), "DNS pointer compression unsupported in client queries", ""},
      {"length 0x40 past the end", query(hex("40 61 00")), "DNS label extends beyond packet", ""},
      {"length 0xbf past the end", query(hex("bf 61 00")), "DNS label extends beyond packet", ""},
      {"a byte 0xff", query(hex("02 61 ff 00")), "Invalid UTF-8 in DNS label", ""},
      {"ends after a label", cat({kQueryHeader, hex("06 61 62 63 64 65 66")}), "Truncated DNS QNAME", ""},
      {"ends at the zero byte", cat({kQueryHeader, hex("01 61 00 00 01 00")}), "Truncated DNS QTYPE/QCLASS", ""},
      {"ends right after the zero byte", cat({kQueryHeader, hex("03 61 62 63 00")}), "Truncated DNS QTYPE/QCLASS", ""},
      {"ends three bytes after it", cat({kQueryHeader, hex("03 61 62 63 00 00 01 00")}), "Truncated DNS QTYPE/QCLASS", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto q = parse_dns_query(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->id, 0xabcd);
    EXPECT_EQ(q->domain, c.domain);
    EXPECT_EQ(q->query_type, c.type);
  }
}

// Every cut of a valid query and of a valid answer is refused cleanly (the
// sanitizer build checks that nothing is read outside the bytes).
TEST(DnsProxyQuery, EveryPrefixIsRefusedCleanly) {
  const Bytes q = query(kName);
  for (size_t n = 0; n < q.size(); ++n) EXPECT_FALSE(parse_dns_query(ByteView(q.data(), n))) << n;
  EXPECT_TRUE(parse_dns_query(q));

  const Bytes answer = cat({hex("abcd 8180 0001 0002 0000 0000"), kName, hex("0001 0001"),
                            hex("c0 0c 0005 0001 0000012c 0002 c0 0c"), hex("c0 0c 0001 0001 0000003c 0004 0a000001")});
  for (size_t n = 0; n < answer.size(); ++n) {
    auto a = parse_dns_a_response(ByteView(answer.data(), n), 0xabcd);
    EXPECT_FALSE(a && n < answer.size() - 4) << n;
    (void)dns_answer_matches_query(ByteView(answer.data(), n), q);
  }
  EXPECT_TRUE(parse_dns_a_response(answer, 0xabcd));
}

TEST(DnsProxyQuery, HostileAnswersEndWithoutLooping) {
  const struct {
    const char* what;
    Bytes bytes;
    std::string error;
  } kCases[] = {
      // The question's name points at itself: a pointer ends a name, nothing is followed.
      {"a self-pointer", cat({hex("abcd 8180 0001 0001 0000 0000 c00c 0001 0001"),
                              hex("c0 0c 0001 0001 0000003c 0004 0a000001")}),
       ""},
      {"ANCOUNT 65535 on a short body", cat({hex("abcd 8180 0001 ffff 0000 0000"), kName, hex("0001 0001"),
                                             hex("c0 0c 0001 0001 0000003c 0004 0a000001")}),
       "Truncated DNS name"},
      {"RDLENGTH past the end", cat({hex("abcd 8180 0001 0001 0000 0000"), kName, hex("0001 0001"),
                                     hex("c0 0c 0001 0001 0000003c ffff 0a000001")}),
       "No A records in DNS response"},
      {"length bytes past the end", cat({hex("abcd 8180 0001 0001 0000 0000 bf 00")}), "Truncated DNS name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto a = parse_dns_a_response(c.bytes, 0xabcd);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().message();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

TEST(DnsProxyAnswer, RecordsUnderTheEchoedQuestion) {
  const Bytes q = query(kName);
  const Bytes question = cat({kName, hex("0001 0001")});
  // Two addresses with TTL 10: both records carry 30.
  EXPECT_EQ(build_dns_a_answer(q, 0xabcd, response({"10.0.0.1", "192.0.2.7"}, 10)),
            cat({hex("abcd 8180 0001 0002 0000 0000"), question, hex("c00c 0001 0001 0000001e 0004 0a000001"),
                 hex("c00c 0001 0001 0000001e 0004 c0000207")}));
  // No cap on the tunnel's TTL; no addresses is a NOERROR answer without records.
  EXPECT_EQ(build_dns_a_answer(q, 0x0001, response({"10.0.0.1"}, 90000)),
            cat({hex("0001 8180 0001 0001 0000 0000"), question, hex("c00c 0001 0001 00015f90 0004 0a000001")}));
  EXPECT_EQ(build_dns_a_answer(q, 0xabcd, response({}, 300)), cat({hex("abcd 8180 0001 0000 0000 0000"), question}));
  // Only A and ANY questions get A records.
  EXPECT_EQ(build_dns_a_answer(query(kName, "001c 0001"), 0xabcd, response({"10.0.0.1"}, 300)),
            cat({hex("abcd 8180 0001 0000 0000 0000"), kName, hex("001c 0001")}));
  EXPECT_EQ(build_dns_a_answer(query(kName, "00ff 0001"), 0xabcd, response({"10.0.0.1"}, 31)),
            cat({hex("abcd 8180 0001 0001 0000 0000"), kName, hex("00ff 0001"), hex("c00c 0001 0001 0000001f 0004 0a000001")}));
  // A question cut short is copied as far as it goes, and gets no records.
  EXPECT_EQ(build_dns_a_answer(cat({kQueryHeader, hex("03 61 62")}), 7, response({"10.0.0.1"}, 300)),
            cat({hex("0007 8180 0001 0000 0000 0000 03 61 62")}));
  // Even when its last bytes happen to read as type A.
  EXPECT_EQ(build_dns_a_answer(cat({kQueryHeader, hex("02 00 01 00 00")}), 7, response({"10.0.0.1"}, 300)),
            cat({hex("0007 8180 0001 0000 0000 0000 02 00 01 00 00")}));
}

TEST(DnsProxyAnswer, ErrorRepliesEchoTheQuestion) {
  const Bytes q = query(kName);
  EXPECT_EQ(build_dns_error_reply(q, 0x0102, 3), cat({hex("0102 8183 0001 0000 0000 0000"), kName, hex("0001 0001")}));
  EXPECT_EQ(build_dns_error_reply(q, 0x0102, 2), cat({hex("0102 8182 0001 0000 0000 0000"), kName, hex("0001 0001")}));
  // Extra questions and trailing bytes are not copied; a bare header gets no question.
  EXPECT_EQ(build_dns_error_reply(cat({q, hex("00 0001 0001")}), 9, 3),
            cat({hex("0009 8183 0001 0000 0000 0000"), kName, hex("0001 0001")}));
  EXPECT_EQ(build_dns_error_reply(kQueryHeader, 9, 2), hex("0009 8182 0000 0000 0000 0000"));
}

TEST(DnsProxyAnswer, OnlyTheNameserversAnswerMatches) {
  const Bytes q = query(kName);
  const Bytes body = cat({kName, hex("0001 0001 c00c 0001 0001 0000003c 0004 0a000001")});
  const struct {
    const char* what;
    Bytes reply;
    bool ok;
  } kCases[] = {
      {"the answer", cat({hex("abcd 8180 0001 0001 0000 0000"), body}), true},
      {"the name in other letter case", cat({hex("abcd 8180 0001 0000 0000 0000 03 57 57 77 07 65 58 41 4d 50 4c 45 00 0001 0001")}), true},
      {"an error without a question", hex("abcd 8182 0000 0000 0000 0000"), true},
      {"another ID", cat({hex("abce 8180 0001 0001 0000 0000"), body}), false},
      {"QR clear", cat({hex("abcd 0180 0001 0001 0000 0000"), body}), false},
      {"another name", cat({hex("abcd 8180 0001 0000 0000 0000 03 77 77 78 07 45 78 61 6d 70 6c 65 00 0001 0001")}), false},
      {"another type", cat({hex("abcd 8180 0001 0000 0000 0000"), kName, hex("001c 0001")}), false},
      {"no question with RCODE 0", hex("abcd 8180 0000 0000 0000 0000"), false},
      {"a pointer for the name", cat({hex("abcd 8180 0001 0000 0000 0000 c00c 0001 0001")}), false},
      {"a header only", hex("abcd 8180"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dns_answer_matches_query(c.reply, q), c.ok);
  }
}

}  // namespace
}  // namespace kavlo::dns
