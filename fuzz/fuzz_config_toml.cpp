// ClientConfig::from_toml on arbitrary text: no crash, errors in the TOML
// error layout, and what it reads is well-formed and read the same again.
#include <cstdlib>

#include "client/config/config.hpp"
#include "config_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kavlo::config::ClientConfig::from_toml(text);
  if (!c) {
    if (!c.error().message().starts_with("TOML parse error at line ")) abort();
    return 0;
  }
  kavlo::fuzz::check_config(*c);
  auto again = kavlo::config::ClientConfig::from_toml(text);
  if (!again || *again != *c) abort();
  return 0;
}
