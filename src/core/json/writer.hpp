#pragma once
// json::Writer: builds JSON text, compact or pretty, keys in the order written.
//
//   json::Writer w(json::Writer::Style::Pretty);
//   w.begin_object();
//   w.key("entries").begin_array().end_array();
//   w.key("max_size").u64(120);
//   w.end_object();
//   std::string text = std::move(w).take();   // {\n  "entries": [],\n  "max_size": 120\n}
//
// Pretty output puts every member and element on its own line, indented two
// spaces a level, with ": " after keys; empty containers stay "{}" and "[]";
// nothing follows the last bracket. Strings escape '"', '\\' and control
// characters (\b \f \n \r \t, else \u00XX); other bytes are written as they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::json {

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // key starts an object member; its value is the next thing written.
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& boolean(bool v);
  Writer& null();
  Writer& u64(uint64_t v);
  Writer& i64(int64_t v);
  // f64 writes the shortest text that reads back as `v`, always with a point
  // or an exponent (0.0, 12.5, 1e21); NaN and infinities become null.
  Writer& f64(double v);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Level {
    bool has_value = false;
  };
  void before_value();
  void newline_indent();
  void close(char bracket);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// escape_string writes `s` as a JSON string literal, quotes included.
void escape_string(std::string& out, std::string_view s);

// format_f64 is the number text Writer::f64 writes for a finite `v`.
std::string format_f64(double v);

}  // namespace kavlo::json
