#include "client/proxy/http_messages.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/proxy/http_text.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::http_proxy";

std::string_view trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

constexpr const char* kHeadCut = "Upstream closed inside the response head";
constexpr const char* kChunkCut = "Unexpected EOF in chunked body";

// parse_hex_u64 reads a chunk size: an optional "+", hex digits, no overflow.
std::optional<uint64_t> parse_hex_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (UINT64_MAX - d) / 16) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// status_code reads the three digits after the version; 0 when there are none.
unsigned status_code(std::string_view status_line) {
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return 0;
  return parse_digits<unsigned>(status_line.substr(sp + 1, 3)).value_or(0);
}

// read_full_line reads one line that must end in "\n" (the upstream's end
// inside a head or a chunked body is an error: `cut` is its text).
asio::awaitable<Result<void>> read_full_line(BufferedReader& r, std::string& line, const char* cut) {
  line.clear();
  auto got = co_await r.read_line(line, kMaxHttpHead);
  if (!got) co_return std::move(got).error();
  if (line.empty() || line.back() != '\n') co_return Error(cut);
  co_return Result<void>();
}

// A response head's bytes held back at most before they are written.
constexpr size_t kHeldLimit = 16 * 1024;

// HeadFirstSink sends a response head held back by the relay with the first
// piece of its body: one write for a small response instead of one per line.
class HeadFirstSink final : public ByteSink {
 public:
  HeadFirstSink(ByteSink& to, std::string& head) : to_(to), head_(head) {}
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    if (head_.empty()) co_return co_await to_.write_all(data);
    const ByteView one[] = {data};
    co_return co_await write_views(one);
  }
  asio::awaitable<Result<void>> write_views(std::span<const ByteView> views) override {
    if (head_.empty()) co_return co_await to_.write_views(views);
    std::vector<ByteView> all;
    all.reserve(views.size() + 1);
    all.push_back(as_bytes(head_));
    all.insert(all.end(), views.begin(), views.end());
    auto w = co_await to_.write_views(all);
    head_.clear();
    co_return w;
  }

 private:
  ByteSink& to_;
  std::string& head_;
};

// send_held writes what the relay holds back, if anything.
asio::awaitable<Result<void>> send_held(ByteSink& client, std::string& held) {
  if (held.empty()) co_return Result<void>();
  const ByteView bytes = as_bytes(held);
  auto w = co_await client.write_all(bytes);
  held.clear();
  co_return w;
}

}  // namespace

void apply_header(RequestHead& head, std::string_view line) {
  const std::string l = ascii_lower(line);
  auto value = [&] { return http_trim(line.substr(line.find(':') + 1)); };
  if (l.starts_with("content-length:")) {
    // A length too large for 64 bits is past every cap: it saturates, so it
    // is refused as too large rather than read as no body at all.
    std::string_view v = value();
    const bool digits = !v.empty() && std::all_of(v.begin() + (v.starts_with('+') ? 1 : 0), v.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                        v != "+";
    head.content_length = parse_decimal<uint64_t>(v).value_or(digits ? UINT64_MAX : 0);
  }
  if (l.starts_with("transfer-encoding:")) head.chunked = l.find("chunked") != std::string::npos;
  if (l.starts_with("proxy-authorization:")) head.proxy_authorization = std::string(value());
  if (l.starts_with("host:")) head.host = std::string(value());
  if (l.starts_with("proxy-connection:")) {
    head.keep_alive = l.find("keep-alive") != std::string::npos;
    head.proxy_connection = true;
  }
  if (l.starts_with("connection:")) {
    const auto o = connection_options(std::string_view(l).substr(l.find(':') + 1));
    head.connection_close |= o.close;
    head.connection_keep_alive |= o.keep_alive;
  }
}

asio::awaitable<Result<ReadOutcome>> read_request(BufferedReader& reader, RequestHead& head) {
  size_t budget = kMaxHttpHead;
  std::string line;
  auto next_line = [&]() -> asio::awaitable<Result<void>> {
    line.clear();
    auto r = co_await reader.read_line(line, budget);
    if (!r) {
      if (r.error().message() == "line too long") co_return Error("HTTP request head too large");
      co_return std::move(r).error();
    }
    budget -= line.size();
    co_return Result<void>();
  };
  if (auto r = co_await next_line(); !r) co_return std::move(r).error();
  if (line.empty()) co_return ReadOutcome::End;
  const std::string request_line(trim_line_end(line));
  if (request_line.empty()) co_return ReadOutcome::End;
  LOG_DEBUG(kTarget, "HTTP request line: {}", request_line);

  // At most three pieces, split at single spaces; the third keeps the rest.
  auto sp1 = request_line.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) co_return make_error("Invalid HTTP request line: {}", request_line);
  head.method = request_line.substr(0, sp1);
  head.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = request_line.substr(sp2 + 1);

  for (;;) {
    if (auto r = co_await next_line(); !r) co_return std::move(r).error();
    if (line.empty()) co_return ReadOutcome::End;  // the client left inside the head
    std::string_view h = trim_line_end(line);
    if (h.empty()) break;
    apply_header(head, h);
    head.headers.emplace_back(h);
  }
  co_return ReadOutcome::Request;
}

asio::awaitable<Result<bool>> relay_http_response(BufferedReader& up, ByteSink& client, bool head_request,
                                                  bool client_http10) {
  // The lines of a head that are already here go out in one write, with the
  // body's first piece when that is here too; nothing is held while the
  // upstream is waited for, nor past kHeldLimit. Whole lines read before a
  // failure still reach the client.
  std::string line, held;
  auto hold = [&](const std::string& l) -> asio::awaitable<Result<void>> {
    held += l;
    if (held.size() > kHeldLimit || up.buffered() == 0) co_return co_await send_held(client, held);
    co_return Result<void>();
  };
  for (;;) {
    Result<void> r = co_await read_full_line(up, line, kHeadCut);
    if (!r) {
      auto sent = co_await send_held(client, held);  // best effort: the read's failure is what is reported
      (void)sent;
      co_return std::move(r).error();
    }
    if (auto w = co_await hold(line); !w) co_return std::move(w).error();
    const unsigned code = status_code(line);
    // The client reads the origin's own Connection header, so it takes the
    // connection for closed where the origin said so: it is closed then. An
    // HTTP/1.0 client, or an HTTP/1.0 response, keeps it only on keep-alive.
    const bool http10 = client_http10 || line.starts_with("HTTP/1.0");
    bool says_close = false, says_keep_alive = false;
    std::optional<uint64_t> length;
    bool chunked = false;
    for (;;) {
      r = co_await read_full_line(up, line, kHeadCut);
      if (!r) {
        auto sent = co_await send_held(client, held);  // best effort, as above
        (void)sent;
        co_return std::move(r).error();
      }
      if (auto w = co_await hold(line); !w) co_return std::move(w).error();
      std::string_view t = line;
      while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
      if (t.empty()) break;
      const std::string l = ascii_lower(t);
      if (l.starts_with("content-length:")) length = parse_decimal<uint64_t>(http_trim(t.substr(t.find(':') + 1)));
      if (l.starts_with("transfer-encoding:") && l.find("chunked") != std::string::npos) chunked = true;
      if (l.starts_with("connection:")) {
        const auto o = connection_options(std::string_view(l).substr(l.find(':') + 1));
        says_close |= o.close;
        says_keep_alive |= o.keep_alive;
      }
    }
    if (code == 101) break;  // the connection now speaks another protocol
    const bool interim = code >= 100 && code < 200;
    const bool no_body = head_request || code == 204 || code == 304;
    if (interim || no_body || chunked) {
      if (auto w = co_await send_held(client, held); !w) co_return std::move(w).error();
    }
    if (interim) continue;  // the final response follows
    const bool last = says_close || (http10 && !says_keep_alive);
    if (no_body) co_return last;
    if (chunked) {
      if (auto c = co_await relay_chunked_body(up, client); !c) co_return std::move(c).error();
      co_return last;
    }
    if (length) {
      HeadFirstSink body(client, held);
      auto n = co_await up.copy(*length, body);
      if (!n) co_return std::move(n).error();
      if (auto w = co_await send_held(client, held); !w) co_return std::move(w).error();
      if (*n < *length) co_return Error("Upstream closed inside the response body");
      co_return last;
    }
    break;
  }
  // No length: the body runs to the upstream's end, and so does this connection.
  HeadFirstSink body(client, held);
  auto copied = co_await up.copy_to_end(body);
  if (auto w = co_await send_held(client, held); !w) co_return std::move(w).error();
  if (!copied) co_return std::move(copied).error();
  co_return true;
}

asio::awaitable<Result<void>> relay_chunked_body(BufferedReader& from, ByteSink& to, uint64_t limit) {
  std::string line;
  uint64_t total = 0;
  for (;;) {
    if (auto r = co_await read_full_line(from, line, kChunkCut); !r) co_return std::move(r).error();
    if (auto w = co_await to.write_all(to_bytes(line)); !w) co_return std::move(w).error();
    std::string_view size_text = http_trim(line);
    size_text = size_text.substr(0, size_text.find(';'));
    const uint64_t size = parse_hex_u64(size_text).value_or(0);
    if (size == 0) {
      // Trailer lines up to the empty one.
      for (;;) {
        if (auto r = co_await read_full_line(from, line, kChunkCut); !r) co_return std::move(r).error();
        if (auto w = co_await to.write_all(to_bytes(line)); !w) co_return std::move(w).error();
        if (http_trim(line).empty()) co_return Result<void>();
      }
    }
    if (sum_exceeds(total, size, limit)) co_return Error(kHttpBodyTooLarge);
    total += size;
    auto n = co_await from.copy(size, to);
    if (!n) co_return std::move(n).error();
    if (*n < size) co_return Error(kChunkCut);
    if (auto r = co_await read_full_line(from, line, kChunkCut); !r) co_return std::move(r).error();
    if (auto w = co_await to.write_all(to_bytes(line)); !w) co_return std::move(w).error();
  }
}

}  // namespace kavlo::proxy
