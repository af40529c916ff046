/*
 * Tests the payload records' JSON. The VirtualIp and DnsResponse readers are checked against
 * vector records and DnsQuery's writer against recorded JSON. Reader failures must give exact
 * messages with line and column. The strict text parsers for IPv4 and IPv6 addresses are checked
 * on their own. show and show_list turn parsed fields back into text so they can be compared with
 * the record's strings.
 */
#include "core/protocol/payload_messages.hpp"

#include <gtest/gtest.h>

#include "core/protocol/testing_vectors.hpp"

namespace kavlo::protocol {
namespace {

using namespace testing;

template <class A>
std::string show(const std::optional<A>& a) {
  // An absent address is shown as "-", the same marker the records use.
  return a ? a->to_string() : "-";
}
template <class A>
std::string show_list(const std::vector<A>& v) {
  std::string out;
  for (const auto& a : v) {
    // Items are joined by commas, so an empty list gives an empty string.
    if (!out.empty()) out += ",";
    // IpAddr is a variant and goes through the free to_string, while the single-family types use
    // their member to_string.
    if constexpr (std::is_same_v<A, IpAddr>) out += to_string(a);
    else out += a.to_string();
  }
  return out;
}
std::string text(const std::string& hexed) {
  const Bytes b = unhex(hexed);
  return std::string(b.begin(), b.end());
}

TEST(VirtualIp, ReadsIndependentVectors) {
  const auto vectors = load_vectors("json_vectors.txt", "virtual_ip");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    auto ip = VirtualIp::from_json(as_bytes(v["json"]));
    ASSERT_TRUE(ip) << ip.error().message();
    EXPECT_EQ(show(ip->ipv4), v["ipv4"]);
    EXPECT_EQ(show(ip->ipv6), v["ipv6"]);
    EXPECT_EQ(show(ip->gateway_ip), v["gateway_ip"]);
    EXPECT_EQ(show_list(ip->dns_servers), v["dns_servers"]);
    EXPECT_EQ(std::to_string(ip->mtu), v["mtu"]);
  }
}

TEST(VirtualIp, DnsServersKeepTheirFamily) {
  // One dns_servers list may mix families, and each entry keeps the alternative that matches its
  // text.
  auto ip = VirtualIp::from_json(as_bytes(R"({"dns_servers":["1.1.1.1","2001:db8::1"],"mtu":1})"));
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->dns_servers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Ipv4Addr>(ip->dns_servers[0]));
  EXPECT_TRUE(std::holds_alternative<Ipv6Addr>(ip->dns_servers[1]));
}

TEST(DnsResponse, ReadsIndependentVectors) {
  const auto vectors = load_vectors("json_vectors.txt", "dns_response");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    auto r = DnsResponse::from_json(as_bytes(v["json"]));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::to_string(r->query_id), v["query_id"]);
    EXPECT_EQ(r->success ? "true" : "false", v["success"]);
    EXPECT_EQ(show_list(r->ipv4_addrs), v["ipv4_addrs"]);
    EXPECT_EQ(show_list(r->ipv6_addrs), v["ipv6_addrs"]);
    EXPECT_EQ(std::to_string(r->ttl), v["ttl"]);
    // The record writes an absent error as "-" and otherwise gives it as hex text.
    EXPECT_EQ(r->error.value_or("-"), v["error"] == "-" ? "-" : text(v["error"]));
  }
}

TEST(DnsQuery, WritesIndependentVectors) {
  const auto vectors = load_vectors("json_vectors.txt", "dns_query");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    // query_type is read as decimal and narrowed to 16 bits.
    const DnsQuery q{std::stoull(v["query_id"]), text(v["domain"]), static_cast<uint16_t>(std::stoul(v["query_type"]))};
    EXPECT_EQ(as_chars(q.to_json()), v["json"]);
  }
}

TEST(PayloadMessages, ReadersRejectWithPosition) {
  // Positions point at the end of the offending token. With mtu missing, column 36 is the closing
  // brace, because missing fields are found only when the object ends. In array form VirtualIp
  // needs 5 elements and DnsResponse 6.
  const struct {
    const char* name;
    bool dns;  // DnsResponse, else VirtualIp
    std::string in;
    std::string error;
  } kCases[] = {
      {"empty", false, "", "EOF while parsing a value at line 1 column 0"},
      {"not a record", false, "7", "invalid type: integer `7`, expected struct VirtualIp at line 1 column 1"},
      {"not a record", true, R"("x")", "invalid type: string \"x\", expected struct DnsResponse at line 1 column 3"},
      {"mtu missing", false, R"({"ipv4":"10.0.0.2","dns_servers":[]})", "missing field `mtu` at line 1 column 36"},
      {"mtu too large", false, R"({"dns_servers":[],"mtu":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 29"},
      {"three-part IPv4", false, R"({"ipv4":"10.0.2","dns_servers":[],"mtu":1})",
       "invalid IPv4 address syntax at line 1 column 16"},
      {"IPv4 with a leading zero", false, R"({"gateway_ip":"10.0.0.01","dns_servers":[],"mtu":1})",
       "invalid IPv4 address syntax at line 1 column 25"},
      {"bad IPv6", false, R"({"ipv6":"fd00:::1","dns_servers":[],"mtu":1})",
       "invalid IPv6 address syntax at line 1 column 18"},
      {"bad DNS server", false, R"({"dns_servers":["dns.example"],"mtu":1})",
       "invalid IP address syntax at line 1 column 29"},
      {"address of another type", false, R"({"ipv4":167772162,"dns_servers":[],"mtu":1})",
       "invalid type: integer `167772162`, expected IPv4 address at line 1 column 17"},
      {"duplicate key", false, R"({"mtu":1,"mtu":2,"dns_servers":[]})", "duplicate field `mtu` at line 1 column 14"},
      {"short array", false, R"(["10.0.0.2",null,null,[]])",
       "invalid length 4, expected struct VirtualIp with 5 elements at line 1 column 25"},
      {"long array", false, R"(["10.0.0.2",null,null,[],1,2])", "trailing characters at line 1 column 28"},
      {"trailing text", false, R"({"dns_servers":[],"mtu":1} x)", "trailing characters at line 1 column 28"},
      {"ttl missing", true, R"({"query_id":1,"success":true,"ipv4_addrs":[],"ipv6_addrs":[]})",
       "missing field `ttl` at line 1 column 61"},
      {"ttl too large", true,
       R"({"query_id":1,"success":true,"ipv4_addrs":[],"ipv6_addrs":[],"ttl":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 77"},
      {"success not a boolean", true, R"({"query_id":1,"success":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {"IPv6 in the IPv4 list", true, R"({"query_id":1,"success":true,"ipv4_addrs":["::1"])",
       "invalid IPv4 address syntax at line 1 column 48"},
      {"negative id", true, R"({"query_id":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 14"},
      {"short array", true, R"([1,true,[],[],5])",
       "invalid length 5, expected struct DnsResponse with 6 elements at line 1 column 16"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.in);
    const std::string err = c.dns ? DnsResponse::from_json(as_bytes(c.in)).error().message()
                                  : VirtualIp::from_json(as_bytes(c.in)).error().message();
    EXPECT_EQ(err, c.error);
  }
}

TEST(IpAddr, ParsesOnlyStrictTextForms) {
  // Text forms are strict: no leading zeros in IPv4 parts, no surrounding spaces, no IPv6 zone
  // suffix such as %eth0, four IPv4 parts and at most eight IPv6 groups.
  const struct {
    const char* text;
    bool v4, v6;
  } kCases[] = {
      {"0.0.0.0", true, false},        {"255.255.255.255", true, false}, {"256.0.0.1", false, false},
      {"1.2.3", false, false},         {"1.2.3.4.5", false, false},      {"01.2.3.4", false, false},
      {" 1.2.3.4", false, false},      {"1.2.3.4 ", false, false},       {"::", false, true},
      {"::ffff:1.2.3.4", false, true}, {"fe80::1%eth0", false, false},   {"1:2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7:8:9", false, false}, {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ipv4Addr::parse(c.text).has_value(), c.v4);
    EXPECT_EQ(Ipv6Addr::parse(c.text).has_value(), c.v6);
    // parse_ip_addr must accept a text exactly when one of the two family parsers does.
    EXPECT_EQ(parse_ip_addr(c.text).has_value(), c.v4 || c.v6);
  }
  EXPECT_FALSE(Ipv4Addr::parse(std::string_view("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace kavlo::protocol
