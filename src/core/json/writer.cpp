/*
 * Builds JSON text by appending to one string. Each value method first calls before_value, which
 * uses the stack of open containers and the after_key_ flag to decide whether a comma, newline and
 * indent come first. begin_* push a level, and end_* pop it through close.
 */
#include "core/json/writer.hpp"

#include <cmath>

#include "core/json/decimal.hpp"

namespace kavlo::json {

void escape_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // The unsigned copy keeps bytes 0x80 and up out of the c < 0x20 test, so UTF-8 sequences reach
    // the default branch and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string format_f64(double v) {
  // Plain decimals for magnitudes 1e-5 up to 1e16, d.ddde±x outside them.
  const Decimal d = shortest_decimal(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (-5 < kk && kk <= 16) return plain_decimal(v);
  std::string out = d.negative ? "-" : "";
  // Digits "125" with point 22 fail the plain test and come out as 1.25e21; a single digit gets no
  // decimal point.
  out += d.digits[0];
  if (length > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(kk - 1);
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  // Indents two spaces per open container, so callers must push or pop a level before calling it.
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value right after a key gets no comma or newline, because the key call already wrote them.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_value) out_ += ',';
  level.has_value = true;
  if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({});
  return *this;
}

void Writer::close(char bracket) {
  const bool had = levels_.back().has_value;
  levels_.pop_back();
  // Popping first puts the closing bracket one level shallower than the members; an empty
  // container gets no newline and stays {} or [].
  if (had && style_ == Style::Pretty) newline_indent();
  out_ += bracket;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({});
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  escape_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  escape_string(out_, s);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  out_ += std::isfinite(v) ? format_f64(v) : "null";
  return *this;
}

}  // namespace kavlo::json
