/*
 * Converts connection statuses to and from their display names, and formats and parses RFC 3339
 * UTC timestamps. Parsing walks the text with Scan, which keeps only the first error, then checks
 * ranges and applies the offset. A leap second is carried both ways as second 59 with nanos of one
 * second or more.
 */
#include "client/stats/metrics.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/civil_time.hpp"
#include "core/parse_int.hpp"

namespace kavlo::stats {
namespace {

// The order follows the numeric values of ConnectionStatus: both lookups cast between array index
// and enum, so the two orders must match.
constexpr std::array<std::string_view, 4> kStatusNames{"Disconnected", "Connecting", "Connected", "Reconnecting"};

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 and 2024 are leap years, 1900 is not. m must be 1 to 12.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTooLong = "trailing input";

// Cursor over the date text; each step fails with the date parser's wording.
struct Scan {
  std::string_view s;
  const char* error = nullptr;

  bool digits(size_t n, unsigned& out) {
    // A bad character within the field is reported before the field's end.
    const std::string_view field = s.substr(0, n);
    const auto value = parse_digits<unsigned>(field);
    if (!field.empty() && !value) return fail(kInvalid);
    if (field.size() < n) return fail(kTooShort);
    out = *value;
    s.remove_prefix(n);
    return true;
  }
  bool literal(std::string_view options) {
    if (s.empty()) return fail(kTooShort);
    if (options.find(s[0]) == std::string_view::npos) return fail(kInvalid);
    s.remove_prefix(1);
    return true;
  }
  bool fail(const char* e) {
    // Only the first failure is kept, so a later check cannot overwrite the message.
    if (error == nullptr) error = e;
    return false;
  }
};

}  // namespace

std::string_view connection_status_name(ConnectionStatus s) { return kStatusNames[static_cast<size_t>(s)]; }

std::optional<ConnectionStatus> connection_status_from_name(std::string_view name) {
  for (size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<ConnectionStatus>(i);
  return std::nullopt;
}

std::string format_rfc3339(UtcTime t) {
  // A leap second is kept as second 59 with a fraction of a second or more.
  const bool leap = t.nanos >= 1'000'000'000;
  const uint32_t nanos = leap ? t.nanos - 1'000'000'000 : t.nanos;
  const CivilTime c = civil_from_unix(t.secs);
  const unsigned rem = c.second_of_day;
  std::string out = format_iso_year(c.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, rem / 3600, rem % 3600 / 60,
                     rem % 60 + (leap ? 1 : 0));
  if (nanos != 0) {
    // The shortest exact width of 3, 6 or 9 digits is used: 1'500'000 nanos gives .001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string* error) {
  Scan sc{text};
  unsigned year, month, day, hour, minute, second;
  bool ok = sc.digits(4, year) && sc.literal("-") && sc.digits(2, month) && sc.literal("-") && sc.digits(2, day) &&
            sc.literal("Tt ") && sc.digits(2, hour) && sc.literal(":") && sc.digits(2, minute) && sc.literal(":") &&
            sc.digits(2, second);
  uint32_t nanos = 0;
  if (ok && !sc.s.empty() && sc.s[0] == '.') {
    sc.s.remove_prefix(1);
    size_t n = 0;
    uint32_t scale = 100'000'000;
    while (!sc.s.empty() && sc.s[0] >= '0' && sc.s[0] <= '9') {
      // Digits past the ninth are read and dropped.
      if (n < 9) nanos += static_cast<uint32_t>(sc.s[0] - '0') * scale;
      scale /= 10;
      ++n;
      sc.s.remove_prefix(1);
    }
    if (n == 0) ok = sc.fail(sc.s.empty() ? kTooShort : kInvalid);
  }
  int64_t offset = 0;
  if (ok) {
    if (sc.s.empty()) {
      ok = sc.fail(kTooShort);
    } else if (sc.s[0] == 'Z' || sc.s[0] == 'z') {
      sc.s.remove_prefix(1);
    } else {
      // The sign is read before literal consumes it.
      const char sign = sc.s[0];
      unsigned oh = 0, om = 0;
      ok = sc.literal("+-") && sc.digits(2, oh) && sc.literal(":") && sc.digits(2, om);
      if (ok && (oh >= 24 || om >= 60)) ok = sc.fail(kOutOfRange);
      // +05:30 gives 19800, which is subtracted below: 10:00+05:30 becomes 04:30 UTC.
      offset = (sign == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
    }
  }
  // Day limits use the parsed year; second 60 passes this check and is folded below.
  if (ok && (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
             second > 60))
    ok = sc.fail(kOutOfRange);
  if (ok && !sc.s.empty()) ok = sc.fail(kTooLong);
  if (!ok) {
    if (error) *error = sc.error;
    return std::nullopt;
  }
  // This matches format_rfc3339: a leap second becomes 59 plus a full second of nanos.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  const int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return UtcTime{local - offset, nanos};
}

}  // namespace kavlo::stats
