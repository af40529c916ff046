#include "core/error.hpp"

#include <cstring>

namespace kavlo {

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::system_category())); }

Error Error::from_code(std::error_code ec) {
  // The system text plus the number, the way operators are used to reading it.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error(fmt::format("{} (os error {})", ec.message(), ec.value()), ec);
  }
  return Error(ec.message(), ec);
}

std::string Error::report() const {
  std::string out = message();
  const auto n = chain_.size();
  if (n <= 1) return out;
  out += "\n\nCaused by:";
  for (size_t i = 1; i < n; ++i) {
    const std::string& msg = chain_[i];
    out += '\n';
    // One cause: four spaces per line. Several: "    0: " then seven spaces on later lines.
    std::string first = n == 2 ? std::string(4, ' ') : fmt::format("{:>5}: ", i - 1);
    std::string rest = n == 2 ? std::string(4, ' ') : std::string(7, ' ');
    size_t start = 0;
    bool first_line = true;
    while (true) {
      size_t nl = msg.find('\n', start);
      std::string_view line(msg.data() + start, (nl == std::string::npos ? msg.size() : nl) - start);
      out += first_line ? first : rest;
      out += line;
      first_line = false;
      if (nl == std::string::npos) break;
      out += '\n';
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace kavlo
