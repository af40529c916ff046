#pragma once
// replace_file_atomically: a file's whole new content written so that a crash
// or a full disk in the middle leaves either the old file or the new one.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace kavlo {

// The step a replacement failed at, so each caller can word its own error.
enum class ReplaceStep { Open, Write, Sync, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  Error error;  // the system's error, without context
};

// replace_file_atomically writes `text` to a temporary file beside `path`,
// syncs it, renames it over `path` and syncs the directory. A new file gets
// `new_mode` less the umask; an existing one keeps its permissions. On
// failure the temporary file is removed and `path` is as it was.
Expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                       mode_t new_mode);

}  // namespace kavlo
