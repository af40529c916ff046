#pragma once
// The `status` command: whether a client runs here, and its newest statistics.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace kavlo::shell {

// show_status prints the status box for the client whose files are in
// `data_dir`, with up to `entries` recent statistics rows.
boost::asio::awaitable<Result<void>> show_status(boost::asio::any_io_executor blocking,
                                                 std::filesystem::path data_dir, uint64_t entries);

// is_process_running: whether `pid` names a live process we may signal. IDs
// that kill() would take as a process group (0, above INT_MAX) are not running.
bool is_process_running(uint32_t pid);

// format_timestamp: "%Y-%m-%d %H:%M:%S" in UTC; the value is read as signed.
std::string format_timestamp(uint64_t unix_secs);
// format_with_thousands: 1234567 -> "1,234,567".
std::string format_with_thousands(uint64_t n);
// format_bytes: 1536 -> "1.50 KB", up to TB.
std::string format_bytes(uint64_t bytes);
// format_uptime: 3725 -> "01:02:05".
std::string format_uptime(uint64_t secs);

}  // namespace kavlo::shell
