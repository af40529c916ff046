/*
 * Answers DNS queries over an established ratchet session. Each binary WebSocket message is
 * decrypted in its own buffer, and FlatJson parses the plaintext into a Query. The query is
 * recorded in the shared DnsControl and answered with an encrypted DnsResponse, whose JSON
 * response_json builds from the name table. The control flags are read on every query; they can
 * close the connection, drop answers, or hold one answer back so it goes out just before the next.
 */
#include "dns_session.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/parse_int.hpp"
#include "core/protocol/ratchet_message.hpp"

namespace kavlo::test_server {

namespace {

using transport::WsMessage;

// A reader of the one flat object the client sends, written from the wire
// format's text and kept apart from the client's own codec:
// {"query_id":Q,"domain":D,"query_type":T}, keys in any order.
class FlatJson {
 public:
  explicit FlatJson(std::string_view s) : s_(s) {}

  // A key given twice, an unknown key, text after the object or a missing key each give nullopt.
  // "{}" parses, then fails the missing-key check.
  std::optional<DnsControl::Query> query() {
    DnsControl::Query q;
    bool id = false, domain = false, type = false;
    if (!eat('{')) return std::nullopt;
    for (bool first = true;; first = false) {
      ws();
      // Only an empty object may close right after "{". A "}" that follows a comma goes to
      // string() and fails there.
      if (peek() == '}' && first) break;
      auto key = string();
      if (!key || !eat(':')) return std::nullopt;
      if (*key == "query_id") {
        auto v = number(UINT64_MAX);
        if (!v || id) return std::nullopt;
        q.query_id = *v;
        id = true;
      } else if (*key == "domain") {
        auto v = string();
        if (!v || domain) return std::nullopt;
        q.domain = std::move(*v);
        domain = true;
      } else if (*key == "query_type") {
        // Capped at 65535 so that the cast to uint16_t loses nothing.
        auto v = number(65535);
        if (!v || type) return std::nullopt;
        q.query_type = static_cast<uint16_t>(*v);
        type = true;
      } else {
        return std::nullopt;  // the client sends these three keys only
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) break;
      return std::nullopt;
    }
    ws();
    if (i_ != s_.size() || !id || !domain || !type) return std::nullopt;
    return q;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  // Skips whitespace first, so callers need not do so.
  bool eat(char c) {
    ws();
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Digits only, with no sign, fraction or exponent. A leading zero is refused, so "07" fails
  // while "0" passes.
  std::optional<uint64_t> number(uint64_t max) {
    ws();
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string_view digits = s_.substr(start, i_ - start);
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    const auto v = parse_digits<uint64_t>(digits);
    if (!v || *v > max) return std::nullopt;
    return v;
  }
  // Standard UTF-8: for example, 0xE9 becomes 0xC3 0xA9.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::optional<uint32_t> hex4() {
    // Four characters must remain. Each one is consumed, and any non-hex character ends the parse.
    if (s_.size() - i_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      // Raw control characters inside a string are refused; only escaped ones are accepted.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      switch (char e = s_[i_++]) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00) {  // a surrogate pair
            if (s_.substr(i_, 2) != "\\u") return std::nullopt;
            i_ += 2;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            // A low surrogate standing alone is refused.
            return std::nullopt;
          }
          put_utf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    // The input ended before the closing quote.
    return std::nullopt;
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// response_json writes the answer object with every field, in field order.
std::string response_json(const DnsControl::Query& q, const DnsOptions& options) {
  // The name is looked up exactly as sent. A miss answers success false with ttl 0.
  auto it = options.names.find(q.domain);
  if (it == options.names.end())
    return fmt::format(R"({{"query_id":{},"success":false,"ipv4_addrs":[],"ipv6_addrs":[],"ttl":0,"error":{}}})",
                       q.query_id, quoted("no such name"));
  std::string addrs;
  // Joins the addresses with commas: {"a","b"} becomes "a","b", each one quoted. ipv6_addrs is
  // always empty.
  for (const auto& a : it->second.ipv4) addrs += (addrs.empty() ? "" : ",") + quoted(a);
  return fmt::format(R"({{"query_id":{},"success":true,"ipv4_addrs":[{}],"ipv6_addrs":[],"ttl":{},"error":null}})",
                     q.query_id, addrs, it->second.ttl);
}

}  // namespace

boost::asio::awaitable<void> serve_dns_session(transport::WsStream& ws, crypto::RatchetResponder session,
                                               const DnsOptions& options) {
  auto& control = *options.control;
  int queries = 0;
  std::optional<WsMessage> held;  // an answer held back by hold_next_answer
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m) co_return;
    WsMessage& msg = **m;
    if (msg.kind == WsMessage::Kind::Close) co_return;
    // Text and other non-binary messages are skipped.
    if (msg.kind != WsMessage::Kind::Binary) continue;
    // Opened where it lies: the message is ours to overwrite.
    auto envelope = protocol::RatchetEnvelope::read(msg.data);
    // Messages that cannot be read or decrypted are dropped silently, and the session goes on.
    if (!envelope) continue;
    auto plain = session.decrypt_in_place(*envelope, msg.data);
    if (!plain) continue;
    auto q = FlatJson(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())).query();
    if (!q) {
      LOG_DEBUG("kavlo::test_server", "test server: not a DNS query");
      continue;
    }
    control.record(*q);
    // The default of -1 never equals the count. With 2, the second query is recorded and then the
    // connection drops without an answer.
    if (++queries == control.close_after_queries.load()) {
      (void)co_await ws.flush();  // the answers before it still go out
      ws.close_transport();
      co_return;
    }
    // Withheld queries are still recorded and counted above.
    if (control.withhold) continue;
    const std::string json = response_json(*q, options);
    const ByteView parts[] = {ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size())};
    auto bytes = session.encrypt_wire(parts, protocol::to_byte(protocol::MessageType::DnsResponse));
    if (!bytes) continue;
    auto out = WsMessage::binary(std::move(*bytes));
    // exchange clears the flag, so only one answer is held per setting.
    if (control.hold_next_answer.exchange(false)) {
      held = std::move(out);  // sent just before the next answer
      continue;
    }
    // The held answer is queued before the current one, so the client gets the two answers in
    // swapped order.
    if (held) {
      const WsMessage late = std::move(*held);
      held.reset();
      auto sent = co_await ws.write_later(late);
      if (!sent) co_return;
    }
    // Held back while more queries are already read: a burst is answered in
    // shared TLS records and one system call, sent before the next wait.
    auto queued = co_await ws.write_later(out);
    if (!queued) co_return;
  }
}

}  // namespace kavlo::test_server
