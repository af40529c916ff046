/*
 * Checks for, locates and reads the configuration file. The extension alone chooses TOML or JSON,
 * and the text is handed on without being parsed.
 */
#include "client/shell/config_file.hpp"

#include <sys/stat.h>

#include "core/text_file.hpp"
#include "core/utf8.hpp"

namespace kavlo::shell {

bool config_file_exists(const std::string& path) {
  // stat sees a path only up to its first NUL byte, so a string containing one would name a
  // different file; such a path counts as absent instead.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view name;
  // Walks back over empty and "." components: "conf/client.toml/" yields "toml", while "dir/."
  // yields "dir", which has no dot.
  while (!path.empty()) {
    const size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (last.empty() || last == ".") continue;
    name = last;
    break;
  }
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".toml" has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Result<ConfigText> read_config_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::move(text).error();
  const auto ext = path_extension(path);
  if (ext == "toml") {
    // The byte-order mark is removed only for TOML; JSON text is passed on exactly as read.
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return ConfigText{ConfigFormat::Toml, std::move(*text)};
  }
  if (ext == "json") return ConfigText{ConfigFormat::Json, std::move(*text)};
  // A non-UTF-8 extension is left out, so the message then ends right after the colon.
  const std::string_view shown = ext && valid_utf8(*ext) ? *ext : std::string_view();
  return Error("Unsupported config format: " + std::string(shown));
}

}  // namespace kavlo::shell
