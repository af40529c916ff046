#pragma once
// Finding and reading the configuration file before a reader maps it.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavlo::shell {

enum class ConfigFormat { Toml, Json };

struct ConfigText {
  ConfigFormat format;
  std::string text;  // a TOML byte-order mark already skipped
};

// config_file_exists: any failure to examine the path counts as absence.
bool config_file_exists(const std::string& path);

// path_extension is the text after the last "." of the last path component;
// ".toml" and ".." have none.
std::optional<std::string_view> path_extension(std::string_view path);

// read_config_file reads an existing configuration file and picks its format
// from the extension; read errors pass through unchanged, another extension
// fails with "Unsupported config format: {}".
Result<ConfigText> read_config_file(const std::string& path);

}  // namespace kavlo::shell
