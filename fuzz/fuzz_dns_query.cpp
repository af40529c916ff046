// The DNS proxy's readers and reply builders on arbitrary datagrams: the
// query reader, the A-answer reader, both replies built from what was read,
// and the check that an answer belongs to a query. A query that reads must
// be answered under its own question, and the replies must read back.
#include <cstdlib>

#include "core/dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo;
  const ByteView msg(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)dns::parse_dns_a_response(msg, id);

  protocol::DnsResponse resp;
  resp.ttl = size > 2 ? data[2] : 0;
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4)
    resp.ipv4_addrs.push_back(protocol::Ipv4Addr{{data[i], data[i + 1], data[i + 2], data[i + 3]}});
  const Bytes answer = dns::build_dns_a_answer(msg, id, resp);
  const Bytes refusal = dns::build_dns_error_reply(msg, id, 3);
  (void)dns::dns_answer_matches_query(answer, msg);

  auto q = dns::parse_dns_query(msg);
  if (!q) {
    if (q.error().message().empty()) abort();
    return 0;
  }
  // The echoed question makes both replies answers to this query.
  if (!dns::dns_answer_matches_query(answer, msg) || !dns::dns_answer_matches_query(refusal, msg)) abort();
  auto again = dns::parse_dns_query(refusal);
  if (!again || again->domain != q->domain || again->query_type != q->query_type) abort();
  auto read = dns::parse_dns_a_response(answer, id);
  const bool records = (q->query_type == dns::kDnsTypeA || q->query_type == dns::kDnsTypeAny) && !resp.ipv4_addrs.empty();
  if (records != static_cast<bool>(read)) abort();
  return 0;
}
