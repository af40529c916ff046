#pragma once
// log_causes: where a log line shows only an error's own message, the whole
// chain of its causes follows at debug level, so `-v` tells why.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kavlo {

namespace detail {
inline void log_chain(std::string_view target, const Error& e, size_t from) {
  if (e.chain().size() <= from || !log::enabled(log::Level::Debug)) return;
  std::string text;
  for (size_t i = from; i < e.chain().size(); ++i) {
    if (i > from) text += ": ";
    text += e.chain()[i];
  }
  log::write(log::Level::Debug, target, fmt::format("Caused by: {}", text));
}
}  // namespace detail

// log_causes follows a line that showed `e`'s own message.
inline void log_causes(std::string_view target, const Error& e) { detail::log_chain(target, e, 1); }
// log_cause follows a line that showed nothing of `e`.
inline void log_cause(std::string_view target, const Error& e) { detail::log_chain(target, e, 0); }

}  // namespace kavlo
