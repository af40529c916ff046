// StatsHistory::from_json on arbitrary text: every failure names its
// position, and a history that reads is written and read back to the same
// text (the record has no ==; its text holds every field).
#include <cstdlib>

#include "client/stats/stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavlo::stats::StatsHistory;
  auto h = StatsHistory::from_json({reinterpret_cast<const char*>(data), size});
  if (!h) {
    if (h.error().message().find(" at line ") == std::string::npos) abort();
    return 0;
  }
  const std::string text = h->to_json();
  auto again = StatsHistory::from_json(text);
  if (!again || again->entries.size() != h->entries.size() || again->to_json() != text) abort();
  return 0;
}
