/*
 * Turns list-file text into domain sets and network lists, and loads those files on a blocking
 * executor. Both parsers share for_each_line, which hands each line without its terminator to a
 * callback that trims it and skips blank and "#" lines. The loaders read the whole file through
 * spawn_blocking and parse it there, returning the read error unchanged when reading fails.
 */
#include "client/routing/list_files.hpp"

#include "client/routing/unicode_text.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace kavlo::routing {

namespace {

// for_each_line splits at "\n" and drops one "\r" before it.
template <class F>
void for_each_line(std::string_view text, F f) {
  // A final newline yields no extra empty line because the loop stops once the text is empty;
  // "a\n\nb" gives "a", "", "b".
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one CR is dropped, so "x\r\r\n" still ends in one "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

DomainSet parse_domain_list(std::string_view text) {
  DomainSet out;
  for_each_line(text, [&](std::string_view line) {
    std::string entry = unicode_lower(unicode_trim(line));
    // The comment test runs after trimming, so an indented "#" line is skipped as well.
    if (entry.empty() || entry.front() == '#') return;
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!entry.empty()) out.insert(std::move(entry));
  });
  return out;
}

std::vector<IpNetwork> parse_network_list(std::string_view text) {
  std::vector<IpNetwork> out;
  for_each_line(text, [&](std::string_view line) {
    // These entries are trimmed, unlike the inline config networks, which rule_loader parses
    // untrimmed.
    const std::string_view entry = unicode_trim(line);
    if (entry.empty() || entry.front() == '#') return;
    auto net = parse_cidr(entry);
    if (!net) {
      LOG_WARN("kavlo::split_tunnel", "Invalid CIDR '{}': {}", entry, message(net.error()));
      return;
    }
    out.push_back(*net);
  });
  return out;
}

// The lambdas capture by reference (the caller waits for them): g++ 12
// destroys a lambda passed to a coroutine twice, so its captures must not own.
boost::asio::awaitable<Result<DomainSet>> load_domain_list_file(boost::asio::any_io_executor blocking,
                                                                std::string path) {
  co_return co_await async::spawn_blocking(blocking, [&]() -> Result<DomainSet> {
    auto text = read_text_file(path);
    if (!text) return std::move(text).error();
    return parse_domain_list(*text);
  });
}

boost::asio::awaitable<Result<std::vector<IpNetwork>>> load_network_list_file(boost::asio::any_io_executor blocking,
                                                                             std::string path) {
  co_return co_await async::spawn_blocking(blocking, [&]() -> Result<std::vector<IpNetwork>> {
    auto text = read_text_file(path);
    if (!text) return std::move(text).error();
    return parse_network_list(*text);
  });
}

}  // namespace kavlo::routing
