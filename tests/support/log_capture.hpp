/*
 * Gathers log lines into one process-wide list behind one mutex, both function-local statics, so
 * every LogCapture sees the same lines. The constructor empties the list and installs the sink,
 * and the destructor removes it. Each query copies the list under the lock through all() and
 * filters the copy, so a line logged meanwhile lands in the next call.
 */
#pragma once
// LogCapture collects the lines logged while it lives, as "LEVEL target: text"
// (timestamps dropped), from every thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace kavlo::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace) {
    // Cleared before the sink goes in, so lines from an earlier capture do not show up in this
    // one.
    clear();
    log::configure(level, false);
    log::set_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    // The level goes back to Info, not to whatever it was before the capture began.
    log::configure(log::Level::Info, false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard g(mu());
    return lines();
  }
  // messages: the lines of `target` (all lines when empty), e.g. "kavlo::tunnel".
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::vector<std::string> out;
    // With target "kavlo::tunnel", the line "INFO kavlo::tunnel: up" matches.
    const std::string key = std::string(target) + ":";
    for (auto& l : all())
      if (target.empty() || l.find(key) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  // with_target: the lines of `target` as "LEVEL text".
  std::vector<std::string> with_target(std::string_view target) const {
    std::vector<std::string> out;
    const std::string key = std::string(target) + ": ";
    for (auto& l : all()) {
      auto at = l.find(key);
      // "DEBUG kavlo::x: hi" with target "kavlo::x" becomes "DEBUG " + "hi", that is "DEBUG hi".
      if (at != std::string::npos) out.push_back(l.substr(0, at) + l.substr(at + key.size()));
    }
    return out;
  }
  bool has(std::string_view exact) const {
    for (auto& l : all())
      if (l == exact) return true;
    return false;
  }
  bool contains(std::string_view part) const { return count_containing(part) > 0; }
  size_t count_containing(std::string_view part) const {
    size_t n = 0;
    // Each matching line adds one, since the bool converts to 0 or 1.
    for (auto& l : all()) n += l.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard g(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view line) {
    // "<time> <level> <target>: <text>\n"
    auto sp = line.find(' ');
    // Drops the first field: "12:00 INFO t: x\n" becomes "INFO t: x". A line with no space is kept
    // whole.
    std::string rest(line.substr(sp == std::string_view::npos ? 0 : sp + 1));
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    std::lock_guard g(mu());
    lines().push_back(std::move(rest));
  }
};

}  // namespace kavlo::test
