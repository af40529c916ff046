#pragma once
// Messages of the compact little-endian decoders (RatchetMessage, ControlMessage).

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavlo::protocol {

inline constexpr std::string_view kEndOfInput = "io error: unexpected end of file";

inline std::string invalid_tag(uint64_t tag) { return fmt::format("tag for enum is not valid, found {}", tag); }

}  // namespace kavlo::protocol
