#pragma once
// Unicode case mapping and trimming for list entries and host names (ICU).
// Input that is not valid UTF-8 is mapped with U+FFFD in place of bad bytes.

#include <string>
#include <string_view>

namespace kavlo::routing {

// unicode_lower applies the full Unicode lower-case mapping (root locale).
std::string unicode_lower(std::string_view utf8);
// unicode_upper applies the full Unicode upper-case mapping (root locale).
std::string unicode_upper(std::string_view utf8);
// unicode_trim removes White_Space code points from both ends.
std::string_view unicode_trim(std::string_view utf8);

}  // namespace kavlo::routing
