// The SOCKS5 handshake parsers on arbitrary bytes, as the handler runs them:
// greeting, then (when it offers username and password) RFC 1929, then the
// request.
// A parser that needs more asks for more than it has; one that has its
// outcome uses no more than it has; and the outcome of a prefix never
// changes when more bytes follow.
#include <algorithm>
#include <cstdlib>

#include "client/proxy/socks5.hpp"

namespace {

using namespace kavlo;
using namespace kavlo::proxy;

template <class T, class Parse, class Same>
size_t check(ByteView all, Parse parse, Same same) {
  auto whole = parse(all);
  if (!whole.value) {
    if (whole.need <= all.size()) abort();
    return all.size() + 1;  // nothing more to read
  }
  if (whole.used > all.size() || whole.used == 0) abort();
  for (size_t k = 0; k <= all.size(); ++k) {
    auto part = parse(all.first(k));
    if (part.value) {
      if (part.used != whole.used || !same(*part.value, *whole.value)) abort();
    } else if (part.need <= k) {
      abort();
    }
  }
  return whole.used;
}

bool same_error(const std::optional<kavlo::Error>& a, const std::optional<kavlo::Error>& b) {
  return a.has_value() == b.has_value() && (!a || a->message() == b->message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView rest(data, size);
  const size_t g = check<Socks5Greeting>(rest, parse_socks5_greeting, [](const auto& a, const auto& b) {
    return same_error(a.error, b.error) && a.methods == b.methods;
  });
  if (g > rest.size()) return 0;
  const auto greeting = parse_socks5_greeting(rest);
  rest = rest.subspan(g);
  // A client that offers username and password is asked for them (as with
  // credentials configured).
  const auto& methods = greeting.value->methods;
  if (std::find(methods.begin(), methods.end(), 0x02) != methods.end()) {
    const size_t u = check<Socks5UserPass>(rest, parse_socks5_userpass, [](const auto& a, const auto& b) {
      return a.version == b.version && a.username == b.username && a.password == b.password;
    });
    if (u > rest.size()) return 0;
    rest = rest.subspan(u);
  }
  check<Socks5Request>(rest, parse_socks5_request, [](const auto& a, const auto& b) {
    return a.target == b.target && a.refusal == b.refusal && same_error(a.error, b.error);
  });
  auto r = parse_socks5_request(rest);
  if (r.value && r.value->target.has_value() == r.value->error.has_value()) abort();
  return 0;
}
