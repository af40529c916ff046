/*
 * Tests Writer, a streaming JSON builder whose calls chain, with key() placed before each member
 * value. The default compact style writes no whitespace. Pretty indents two spaces per level, puts
 * each element on its own line and still writes empty containers as {} or []. text() reads the
 * buffer in place and take() moves it out. Round trips go back through the reader to show that the
 * output parses to the same value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace kavlo::json {
namespace {

// Writes one document that holds every value kind and an object inside an array inside an object,
// so that both styles are checked on the same calls.
void fill(Writer& w) {
  w.begin_object();
  w.key("a").u64(1);
  w.key("b").begin_array().boolean(true).null().string("x").i64(-2).end_array();
  w.key("c").begin_object().end_object();
  w.key("d").begin_array().end_array();
  w.key("e").begin_object().key("f").begin_array().begin_object().key("g").f64(0.5).end_object().end_array().end_object();
  w.end_object();
}

TEST(JsonWriter, CompactAndPretty) {
  Writer compact;
  fill(compact);
  EXPECT_EQ(compact.text(), R"({"a":1,"b":[true,null,"x",-2],"c":{},"d":[],"e":{"f":[{"g":0.5}]}})");

  Writer pretty(Writer::Style::Pretty);
  fill(pretty);
  EXPECT_EQ(std::move(pretty).take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\",\n"
            "    -2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      {\n"
            "        \"g\": 0.5\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");

  Writer empty(Writer::Style::Pretty);
  empty.begin_object().end_object();
  EXPECT_EQ(empty.text(), "{}");
}

TEST(JsonWriter, EscapesStrings) {
  Writer w;
  // The explicit length 20 keeps the final NUL that the literal would otherwise end on.
  w.string(std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f /\xc3\xa9\0", 20));
  EXPECT_EQ(w.text(), "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f /\xc3\xa9\\u0000\"");

  // Every byte below 0x80 and some UTF-8 read back unchanged.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  Writer round;
  round.string(all);
  auto back = read<std::string>(round.text(), string());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, all);
}

// Output always keeps a decimal point or an exponent, so a whole number reads back as a float.
// Plain decimals are used up to 1e15 and exponents from 1e16 upward. Small values switch between
// 0.00001 and 1e-6. NaN and infinity have no JSON literal and are written as null, so the
// read-back check is limited to finite values.
TEST(JsonWriter, Floats) {
  const struct {
    double v;
    const char* want;
  } kCases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.f64(c.v);
    EXPECT_EQ(w.text(), c.want);
    if (std::isfinite(c.v)) {
      auto back = read<double>(w.text(), f64());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.v);
    }
  }
}

}  // namespace
}  // namespace kavlo::json
