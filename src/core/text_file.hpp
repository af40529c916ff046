#pragma once
// read_text_file reads a whole file that must be UTF-8 text.

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace kavlo {

// read_text_file fails with the system's message, or "stream did not contain
// valid UTF-8" for other bytes.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kavlo
