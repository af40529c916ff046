#pragma once
// UTF-8 validation with the position and length of the first bad sequence.

#include <cstddef>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace kavlo::protocol {

struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;  // none: the input ends inside a sequence

  // e.g. "invalid utf-8 sequence of 1 bytes from index 3"
  std::string display() const;
};

// check_utf8 finds the first invalid sequence (overlong forms, surrogates and
// values above U+10FFFF are invalid).
std::optional<Utf8Error> check_utf8(ByteView s);

}  // namespace kavlo::protocol
