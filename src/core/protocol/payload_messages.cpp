/*
 * Reads VirtualIp and DnsResponse through json::Record tables and writes DnsQuery with
 * json::Writer. Each table entry pairs a key with a member pointer and a value reader. The address
 * readers wrap the ip_addr parsers, so a string that is not an address fails with an
 * address-specific message. Each table is a function-local static: it is built on first use and
 * shared by later calls.
 */
#include "core/protocol/payload_messages.hpp"

#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace kavlo::protocol {
namespace {

// An address is a string in its text form; the texts are the address parser's.
template <class A>
json::ValueReader<A> address(std::string expected, std::string syntax_error,
                             std::optional<A> (*parse)(std::string_view)) {
  // Captures the messages and the parse function by value, so the reader outlives the arguments of
  // address.
  return [=](json::Parser& p, A& out) -> json::Status {
    auto text = p.read_string(expected);
    if (!text) return std::move(text).error();
    auto a = parse(*text);
    // A well-formed JSON string that is not an address fails with the syntax message, not with the
    // "expected" text used for a non-string.
    if (!a) return p.error(syntax_error);
    out = *a;
    return {};
  };
}

json::ValueReader<Ipv4Addr> ipv4() { return address<Ipv4Addr>("IPv4 address", "invalid IPv4 address syntax", Ipv4Addr::parse); }
json::ValueReader<Ipv6Addr> ipv6() { return address<Ipv6Addr>("IPv6 address", "invalid IPv6 address syntax", Ipv6Addr::parse); }
// With parse_ip_addr, a dns_servers entry may be either family.
json::ValueReader<IpAddr> ip() { return address<IpAddr>("IP address", "invalid IP address syntax", parse_ip_addr); }

// Optional fields may be left out (absent) or null; the rest are required.
const json::Record<VirtualIp>& virtual_ip_record() {
  // The three address fields use or_default, so their keys may be absent and stay nullopt;
  // dns_servers and mtu have no or_default.
  static const json::Record<VirtualIp> r("struct VirtualIp", {
      json::field("ipv4", &VirtualIp::ipv4, json::optional(ipv4())).or_default(),
      json::field("ipv6", &VirtualIp::ipv6, json::optional(ipv6())).or_default(),
      json::field("gateway_ip", &VirtualIp::gateway_ip, json::optional(ipv4())).or_default(),
      json::field("dns_servers", &VirtualIp::dns_servers, json::list(ip())),
      json::field("mtu", &VirtualIp::mtu, json::u16()),
  });
  return r;
}

const json::Record<DnsResponse>& dns_response_record() {
  // Only error is marked or_default; every other DnsResponse key is read without it.
  static const json::Record<DnsResponse> r("struct DnsResponse", {
      json::field("query_id", &DnsResponse::query_id, json::u64()),
      json::field("success", &DnsResponse::success, json::boolean()),
      json::field("ipv4_addrs", &DnsResponse::ipv4_addrs, json::list(ipv4())),
      json::field("ipv6_addrs", &DnsResponse::ipv6_addrs, json::list(ipv6())),
      json::field("ttl", &DnsResponse::ttl, json::u32()),
      json::field("error", &DnsResponse::error, json::optional(json::string())).or_default(),
  });
  return r;
}

template <class T>
Result<T> read(ByteView text, const json::Record<T>& record) {
  auto v = json::read(as_chars(text), record);
  // to_error turns the JSON reader's error into the common Error type that both from_json
  // functions return.
  if (!v) return std::move(v).error().to_error();
  return std::move(*v);
}

}  // namespace

Result<VirtualIp> VirtualIp::from_json(ByteView text) { return read(text, virtual_ip_record()); }

Result<DnsResponse> DnsResponse::from_json(ByteView text) { return read(text, dns_response_record()); }

Bytes DnsQuery::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("query_id").u64(query_id);
  w.key("domain").string(domain);
  w.key("query_type").u64(query_type);
  // Keys are written in the fixed order query_id, domain, query_type; query_type is widened to u64
  // for the writer.
  w.end_object();
  const std::string& text = w.text();
  // The writer's text is copied byte for byte into the returned Bytes.
  return Bytes(text.begin(), text.end());
}

}  // namespace kavlo::protocol
