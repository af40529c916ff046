#pragma once
// default_data_dir: where the client keeps its PID and statistics files by default.

#include <filesystem>

namespace kavlo::config {

// default_data_dir is $XDG_DATA_HOME/kavlo when that is an absolute path, else
// <home>/.local/share/kavlo with <home> from $HOME or the password database,
// else "." alone. It looks the environment up on every call, creates nothing
// and never fails.
std::filesystem::path default_data_dir();

}  // namespace kavlo::config
