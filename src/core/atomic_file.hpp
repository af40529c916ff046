#pragma once
// replace_file_atomically: a file's whole new content written so that a crash
// or a full disk in the middle leaves either the old file or the new one.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo {

// The step a replacement failed at, so each caller can word its own error.
enum class ReplaceStep { Open, Write, Sync, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  Error error;  // the system's error, without context
};

// How the replacement's permissions are chosen: KeepExisting gives a new
// file `mode` less the umask and an existing one its own permissions;
// Exactly gives `mode` as it is (a private key stays private whatever the
// file it replaces allowed).
enum class FileMode { KeepExisting, Exactly };

// replace_file_atomically writes `text` to a temporary file beside `path`,
// syncs it, renames it over `path` and syncs the directory. On failure the
// temporary file is removed and `path` is as it was. Links to a file are
// followed and stay; a device, a pipe or a terminal at `path` is written
// through (a pipe with no reader fails), as opening `path` would; the
// caller's own file in a directory it may not write is rewritten in place.
// Run as root, KeepExisting leaves the file with its owner; an Exactly file
// (a secret) belongs to the caller and goes to no other user's device or pipe.
Expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                       mode_t mode, FileMode how = FileMode::KeepExisting);

// remove_stale_temporaries removes the temporary files that replacements of
// `path` left when the process was stopped mid-write, once older than
// `age` (younger ones may belong to a replacement under way).
void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds age);

// write_all writes all of `data` to `fd`, through interruptions and short writes.
Result<void> write_all(int fd, ByteView data);

}  // namespace kavlo
