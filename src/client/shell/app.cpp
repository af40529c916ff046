/*
 * Process entry for the client. run_main builds the Runtime and blocks on async_main, which parses
 * arguments, installs logging, loads the config file or defaults, applies command-line overrides
 * and dispatches to a proxy mode or a key or status command. prepare_process readies signals,
 * memory handling and descriptors. Outcomes become exit codes: a parser Exit's own status, 0 on
 * success, 1 on error, and 101 for fatal errors.
 */
#include "client/shell/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "client/shell/config_file.hpp"
#include "client/shell/key_commands.hpp"
#include "client/shell/proxy_mode.hpp"
#include "client/shell/runtime.hpp"
#include "client/shell/status.hpp"
#include "client/shell/tun_mode.hpp"
#include "core/log.hpp"
#include "core/memory_tuning.hpp"

namespace kavlo::shell {
namespace {

// Writes straight to the descriptor, retrying short writes and EINTR, so output needs no stream
// buffers flushed.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to; the exit status still tells
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void fatal(std::string_view message) {
  write_fd(STDERR_FILENO, fmt::format("fatal error: {}\n", message));
  // _Exit skips destructors and atexit handlers and ends the process at once with status 101.
  std::_Exit(101);
}

std::optional<transport::TlsFingerprint> fingerprint_from_word(std::string word) {
  // Unicode lower-casing would give the same matches: no other character
  // lowers to a letter of these words.
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // An unknown word yields nullopt, and apply_cli_overrides then keeps the configured fingerprint.
  if (word == "chrome" || word == "chrome120") return transport::TlsFingerprint::Chrome;
  if (word == "firefox" || word == "firefox120") return transport::TlsFingerprint::Firefox;
  if (word == "safari" || word == "safari17") return transport::TlsFingerprint::Safari;
  if (word == "none" || word == "standard") return transport::TlsFingerprint::None;
  return std::nullopt;
}

// Freed memory stays in hand while traffic flows (see prepare_process); once
// a whole period passes quiet after a busy one, it goes back to the system.
asio::awaitable<void> give_memory_back_when_quiet() {
  constexpr std::chrono::seconds kPeriod{10};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  QuietPeriods periods;
  // The first call only records the starting CPU time; a zero-length period cannot count as quiet.
  periods.period_ended(process_cpu_seconds(), 0);
  for (;;) {
    timer.expires_after(kPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled or failed wait ends the task.
    if (ec) co_return;
    if (periods.period_ended(process_cpu_seconds(), static_cast<double>(kPeriod.count()))) give_freed_memory_back();
  }
}

asio::awaitable<Result<void>> dispatch(const cli::Args& args, config::ClientConfig config) {
  // Only the long-running proxy modes start the memory task; key and status commands return
  // without it.
  if (!args.command) {
    asio::co_spawn(Runtime::current().executor(), give_memory_back_when_quiet(), asio::detached);
    if (config.tun.enabled) co_return co_await run_tun_mode(std::move(config));
    co_return co_await run_socks5_mode(std::move(config));
  }
  if (auto* k = std::get_if<cli::Keygen>(&*args.command)) co_return generate_identity_file(k->output);
  if (auto* p = std::get_if<cli::Pubkey>(&*args.command)) co_return extract_public_key(p->key, p->output);
  const auto& status = std::get<cli::Status>(*args.command);
  // The data directory the client itself would use, so a configured one is honoured.
  co_return co_await show_status(Runtime::current().blocking_executor(), config.data_dir, status.entries);
}

}  // namespace

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  keep_freed_memory_in_hand();
  // Every proxied connection costs descriptors; the usual soft limit of 1024
  // is far below what the hard limit allows, so take all of it.
  rlimit files{};
  // Only the soft limit rises, up to the hard limit; a failed setrlimit leaves it unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the descriptor is closed. Filling 0 to 2 keeps later files and sockets off
    // the standard streams.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fatal(fmt::format("Failed to open /dev/null: {}", std::strerror(errno)));
    // open() takes the lowest free number, which is `fd` unless a lower one was closed too.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void init_logging(uint8_t verbose) {
  static std::atomic<bool> installed{false};
  // The exchange makes a second call fatal, even from another thread.
  if (installed.exchange(true)) fatal("Failed to set the global logger: a logger is already installed");
  log::init(verbose);
}

Result<config::ClientConfig> load_config(const std::string& path) {
  if (!config_file_exists(path)) {
    LOG_INFO("kavlo", "No config file found, using defaults");
    return config::ClientConfig::defaults();
  }
  LOG_INFO("kavlo", "Loading configuration from {}", path);
  auto source = read_config_file(path);
  if (!source) return std::move(source).error();
  // Anything not read as TOML is parsed as JSON.
  return source->format == ConfigFormat::Toml ? config::ClientConfig::from_toml(source->text)
                                              : config::ClientConfig::from_json(source->text);
}

void apply_cli_overrides(config::ClientConfig& config, const cli::Args& args) {
  if (args.server) config.server_address = *args.server;
  if (args.bundle) config.prekey_bundle = *args.bundle;
  if (args.fingerprint) {
    if (auto f = fingerprint_from_word(*args.fingerprint)) config.tls_fingerprint = *f;
  }
}

asio::awaitable<MainOutcome> async_main(std::vector<std::string> argv) {
  auto parsed = cli::parse(argv);
  // The parser may end the run without Args; run_main prints its out and err texts and returns its
  // status.
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) co_return std::move(*exit);
  const cli::Args& args = std::get<cli::Args>(parsed);

  init_logging(args.verbose);
  LOG_INFO("kavlo", "KAVLO Client v1.2.0");

  auto config = load_config(args.config);
  if (!config) co_return Result<void>(std::move(config).error());
  apply_cli_overrides(*config, args);
  co_return co_await dispatch(args, std::move(*config));
}

std::string error_report(const Error& e) { return fmt::format("Error: {}\n", e.report()); }

int run_main(std::vector<std::string> argv) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    fatal(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  MainOutcome outcome;
  try {
    // An exception escaping the coroutine becomes a fatal error, exit status 101.
    outcome = runtime->block_on(async_main(std::move(argv)));
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) {
    write_fd(STDOUT_FILENO, exit->out);
    write_fd(STDERR_FILENO, exit->err);
    return exit->status;
  }
  auto& result = std::get<Result<void>>(outcome);
  if (result) return 0;
  write_fd(STDERR_FILENO, error_report(result.error()));
  return 1;
}

}  // namespace kavlo::shell
