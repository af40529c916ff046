#pragma once
// json::Error: a reader failure with its fixed message and where reading stopped.
// The message builders below give the mapping texts every JSON format shares.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace kavlo::json {

class Error {
 public:
  Error() = default;
  Error(std::string message, size_t line, size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  // message is the reason alone, e.g. "missing field `mtu`".
  const std::string& message() const { return message_; }
  // line is 1-based; column counts the bytes read on that line.
  size_t line() const { return line_; }
  size_t column() const { return column_; }

  // display is the reason followed by " at line L column C".
  std::string display() const;
  // to_error makes a kavlo::Error whose message is display().
  kavlo::Error to_error() const { return kavlo::Error(display()); }
  operator kavlo::Error() const { return to_error(); }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  size_t line_ = 0;
  size_t column_ = 0;
};

using Status = Expected<void, Error>;
template <class T>
using Result = Expected<T, Error>;

// Descriptions of a value found where another was expected.
namespace found {
std::string unsigned_int(uint64_t v);  // integer `5`
std::string signed_int(int64_t v);     // integer `-1`
std::string floating(double v);        // floating point `1.5`
std::string string(std::string_view s);  // string "abc" (escaped)
std::string boolean(bool v);           // boolean `true`
inline std::string map() { return "map"; }
inline std::string sequence() { return "sequence"; }
inline std::string unit() { return "unit value"; }
}  // namespace found

// Mapping messages.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// one_of lists names as "`A`", "`A` or `B`" or "one of `A`, `B`, `C`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace kavlo::json
