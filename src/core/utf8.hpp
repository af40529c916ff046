#pragma once
// UTF-8 checks and repair, one implementation for every reader: shortest
// forms only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace kavlo {

struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;  // none: the input ends inside a sequence

  // e.g. "invalid utf-8 sequence of 1 bytes from index 3"
  std::string display() const;
};

// check_utf8 finds the first invalid sequence.
std::optional<Utf8Error> check_utf8(ByteView s);
inline std::optional<Utf8Error> check_utf8(std::string_view s) {
  return check_utf8(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

inline bool valid_utf8(ByteView s) { return !check_utf8(s); }
inline bool valid_utf8(std::string_view s) { return !check_utf8(s); }

// utf8_lossy turns bytes into text: each maximal invalid prefix of a
// sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kavlo
