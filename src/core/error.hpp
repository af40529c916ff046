#pragma once
// Error: a message with its chain of causes, outermost first.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/expected.hpp"

namespace kavlo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, std::error_code code) : code_(code) { chain_.push_back(std::move(message)); }

  // from_errno builds an error from a system error number with the system's text.
  static Error from_errno(int err);
  static Error from_code(std::error_code ec);

  // context puts `outer` around this error: it becomes the message, the old one its first cause.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // message is the outermost text, what "{}" shows.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // chain holds the message followed by every cause.
  const std::vector<std::string>& chain() const { return chain_; }
  std::vector<std::string> causes() const {
    return chain_.size() <= 1 ? std::vector<std::string>{} : std::vector<std::string>(chain_.begin() + 1, chain_.end());
  }
  // code is the system error code of the innermost cause, when it had one.
  std::error_code code() const { return code_; }

  // report lays the error out for the top-level "Error: " report (without the prefix).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
};

template <class T>
using Result = Expected<T, Error>;

// make_error formats a message into an Error.
template <class... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kavlo

template <>
struct fmt::formatter<kavlo::Error> : fmt::formatter<std::string_view> {
  auto format(const kavlo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
