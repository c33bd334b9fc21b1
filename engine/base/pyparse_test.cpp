#include "base/pyparse.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora;

TEST(PyParse, FloatAcceptsWhatPythonAccepts) {
  struct Case {
    const char* text;
    double want;
  };
  for (const Case& c : std::initializer_list<Case>{{"0.01000", 0.01},
                                                   {" 2.5 ", 2.5},
                                                   {"-1e-3", -1e-3},
                                                   {"1_000.5", 1000.5},
                                                   {"5.", 5.0},
                                                   {".5", 0.5},
                                                   {"+3", 3.0},
                                                   {"1E2", 100.0}}) {
    auto v = py_float_text(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  EXPECT_TRUE(std::isinf(*py_float_text("-Infinity")));
  EXPECT_TRUE(std::isnan(*py_float_text("nan")));
  for (const char* bad : {"", " ", ".", "1__0", "_1", "1_", "1e", "0x10", "1.2.3", "abc", "1 2"})
    EXPECT_FALSE(py_float_text(bad)) << bad;
}

TEST(PyParse, IntAcceptsWhatPythonAccepts) {
  EXPECT_EQ(py_int_text(" 3 ").value_or(-1), 3);
  EXPECT_EQ(py_int_text("-007").value_or(-1), -7);
  EXPECT_EQ(py_int_text("1_0").value_or(-1), 10);
  for (const char* bad : {"2.0", "", "+", "1e3", "0x1", "99999999999999999999"})
    EXPECT_FALSE(py_int_text(bad)) << bad;
}
