/*
 * Implements a pull-style JSON reader over one text: callers ask for the next value as a given
 * kind, and each call either moves pos_ past that value or returns an Error that carries a line
 * and column. Every read and begin call first runs start(), which consumes the ':' left pending by
 * next_key or begin_enum and then any whitespace. A stack of frames records the open containers
 * and whether their first member has been read, so next_key, next_element, end_object and
 * end_array can require or reject commas. skip() walks unwanted values with its own stack, under
 * the same depth limit.
 */
#include "core/json/parser.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>

#include "core/utf8.hpp"

namespace kavlo::json {

namespace {

// Fixed message texts, shared so every path that hits the same failure reports the same words.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_whitespace(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes any code point below 0x110000, surrogates included, the UTF-8 way.
void push_code_point(std::string& out, uint32_t cp) {
  // Unpaired surrogates are encoded like any other unit, so 0xD800 gives the bytes ED A0 80.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Error Parser::error_at(size_t index, std::string message) const {
  index = std::min(index, text_.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(std::move(message), line, index - line_start);
}

// error reports the bytes already consumed on the line; peek_error also counts the byte under
// pos_, so the position includes the byte that caused the failure.
Error Parser::error(std::string message) const { return error_at(pos_, std::move(message)); }
Error Parser::peek_error(std::string message) const { return error_at(pos_ + 1, std::move(message)); }

void Parser::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Must run before reading any value: after next_key or begin_enum it requires and consumes the
// ':', so the next value read is the member's value. A missing ':' or the end of the text fails
// here.
Status Parser::start() {
  if (pending_colon_) {
    skip_whitespace();
    const int c = peek_byte();
    if (c == -1) return peek_error(std::string(kEofObject));
    if (c != ':') return peek_error("expected `:`");
    ++pos_;
    pending_colon_ = false;
  }
  skip_whitespace();
  return {};
}

// Pushes a frame with first=true; once kMaxDepth containers are open, the opening byte is refused
// with the recursion error instead of being consumed.
Status Parser::enter(char open) {
  if (frames_.size() >= kMaxDepth) return peek_error(std::string(kRecursionLimit));
  ++pos_;
  frames_.push_back({open, true});
  return {};
}

// Matches the rest of a keyword after its first byte has been consumed; a mismatching byte is
// consumed as well, so the error column includes it.
Status Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error(std::string(kEofValue));
    if (text_[pos_++] != expected) return error("expected ident");
  }
  return {};
}

// Classifies the next value by its first byte without consuming it, although start() has already
// consumed any pending ':' and whitespace; End means the text has run out.
Result<Parser::Next> Parser::peek() {
  KAVLO_JSON_TRY(start());
  switch (peek_byte()) {
    case -1: return Next::End;
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    default: return is_digit(peek_byte()) || peek_byte() == '-' ? Next::Number : Next::Other;
  }
}

// ---- numbers

Status Parser::scan_fraction_and_exponent() {
  // A '.' must be followed by at least one digit: "1." at the end of the text reports EOF, and
  // "1.x" reports an invalid number.
  if (peek_byte() == '.') {
    ++pos_;
    size_t digits = 0;
    while (is_digit(peek_byte())) ++pos_, ++digits;
    if (digits == 0) {
      return peek_byte() == -1 ? peek_error(std::string(kEofValue)) : peek_error(std::string(kInvalidNumber));
    }
  }
  // After 'e' comes an optional sign, then one byte is consumed before it is tested, so "1ex"
  // reports its error with the 'x' counted as read.
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    const int c = peek_byte();
    if (c == -1) return error(std::string(kEofValue));
    ++pos_;
    if (!is_digit(c)) return error(std::string(kInvalidNumber));
    while (is_digit(peek_byte())) ++pos_;
  }
  return {};
}

// Converts the text between begin and pos_, whose syntax the scanner has already checked; any
// from_chars failure is treated as out of range and classified below.
Result<double> Parser::to_double(size_t begin, bool check_range) const {
  const char* first = text_.data() + begin;
  const char* last = text_.data() + pos_;
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc()) return d;
  // Out of range: tell overflow from underflow by the decimal exponent.
  const bool negative = *first == '-';
  int64_t magnitude = 0;  // position of the first significant digit relative to the point
  bool nonzero = false;
  bool after_point = false;
  const char* p = negative ? first + 1 : first;
  // The first significant digit sets magnitude to 1 and each further integer digit adds one, so
  // "123.4" gives 3; each zero after the point and before the first significant digit subtracts
  // one, so "0.004" gives -2, that is 0.4 × 10^-2.
  for (; p < last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
    } else if (!nonzero) {
      if (*p != '0') {
        nonzero = true;
        if (!after_point) magnitude = 1;
      } else if (after_point) {
        --magnitude;
      }
    } else if (!after_point) {
      ++magnitude;
    }
  }
  int64_t exponent = 0;
  if (p < last) {
    ++p;
    bool neg_exp = false;
    if (*p == '+' || *p == '-') neg_exp = *p++ == '-';
    // The exponent saturates at 1e9, so a very long run of exponent digits cannot overflow
    // int64_t.
    for (; p < last; ++p) exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
    if (neg_exp) exponent = -exponent;
  }
  // The value is about 0.d × 10^(magnitude + exponent), so a positive sum means overflow: "1e400"
  // gives 1 + 400. Otherwise the value underflowed and becomes a zero with the number's sign.
  if (nonzero && magnitude + exponent > 0) {
    if (check_range) return error("number out of range");
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return negative ? -0.0 : 0.0;
}

// Reads a number into the narrowest kind that holds it: U64 for non-negative integers, I64 for
// negative integers down to -2^63, and F64 for fractions, exponents, -0 and integers wider than 64
// bits.
Result<Parser::Number> Parser::parse_number(bool check_range) {
  const size_t begin = pos_;
  bool positive = true;
  if (peek_byte() == '-') {
    ++pos_;
    positive = false;
  }
  const int c = peek_byte();
  if (c == -1) return error(std::string(kEofValue));
  ++pos_;
  uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    // Only one leading zero.
    if (is_digit(peek_byte())) return peek_error(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (is_digit(peek_byte())) {
      const auto digit = static_cast<uint64_t>(peek_byte() - '0');
      // Overflow is tested before multiplying: 1844674407370955161 followed by the digit 5 gives
      // exactly UINT64_MAX, but followed by 6 it does not fit, so the whole number is read again
      // as a double.
      if (significand > (kMax - digit) / 10) {
        // Too large for 64 bits: read on as a float.
        is_float = true;
        while (is_digit(peek_byte())) ++pos_;
        break;
      }
      ++pos_;
      significand = significand * 10 + digit;
    }
  } else {
    return error(std::string(kInvalidNumber));
  }
  // A fraction or an exponent makes even an integer-looking value F64: "10e2" yields the double
  // 1000.0.
  if (peek_byte() == '.' || peek_byte() == 'e' || peek_byte() == 'E') {
    KAVLO_JSON_TRY(scan_fraction_and_exponent());
    is_float = true;
  }
  Number n;
  if (is_float) {
    auto d = to_double(begin, check_range);
    if (!d) return std::move(d).error();
    n.kind = Number::F64;
    n.f = *d;
  } else if (positive) {
    n.kind = Number::U64;
    n.u = significand;
  } else if (significand == 0) {
    // -0 has no integer form.
    n.kind = Number::F64;
    n.f = -0.0;
  } else if (significand <= uint64_t{1} << 63) {
    n.kind = Number::I64;
    n.i = static_cast<int64_t>(0 - significand);
  } else {
    n.kind = Number::F64;
    n.f = -static_cast<double>(significand);
  }
  return n;
}

// Checks number syntax the way parse_number does but keeps no value, so a skipped number never
// fails because of its size. "1." at the end of the text reports an invalid number here, not EOF.
Status Parser::ignore_number() {
  if (peek_byte() == '-') ++pos_;
  const int c = peek_byte();
  if (c != -1) ++pos_;
  if (c == '0') {
    if (is_digit(peek_byte())) return peek_error(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_byte())) ++pos_;
  } else {
    return error(std::string(kInvalidNumber));
  }
  if (peek_byte() == '.') {
    ++pos_;
    size_t digits = 0;
    while (is_digit(peek_byte())) ++pos_, ++digits;
    if (digits == 0) return peek_error(std::string(kInvalidNumber));
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    const int e = peek_byte();
    if (e != -1) ++pos_;
    if (!is_digit(e)) return error(std::string(kInvalidNumber));
    while (is_digit(peek_byte())) ++pos_;
  }
  return {};
}

Error Parser::number_type_error(const Number& n, std::string_view expected) const {
  switch (n.kind) {
    case Number::U64: return error(json::invalid_type(found::unsigned_int(n.u), expected));
    case Number::I64: return error(json::invalid_type(found::signed_int(n.i), expected));
    case Number::F64: break;
  }
  return error(json::invalid_type(found::floating(n.f), expected));
}

// ---- strings

Result<uint16_t> Parser::decode_hex_escape() {
  // With fewer than four bytes left, pos_ jumps to the end so the EOF error is reported there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error(std::string(kEofString));
  }
  uint16_t v = 0;
  bool ok = true;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + k]);
    if (h < 0) ok = false;
    v = static_cast<uint16_t>((v << 4) | (h < 0 ? 0 : h));
  }
  pos_ += 4;
  if (!ok) return error(std::string(kInvalidEscape));
  return v;
}

Status Parser::parse_unicode_escape(std::string& out, bool validate) {
  auto first = decode_hex_escape();
  if (!first) return std::move(first).error();
  uint16_t n = *first;
  if (validate && n >= 0xDC00 && n <= 0xDFFF) return error(std::string(kLoneSurrogate));
  while (true) {
    if (n < 0xD800 || n > 0xDBFF) {
      push_code_point(out, n);
      return {};
    }
    // A leading surrogate: its trailing half must follow as another \u escape.
    const uint16_t lead = n;
    if (pos_ >= text_.size()) return error(std::string(kEofString));
    if (text_[pos_] != '\\') {
      if (validate) {
        ++pos_;
        return error(std::string(kEndOfHexEscape));
      }
      push_code_point(out, lead);
      return {};
    }
    ++pos_;
    if (pos_ >= text_.size()) return error(std::string(kEofString));
    if (text_[pos_] != 'u') {
      if (validate) {
        ++pos_;
        return error(std::string(kEndOfHexEscape));
      }
      push_code_point(out, lead);
      return parse_escape(out, validate);
    }
    ++pos_;
    auto second = decode_hex_escape();
    if (!second) return std::move(second).error();
    const uint16_t trail = *second;
    if (trail < 0xDC00 || trail > 0xDFFF) {
      if (validate) return error(std::string(kLoneSurrogate));
      push_code_point(out, lead);
      n = trail;
      continue;
    }
    push_code_point(out, ((static_cast<uint32_t>(lead - 0xD800) << 10) | (trail - 0xDC00)) + 0x10000);
    return {};
  }
}

// Called with pos_ just after a backslash; each single-letter escape appends its byte, and any
// other letter is an invalid escape.
Status Parser::parse_escape(std::string& out, bool validate) {
  if (pos_ >= text_.size()) return error(std::string(kEofString));
  switch (text_[pos_++]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out, validate);
    default: return error(std::string(kInvalidEscape));
  }
  return {};
}

// parse_string reads after the opening quote up to and including the closing one.
// Without `validate`, control characters, lone surrogates and bad UTF-8 pass.
Status Parser::parse_string(std::string& out, bool validate) {
  const size_t n = text_.size();
  while (true) {
    const size_t run = pos_;
    // Plain bytes are copied in runs, not one at a time; a run stops at a quote, at a backslash,
    // or, with validate, at a control byte below 0x20.
    while (pos_ < n) {
      const auto ch = static_cast<unsigned char>(text_[pos_]);
      if (ch == '"' || ch == '\\' || (validate && ch < 0x20)) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ == n) return error(std::string(kEofString));
    const char ch = text_[pos_++];
    if (ch == '"') {
      // UTF-8 is checked once on the whole decoded string, so bytes produced by escapes are
      // checked together with the raw ones.
      if (validate && !valid_utf8(out)) return error("invalid unicode code point");
      return {};
    }
    if (ch == '\\') {
      KAVLO_JSON_TRY(parse_escape(out, validate));
      continue;
    }
    // Reached only with validate: a raw control byte inside a string.
    return error(std::string(kControlCharacter));
  }
}

// Passes over a string that will not be used, with strict syntax rules but no decoding and no
// UTF-8 check; a raw control byte always fails here.
Status Parser::ignore_string() {
  const size_t n = text_.size();
  while (true) {
    while (pos_ < n) {
      const auto ch = static_cast<unsigned char>(text_[pos_]);
      if (ch == '"' || ch == '\\' || ch < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) return error(std::string(kEofString));
    const char ch = text_[pos_++];
    if (ch == '"') return {};
    if (ch != '\\') return error(std::string(kControlCharacter));
    if (pos_ >= n) return error(std::string(kEofString));
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        // Pairing is not checked here: whoever reads the value would decide.
        auto v = decode_hex_escape();
        if (!v) return std::move(v).error();
        break;
      }
      default: return error(std::string(kInvalidEscape));
    }
  }
}

// ---- scalars

Error Parser::invalid_type(std::string_view expected) {
  switch (peek_byte()) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      return error(json::invalid_type(found::unit(), expected));
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      return error(json::invalid_type(found::boolean(true), expected));
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      return error(json::invalid_type(found::boolean(false), expected));
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = parse_string(s, true); !r) return std::move(r).error();
      return error(json::invalid_type(found::string(s), expected));
    }
    case '[': return error(json::invalid_type(found::sequence(), expected));
    case '{': return error(json::invalid_type(found::map(), expected));
    default:
      if (peek_byte() == '-' || is_digit(peek_byte())) {
        auto n = parse_number(true);
        if (!n) return std::move(n).error();
        return number_type_error(*n, expected);
      }
      return peek_error(std::string(kExpectedValue));
  }
}

// Accepts only true or false; any other value becomes an invalid-type error that names what was
// found.
Result<bool> Parser::read_bool(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  switch (peek_byte()) {
    case -1: return peek_error(std::string(kEofValue));
    case 't':
      ++pos_;
      KAVLO_JSON_TRY(parse_ident("rue"));
      return true;
    case 'f':
      ++pos_;
      KAVLO_JSON_TRY(parse_ident("alse"));
      return false;
    default: return invalid_type(expected);
  }
}

// A number above max, or a negative one, is an invalid value; a fraction or exponent form is an
// invalid type, so "1.0" is refused where an integer is expected.
Result<uint64_t> Parser::read_unsigned(uint64_t max, std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  auto n = parse_number(true);
  if (!n) return std::move(n).error();
  switch (n->kind) {
    case Number::U64:
      if (n->u <= max) return n->u;
      return error(invalid_value(found::unsigned_int(n->u), expected));
    case Number::I64:
      if (n->i >= 0 && static_cast<uint64_t>(n->i) <= max) return static_cast<uint64_t>(n->i);
      return error(invalid_value(found::signed_int(n->i), expected));
    case Number::F64: break;
  }
  return number_type_error(*n, expected);
}

// Works like read_unsigned but within [min, max]: with -128 and 127, both 200 and -129 are invalid
// values.
Result<int64_t> Parser::read_signed(int64_t min, int64_t max, std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  auto n = parse_number(true);
  if (!n) return std::move(n).error();
  switch (n->kind) {
    case Number::U64:
      if (max >= 0 && n->u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n->u);
      return error(invalid_value(found::unsigned_int(n->u), expected));
    case Number::I64:
      if (n->i >= min && n->i <= max) return n->i;
      return error(invalid_value(found::signed_int(n->i), expected));
    case Number::F64: break;
  }
  return number_type_error(*n, expected);
}

// Any number is accepted; integers are converted, so one above 2^53 may round. A literal out of
// double range fails through parse_number's range check.
Result<double> Parser::read_f64(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  auto n = parse_number(true);
  if (!n) return std::move(n).error();
  switch (n->kind) {
    case Number::U64: return static_cast<double>(n->u);
    case Number::I64: return static_cast<double>(n->i);
    case Number::F64: break;
  }
  return n->f;
}

Result<std::string> Parser::read_string(std::string_view expected) { return read_quoted(expected, true); }

// Without validation, raw control bytes, lone surrogate escapes and invalid UTF-8 are kept in the
// result as bytes.
Result<std::string> Parser::read_string_bytes(std::string_view expected) { return read_quoted(expected, false); }

Result<std::string> Parser::read_quoted(std::string_view expected, bool validate) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '"') return invalid_type(expected);
  ++pos_;
  std::string out;
  KAVLO_JSON_TRY(parse_string(out, validate));
  return out;
}

Status Parser::read_null(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != 'n') return invalid_type(expected);
  ++pos_;
  return parse_ident("ull");
}

// Consumes null if it comes next and reports whether it did; anything else is left for the caller,
// with start() already run.
Result<bool> Parser::take_null() {
  KAVLO_JSON_TRY(start());
  if (peek_byte() != 'n') return false;
  ++pos_;
  KAVLO_JSON_TRY(parse_ident("ull"));
  return true;
}

Status Parser::skip() {
  KAVLO_JSON_TRY(start());
  // Iterative, so the depth of a skipped value costs no stack; it still
  // counts against the nesting limit.
  std::vector<char> open;
  while (true) {
    skip_whitespace();
    bool opened = false;
    const int c = peek_byte();
    switch (c) {
      case -1: return peek_error(std::string(kEofValue));
      case 'n': ++pos_; KAVLO_JSON_TRY(parse_ident("ull")); break;
      case 't': ++pos_; KAVLO_JSON_TRY(parse_ident("rue")); break;
      case 'f': ++pos_; KAVLO_JSON_TRY(parse_ident("alse")); break;
      case '"': ++pos_; KAVLO_JSON_TRY(ignore_string()); break;
      case '[':
      case '{':
        // Depth counts the parser's own open frames plus those opened while skipping, so a skipped
        // value cannot nest past kMaxDepth either.
        if (frames_.size() + open.size() >= kMaxDepth) return peek_error(std::string(kRecursionLimit));
        ++pos_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          KAVLO_JSON_TRY(ignore_number());
          break;
        }
        return peek_error(std::string(kExpectedValue));
    }
    if (open.empty()) return {};
    // What follows: a comma, the end of the container (maybe several), or
    // the first element of a container just opened.
    bool accept_comma = !opened;
    while (true) {
      skip_whitespace();
      const int d = peek_byte();
      const char frame = open.back();
      // accept_comma is false right after an opening bracket, so "[,1]" fails; after a bracket
      // closes one container, the outer one may take its comma next, as in "[[1],2]".
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (d == -1) return peek_error(std::string(frame == '[' ? kEofList : kEofObject));
      if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Inside an object, each member's key and ':' are read and discarded here, so the next pass of
    // the loop reads the member's value.
    if (open.back() == '{') {
      skip_whitespace();
      const int k = peek_byte();
      if (k == -1) return peek_error(std::string(kEofObject));
      if (k != '"') return peek_error("key must be a string");
      ++pos_;
      KAVLO_JSON_TRY(ignore_string());
      skip_whitespace();
      const int colon = peek_byte();
      if (colon == -1) return peek_error(std::string(kEofObject));
      if (colon != ':') return peek_error("expected `:`");
      ++pos_;
    }
  }
}

// ---- containers

Result<Parser::Shape> Parser::begin_struct(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '[' && c != '{') return invalid_type(expected);
  KAVLO_JSON_TRY(enter(static_cast<char>(c)));
  return c == '[' ? Shape::Array : Shape::Object;
}

Status Parser::begin_object(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '{') return invalid_type(expected);
  return enter('{');
}

Status Parser::begin_array(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c != '[') return invalid_type(expected);
  return enter('[');
}

// Returns the next key of the innermost object, or nothing when '}' comes next, leaving it for
// end_object to consume. A comma is required between members and refused before the first; the
// key's ':' is left pending for the next read.
Result<std::optional<std::string>> Parser::next_key() {
  assert(!frames_.empty() && frames_.back().open == '{' && !pending_colon_);
  Frame& frame = frames_.back();
  skip_whitespace();
  int c = peek_byte();
  if (c == '}') return std::optional<std::string>();
  if (c == -1) return peek_error(std::string(kEofObject));
  if (c == ',' && !frame.first) {
    ++pos_;
    skip_whitespace();
    c = peek_byte();
  } else if (frame.first) {
    frame.first = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (c == '"') {
    ++pos_;
    std::string key;
    KAVLO_JSON_TRY(parse_string(key, true));
    pending_colon_ = true;
    return std::optional<std::string>(std::move(key));
  }
  // A ',' followed by '}' is a trailing comma.
  if (c == '}') return peek_error(std::string(kTrailingComma));
  if (c == -1) return peek_error(std::string(kEofValue));
  return peek_error("key must be a string");
}

// Works like next_key for arrays: true means an element follows and pos_ is on it; false means ']'
// comes next, left for end_array.
Result<bool> Parser::next_element() {
  assert(!frames_.empty() && frames_.back().open == '[');
  Frame& frame = frames_.back();
  skip_whitespace();
  int c = peek_byte();
  if (c == ']') return false;
  if (c == -1) return peek_error(std::string(kEofList));
  if (c == ',' && !frame.first) {
    ++pos_;
    skip_whitespace();
    c = peek_byte();
  } else if (frame.first) {
    frame.first = false;
  } else {
    return peek_error("expected `,` or `]`");
  }
  if (c == ']') return peek_error(std::string(kTrailingComma));
  if (c == -1) return peek_error(std::string(kEofValue));
  return true;
}

// Consumes the object's '}' and pops its frame; if members remain, they are reported as a trailing
// comma or as trailing characters.
Status Parser::end_object() {
  assert(!frames_.empty() && frames_.back().open == '{');
  skip_whitespace();
  switch (peek_byte()) {
    case '}':
      ++pos_;
      frames_.pop_back();
      return {};
    case ',': return peek_error(std::string(kTrailingComma));
    case -1: return peek_error(std::string(kEofObject));
    default: return peek_error(std::string(kTrailingCharacters));
  }
}

// A comma may still follow the last element read: "[1,]" gives a trailing comma, and "[1,2]" with
// only one element read gives trailing characters.
Status Parser::end_array() {
  assert(!frames_.empty() && frames_.back().open == '[');
  skip_whitespace();
  switch (peek_byte()) {
    case ']':
      ++pos_;
      frames_.pop_back();
      return {};
    case ',':
      ++pos_;
      skip_whitespace();
      return peek_byte() == ']' ? peek_error(std::string(kTrailingComma))
                                : peek_error(std::string(kTrailingCharacters));
    case -1: return peek_error(std::string(kEofList));
    default: return peek_error(std::string(kTrailingCharacters));
  }
}

// An enum is either a bare string or a one-member object {"Name": value}. For the object form, the
// frame is opened and marked past its first member, and the ':' is left pending so the next read
// gets the variant's content; end_enum then closes it.
Result<Parser::Tag> Parser::begin_enum(std::string_view expected) {
  KAVLO_JSON_TRY(start());
  const int c = peek_byte();
  if (c == -1) return peek_error(std::string(kEofValue));
  if (c == '"') {
    auto name = read_string(expected);
    if (!name) return std::move(name).error();
    return Tag{std::move(*name), false};
  }
  // Anything other than a string or '{' gives "expected value", not an invalid-type error.
  if (c != '{') return peek_error(std::string(kExpectedValue));
  KAVLO_JSON_TRY(enter('{'));
  frames_.back().first = false;
  auto name = read_string(expected);
  if (!name) return std::move(name).error();
  pending_colon_ = true;
  return Tag{std::move(*name), true};
}

// After the variant's content only the closing '}' may follow; a second member is refused.
Status Parser::end_enum() {
  assert(!frames_.empty() && frames_.back().open == '{' && !pending_colon_);
  skip_whitespace();
  const int c = peek_byte();
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
    return {};
  }
  if (c == -1) return error(std::string(kEofObject));
  return error(std::string(kExpectedValue));
}

// Call once the top-level value has been read: only whitespace may remain.
Status Parser::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return peek_error(std::string(kTrailingCharacters));
  return {};
}

}  // namespace kavlo::json
