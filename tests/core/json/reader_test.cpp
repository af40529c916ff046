/*
 * Tests the JSON reader, which decodes text into C++ structs through Record descriptions built
 * from field() entries, typed value readers and per-field defaults. read() runs a Parser over the
 * text with one top-level reader and returns either the value or an error whose display() gives
 * the message with its line and column. A Record accepts an object keyed by field name, or a
 * positional array; with ShortArray::Defaults that array may leave off trailing fields. Parser
 * also exposes skip(), begin_enum(), end_enum() and finish() for code that walks the token stream
 * by hand.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"

namespace kavlo::json {
namespace {

enum class Color { Red, Green, Blue };

struct Inner {
  uint16_t port = 0;
  std::string name;
};

// The member initialisers are the values that or_default() fields keep when absent; for example,
// "{}" leaves port at 1080.
struct Sample {
  bool flag = false;
  uint16_t port = 1080;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  Inner inner;
  Color color = Color::Red;
  uint64_t big = 0;
};

// A function-local static builds the field table once and shares it across every read. Field order
// is also the positional order, so [1, "n"] sets port and then name.
const Record<Inner>& inner_record() {
  // Neither field has a default, so both are required in object form, and an array shorter than
  // two fails with "invalid length".
  static const Record<Inner> r("struct Inner", {
      field("port", &Inner::port, u16()),
      field("name", &Inner::name, string()),
  });
  return r;
}

const Record<Sample>& sample_record() {
  // The label "struct Sample" is the expected-type text in type errors. Every field has a default;
  // tags uses or_value so that an absent key gives {"default"} instead of an empty list. "colour"
  // names the same slot as "color", so giving both counts as a duplicate.
  static const Record<Sample> r(
      "struct Sample",
      {
          field("flag", &Sample::flag, boolean()).or_default(),
          field("port", &Sample::port, u16()).or_default(),
          field("label", &Sample::label, optional(string())).or_default(),
          field("tags", &Sample::tags, string_list()).or_value({"default"}),
          field("inner", &Sample::inner, ValueReader<Inner>(inner_record())).or_default(),
          field("color", &Sample::color,
                variant<Color>({{"Red", Color::Red}, {"Green", Color::Green}, {"Blue", Color::Blue}}))
              .alias("colour")
              .or_default(),
          field("big", &Sample::big, u64()).or_default(),
      },
      ShortArray::Defaults);
  return r;
}

// Reduces a read to "ok" or the error's display text, so each table row compares a single string.
std::string outcome(std::string_view text) {
  auto r = read(text, sample_record());
  return r ? "ok" : r.error().display();
}

// Columns count the characters consumed on the current line; they are 0 when nothing has been
// read. In {"flag": "x"}, the closing quote of "x" is the 12th character, so the error reads
// column 12. For {"tags": {}}, the column is 9, the space before the brace.
TEST(JsonReader, ErrorTextsAndPositions) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      // Scalars of the wrong kind point just past the value; containers before it.
      {R"({"flag": "x"})", "invalid type: string \"x\", expected a boolean at line 1 column 12"},
      {R"({"flag": "a\"b\\c\n"})", R"(invalid type: string "a\"b\\c\n", expected a boolean at line 1 column 20)"},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"port": 65535})", "ok"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 12"},
      {R"({"port": 1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 12"},
      {R"({"port": null})", "invalid type: unit value, expected u16 at line 1 column 13"},
      {R"({"port": true})", "invalid type: boolean `true`, expected u16 at line 1 column 13"},
      {R"({"tags": {}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"tags": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"label": null})", "ok"},
      {R"({"label": 5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\n  \"flag\": \"x\"\n}", "invalid type: string \"x\", expected a boolean at line 2 column 13"},
      // Records: duplicates, missing fields, positional form.
      {R"({"flag": true, "flag": @@)", "duplicate field `flag` at line 1 column 21"},
      {R"({"color": "Red", "colour": "Blue"})", "duplicate field `color` at line 1 column 25"},
      {R"({"inner": {"port": 1}})", "missing field `name` at line 1 column 21"},
      {R"({"inner": {"port": 1, "name": "n"}})", "ok"},
      {R"({"inner": [1]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 13"},
      {R"({"inner": [1, "n", 2]})", "trailing characters at line 1 column 20"},
      {R"([true, 8080])", "ok"},
      {R"([true, 8080, null, [], [1, "n"], "Green", 5, 6])", "trailing characters at line 1 column 46"},
      {R"([true,])", "trailing comma at line 1 column 7"},
      // Variants.
      {R"({"color": "green"})", "unknown variant `green`, expected one of `Red`, `Green`, `Blue` at line 1 column 17"},
      {R"({"color": {"Blue": null}})", "ok"},
      {R"({"color": {"Blue": 1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"color": 5})", "expected value at line 1 column 11"},
      // Unknown keys are skipped whole, but must still be well-formed.
      {R"({"unknown": {"a": [1, -2.5e3, {"b": null}], "c": "\u00e9"}, "port": 7})", "ok"},
      {R"({"unknown": [1, 2,]})", "expected value at line 1 column 19"},
      {R"({"unknown": {"a" 1}})", "expected `:` at line 1 column 18"},
      {R"({"unknown": "\q"})", "invalid escape at line 1 column 15"},
      // Syntax.
      {R"({"flag": true}x)", "trailing characters at line 1 column 15"},
      {"{\"flag\": true} \r\n\t ", "ok"},
      {R"({"flag": tru})", "expected ident at line 1 column 13"},
      {R"({"flag" true})", "expected `:` at line 1 column 9"},
      {R"({"flag": true "port": 1})", "expected `,` or `}` at line 1 column 15"},
      {R"({"tags": ["a" "b"]})", "expected `,` or `]` at line 1 column 15"},
      {R"({"flag": true,})", "trailing comma at line 1 column 15"},
      {R"({1: 2})", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"flag": true)", "EOF while parsing an object at line 1 column 13"},
      {R"({"tags": ["a")", "EOF while parsing a list at line 1 column 13"},
      {R"({"label": "ab)", "EOF while parsing a string at line 1 column 13"},
      {R"({"flag": +1})", "expected value at line 1 column 10"},
  };
  // Out-of-range integers are "invalid value", while floats, null (shown as "unit value") and
  // booleans are "invalid type". A number written with an exponent, such as 1e3, counts as a float
  // and prints as 1000.0. A duplicate key fails at the closing quote of the second key, before its
  // value is read, so the bad "@@" after it is never reached. The duplicate error names the field
  // as `color` even when it was written as "colour".
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Missing fields are reported at the record's closing brace, column 21 in the Inner case. A
    // positional array with more elements than there are fields fails as trailing characters after
    // the last field.
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

TEST(JsonReader, Strings) {
  const struct {
    const char* text;
    std::string want;  // the label read, or the error
  } kCases[] = {
      {R"({"label": "a\u00e9\ud83d\ude00\n\/\b\f\r\t"})", "a\xc3\xa9\xf0\x9f\x98\x80\n/\b\f\r\t"},
      {R"({"label": "\u0000"})", std::string("\0", 1)},
      {R"({"label": "\ud83d"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"label": "\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"label": "\ude00"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"label": "\x"})", "invalid escape at line 1 column 13"},
      {R"({"label": "\u12G4"})", "invalid escape at line 1 column 17"},
      {R"({"label": "\u12)", "EOF while parsing a string at line 1 column 15"},
      {"{\"label\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"label\": \"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"label\": \"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 15"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text, sample_record());
    std::string got = r ? r->label.value_or("<none>") : r.error().display();
    EXPECT_EQ(got, c.want);
  }
}

// The u64 maximum reads as an integer, while one more falls back to a double and is then a type
// error. "-0" is read as a float, and the i64 minimum stays an integer, so it is a value error.
// 1e400 overflows to "number out of range", while 1e-400 underflows to 0.0. A leading zero, a bare
// dot, a bare "e" and a lone minus are each "invalid number". "1." at end of input instead reports
// EOF.
TEST(JsonReader, Numbers) {
  const struct {
    const char* text;
    const char* want;  // `big` read, or the error
  } kCases[] = {
      {R"({"big": 18446744073709551615})", "18446744073709551615"},
      {R"({"big": 0})", "0"},
      {R"({"big": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {R"({"big": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {R"({"big": -9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 28"},
      {R"({"big": 1e400})", "number out of range at line 1 column 13"},
      {R"({"big": 1e-400})", "invalid type: floating point `0.0`, expected u64 at line 1 column 14"},
      {R"({"big": 0.000001})", "invalid type: floating point `0.000001`, expected u64 at line 1 column 16"},
      {R"({"big": 01})", "invalid number at line 1 column 10"},
      {R"({"big": 1.})", "invalid number at line 1 column 11"},
      {R"({"big": 1e})", "invalid number at line 1 column 11"},
      {R"({"big": -})", "invalid number at line 1 column 10"},
      {R"({"big": 1.)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text, sample_record());
    std::string got = r ? std::to_string(r->big) : r.error().display();
    EXPECT_EQ(got, c.want);
  }

  // f64() takes both float and integer literals, so "-7" gives -7.0.
  auto f = read<double>("-2.5e-3", f64());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, -0.0025);
  auto i = read<double>("-7", f64());
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, -7.0);
}

TEST(JsonReader, DecodesEveryField) {
  // The object mixes forms: the "colour" alias sets color, and inner is given positionally. An
  // explicit empty tags list overrides the or_value default.
  auto r = read(R"({"flag": true, "port": 8080, "label": "x", "tags": [], "inner": [1, "n"],
                   "colour": "Blue", "big": 42})",
                sample_record());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->label, "x");
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->inner.port, 1);
  EXPECT_EQ(r->inner.name, "n");
  EXPECT_EQ(r->color, Color::Blue);
  EXPECT_EQ(r->big, 42u);

  // Absent fields take their defaults, in object and in short array form alike.
  for (const char* text : {"{}", "[]", "[false]"}) {
    SCOPED_TRACE(text);
    auto d = read(text, sample_record());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 1080);
    EXPECT_EQ(d->tags, std::vector<std::string>{"default"});
    EXPECT_FALSE(d->label.has_value());
  }
}

// kMaxDepth open brackets are accepted by skip(), and one more fails with a fixed column no matter
// how much input follows.
TEST(JsonReader, NestingIsLimited) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest = nested(Parser::kMaxDepth);
  const std::string too_deep = nested(Parser::kMaxDepth + 1);
  {
    Parser p(deepest);
    EXPECT_TRUE(p.skip());
  }
  {
    Parser p(too_deep);
    auto s = p.skip();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "recursion limit exceeded at line 1 column 129");
  }
  // Inside a record, the limit counts the record's own level too, also for skipped keys.
  auto r = read(R"({"unknown": )" + std::string(100000, '['), sample_record());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 140");

  // Deep input through nested readers fails the same way, without deep recursion.
  ValueReader<std::vector<std::vector<std::string>>> lists = list(string_list());
  auto deep = read(std::string(100000, '['), lists);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "invalid type: sequence, expected a string at line 1 column 2");
}

TEST(JsonReader, MapsKeepFileOrder) {
  // map() collects key/value pairs in file order into a vector and keeps duplicate keys, so "b"
  // appears twice, unlike record fields, which reject duplicates.
  auto r = read<std::vector<std::pair<std::string, uint32_t>>>(R"({"b": 1, "a": 2, "b": 3})", map(u32()));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].first, "b");
  EXPECT_EQ((*r)[2].second, 3u);
  auto bad = read<std::vector<std::pair<std::string, uint32_t>>>("[]", map(u32()));
  ASSERT_FALSE(bad);
  // The container type error points before the '[', which here is column 0.
  EXPECT_EQ(bad.error().display(), "invalid type: sequence, expected a map at line 1 column 0");
}

// bytes() takes either an array of u8, with each element range-checked, or a string whose UTF-8
// bytes are used after escapes are decoded.
TEST(JsonReader, Bytes) {
  const struct {
    const char* text;
    std::vector<uint8_t> want;
    const char* error;
  } kCases[] = {
      {"[1, 2, 255]", {1, 2, 255}, nullptr},
      {"\"AB\"", {0x41, 0x42}, nullptr},
      {"\"\\u00e9\"", {0xC3, 0xA9}, nullptr},
      {"[256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"true", {}, "invalid type: boolean `true`, expected byte array at line 1 column 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read<std::vector<uint8_t>>(c.text, bytes());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// begin_enum() accepts a bare string as a unit variant with has_value false, or an object with a
// single key whose value the caller reads itself. end_enum() then requires the closing brace, so a
// second key or a missing brace fails there. An empty object or an array fails at once with
// "expected value".
TEST(JsonReader, TaggedValues) {
  // The shape the handshake messages use: {"Variant": {fields}}.
  auto read_tag = [](std::string_view text) -> std::string {
    Parser p(text);
    auto tag = p.begin_enum();
    if (!tag) return tag.error().display();
    // A unit variant has no value to read and nothing to close, so the lambda returns before
    // reading Inner.
    if (!tag->has_value) return "unit " + tag->name;
    Inner inner;
    if (auto s = inner_record().read(p, inner); !s) return s.error().display();
    if (auto s = p.end_enum(); !s) return s.error().display();
    if (auto s = p.finish(); !s) return s.error().display();
    return tag->name + " " + inner.name;
  };
  EXPECT_EQ(read_tag(R"({"A": {"port": 1, "name": "x"}} )"), "A x");
  EXPECT_EQ(read_tag(R"("A")"), "unit A");
  EXPECT_EQ(read_tag(R"({"A": [1, "x"], "B": 2})"), "expected value at line 1 column 14");
  EXPECT_EQ(read_tag(R"({"A": [1, "x"])"), "EOF while parsing an object at line 1 column 14");
  EXPECT_EQ(read_tag(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(read_tag(R"({"A" [1, "x"]})"), "expected `:` at line 1 column 6");
  EXPECT_EQ(read_tag(R"([])"), "expected value at line 1 column 1");
  EXPECT_EQ(read_tag(R"({"A": [1, "x"]}x)"), "trailing characters at line 1 column 16");
}

TEST(JsonReader, ErrorConvertsToCoreError) {
  // Positionally the first field is flag, so the integer 1 fails as a type error before the
  // missing ']' is reached. The reader's error converts to kavlo::Error with the display text as
  // its message.
  auto r = read("[1", sample_record());
  ASSERT_FALSE(r);
  kavlo::Error e = r.error();
  EXPECT_EQ(e.message(), "invalid type: integer `1`, expected a boolean at line 1 column 2");
}

}  // namespace
}  // namespace kavlo::json
