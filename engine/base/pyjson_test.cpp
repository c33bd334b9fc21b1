#include "base/pyjson.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"

using namespace velmora;
using J = nlohmann::ordered_json;

// Texts json.dumps writes (defaults: ensure_ascii, NaN tokens), each read back to the same
// value and written again to the same text.
TEST(PyJson, AsciiTextsRoundTrip) {
  const char* texts[] = {
      R"({"a": [1, 2.5, -0.0, 1e+300], "b": null, "c": true})",
      R"(["\u00f1", "\u4e2d", "\ud83d\ude00", "a\"b\\c\n\t"])",
      R"({"median": NaN, "nmad": Infinity, "low": -Infinity})",
      R"({"2": [0, 1], "10": [], "1": {}})",
      "[]",
      R"({"x": 12345678901234567890})",
  };
  for (const char* t : texts) {
    J v = py_json_loads(t);
    EXPECT_EQ(py_json_dumps_ascii(v), t) << t;
  }
  J v = py_json_loads(R"({"k": NaN, "i": 3, "f": 3.0, "s": "\u00e9"})");
  EXPECT_TRUE(std::isnan(v["k"].get<double>()));
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_EQ(v["s"].get<std::string>(), "\xc3\xa9");
  EXPECT_EQ(py_json_dumps(v["s"]), "\"\xc3\xa9\"");  // ensure_ascii=False keeps it
  // Keys keep their order, a repeated key its last value.
  EXPECT_EQ(py_json_dumps_ascii(py_json_loads(R"( {"b": 1, "a": 2, "b": 3} )")), R"({"b": 3, "a": 2})");
}

TEST(PyJson, InvalidTextsRaise) {
  for (const char* t : {"", "{", "[1,]", "{1: 2}", "nan", "[1] x", "\"a", "\"\\x\"", "-", "[01]"})
    EXPECT_THROW(py_json_loads(t), ValueError) << t;
}
