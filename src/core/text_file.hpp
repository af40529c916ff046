#pragma once
// read_text_file reads a whole file that must be UTF-8 text.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace kavlo {

// kMaxTextFile: the most read_text_file reads. Far above any configuration,
// list or history, it keeps a path such as /dev/zero from taking all memory.
inline constexpr size_t kMaxTextFile = 64 * 1024 * 1024;

// read_text_file fails with the system's message ("File too large" past
// kMaxTextFile), or "stream did not contain valid UTF-8" for other bytes.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kavlo
