#pragma once
// Byte-wise text helpers for HTTP heads: ASCII only, whatever the locale.

#include <string>
#include <string_view>

namespace kavlo::proxy {

// http_trim drops ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
inline std::string_view http_trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct ConnectionOptions {
  bool close = false;
  bool keep_alive = false;
};

// connection_options reads a lower-cased Connection value: a comma-separated
// list of options.
inline ConnectionOptions connection_options(std::string_view value) {
  ConnectionOptions o;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view option = http_trim(value.substr(0, comma));
    if (option == "close") o.close = true;
    if (option == "keep-alive") o.keep_alive = true;
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return o;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kavlo::proxy
