#pragma once
// The program's entry: process preparation, the asynchronous main and the one
// place that turns its outcome into output and an exit status.

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/shell/cli.hpp"
#include "client/config/config.hpp"
#include "core/error.hpp"

namespace kavlo::shell {

// prepare_process ignores SIGPIPE, raises the open-file limit to its hard
// limit and opens closed descriptors 0-2 on /dev/null.
void prepare_process();

// init_logging installs the process-wide logger; a second call is fatal.
void init_logging(uint8_t verbose);

// load_config reads the configuration at `path`, or takes the defaults when
// there is no file there; reader errors pass through unchanged.
Result<config::ClientConfig> load_config(const std::string& path);

// apply_cli_overrides puts --server, --bundle and --fingerprint into `config`;
// an unknown fingerprint word changes nothing.
void apply_cli_overrides(config::ClientConfig& config, const cli::Args& args);

// MainOutcome: what the parser printed instead of running, or the operation's result.
using MainOutcome = std::variant<cli::Exit, Result<void>>;

// async_main parses `argv`, sets up logging and configuration and runs one operation.
boost::asio::awaitable<MainOutcome> async_main(std::vector<std::string> argv);

// error_report is what standard error shows for an error that reaches the top.
std::string error_report(const Error& e);

// run_main builds the runtime, drives async_main on this thread and returns the exit status.
int run_main(std::vector<std::string> argv);

}  // namespace kavlo::shell
