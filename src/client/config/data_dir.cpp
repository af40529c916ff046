/*
 * Picks the client's default data directory from XDG_DATA_HOME, then the home directory, then the
 * current directory.
 */
#include "client/config/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kavlo::config {

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // sysconf returns -1 when it has no suggestion, and 16384 bytes are used then. On ERANGE the
  // buffer doubles until it reaches 1 MiB, after which the lookup returns empty.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Grow for long entries, but never without bound: this function must not fail.
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    if (buf.size() >= (size_t{1} << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr) return found->pw_dir;
  return {};
}

}  // namespace

std::filesystem::path default_data_dir() {
  // A relative XDG_DATA_HOME is skipped, not joined.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "kavlo";
  }
  const std::string home = home_dir();
  if (home.empty()) return ".";
  return std::filesystem::path(home) / ".local/share" / "kavlo";
}

}  // namespace kavlo::config
