// parse_dns_a_response and the query check on arbitrary datagrams, expecting
// the datagram's own ID so the reader goes past the header. An answer must
// hold at least one address and a TTL within the cap; a failure must say why.
#include <cstdlib>

#include "core/dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo;
  const ByteView msg(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  auto r = dns::parse_dns_a_response(msg, id);
  if (r) {
    if (r->addresses.empty() || r->ttl > dns::kMaxDnsAnswerTtl) abort();
  } else if (r.error().message().empty()) {
    abort();
  }
  (void)dns::dns_reply_matches_query(msg, id, "example.test");
  return 0;
}
