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

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kavlo::proxy
