#pragma once
// json::Parser: a streaming JSON reader over one text, one value at a time.
//
// Every read reports the first problem with its fixed message and the
// position where reading stopped (see json::Error). Mapping errors are raised
// as soon as they are seen, so they win over any syntax error further on.
// Most callers describe their records with json/read.hpp instead of calling
// this directly; custom shapes (tagged unions, maps) use the calls below.
//
//   Parser p(text);
//   KAVLO_JSON_TRY(p.begin_object());
//   while (true) {
//     auto key = p.next_key();              // nullopt at the closing brace
//     if (!key) return key.error();
//     if (!*key) break;
//     auto v = p.read_unsigned(65535, "u16");  // the value after the key
//     ...
//   }
//   KAVLO_JSON_TRY(p.end_object());
//   KAVLO_JSON_TRY(p.finish());             // only whitespace may follow

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"

// KAVLO_JSON_TRY returns the error of a failed Status or Result from the enclosing function.
#define KAVLO_JSON_TRY(expr)                                \
  do {                                                      \
    if (auto kavlo_json_try_ = (expr); !kavlo_json_try_) {  \
      return std::move(kavlo_json_try_).error();            \
    }                                                       \
  } while (0)

namespace kavlo::json {

class Parser {
 public:
  // Containers may nest this deep; one more fails with "recursion limit exceeded".
  static constexpr size_t kMaxDepth = 128;

  explicit Parser(std::string_view text) : text_(text) {}

  enum class Next { End, Null, Bool, Number, String, Array, Object, Other };
  // peek tells what the next value starts with, without reading it.
  Result<Next> peek();

  // Scalars; a value of another kind fails with "invalid type: ..., expected <expected>".
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // read_unsigned takes a non-negative integer up to `max` ("invalid value" beyond it).
  Result<uint64_t> read_unsigned(uint64_t max, std::string_view expected);
  Result<int64_t> read_signed(int64_t min, int64_t max, std::string_view expected);
  // read_f64 takes any number.
  Result<double> read_f64(std::string_view expected = "f64");
  // read_string takes a string and checks that it is valid UTF-8.
  Result<std::string> read_string(std::string_view expected = "a string");
  // read_string_bytes takes a string's bytes after escapes, without the UTF-8 check.
  Result<std::string> read_string_bytes(std::string_view expected);
  // read_null takes `null` only.
  Status read_null(std::string_view expected = "unit");
  // take_null consumes a `null` and returns true, or returns false and reads nothing.
  Result<bool> take_null();
  // skip reads one value of any kind and drops it.
  Status skip();

  // A record: an object or a positional array.
  enum class Shape { Object, Array };
  Result<Shape> begin_struct(std::string_view expected);
  Status begin_object(std::string_view expected = "a map");
  Status begin_array(std::string_view expected = "a sequence");
  // next_key reads the next key of the open object, or nullopt before its '}'.
  // The key's value must be read (or skipped) before the next call.
  Result<std::optional<std::string>> next_key();
  // next_element is true when another element of the open array follows.
  Result<bool> next_element();
  Status end_object();
  Status end_array();

  // A tagged value: "Name", or {"Name": value}. With has_value the value
  // follows (read it, then call end_enum); a bare string has none.
  struct Tag {
    std::string name;
    bool has_value = false;
  };
  Result<Tag> begin_enum(std::string_view expected = "variant identifier");
  Status end_enum();

  // finish checks that only whitespace follows the value.
  Status finish();

  // error is `message` at the bytes read so far; peek_error also counts the next byte.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // invalid_type describes the value that comes next (reading it when it is
  // a scalar) as found where `expected` was wanted.
  Error invalid_type(std::string_view expected);

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  struct Frame {
    char open;
    bool first;
  };

  Error error_at(size_t index, std::string message) const;
  // start reads a pending ':' and whitespace; then peek_byte() is the value's first byte.
  Status start();
  void skip_whitespace();
  int peek_byte() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  Status enter(char open);
  Status parse_ident(std::string_view rest);
  Result<Number> parse_number(bool check_range);
  Status scan_fraction_and_exponent();
  Result<double> to_double(size_t begin, bool check_range) const;
  Result<std::string> read_quoted(std::string_view expected, bool validate);
  Status parse_string(std::string& out, bool validate);
  Status parse_escape(std::string& out, bool validate);
  Status parse_unicode_escape(std::string& out, bool validate);
  Result<uint16_t> decode_hex_escape();
  Status ignore_string();
  Status ignore_number();
  Error number_type_error(const Number& n, std::string_view expected) const;

  std::string_view text_;
  size_t pos_ = 0;
  bool pending_colon_ = false;
  std::vector<Frame> frames_;
};

}  // namespace kavlo::json
