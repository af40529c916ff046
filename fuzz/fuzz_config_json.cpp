// ClientConfig::from_json on arbitrary text: no crash, every failure names
// its position, and what it reads is well-formed and read the same again.
#include <cstdlib>

#include "client/config/config.hpp"
#include "config_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kavlo::config::ClientConfig::from_json(text);
  if (!c) {
    if (c.error().message().find(" at line ") == std::string::npos) abort();
    return 0;
  }
  kavlo::fuzz::check_config(*c);
  auto again = kavlo::config::ClientConfig::from_json(text);
  if (!again || *again != *c) abort();
  return 0;
}
