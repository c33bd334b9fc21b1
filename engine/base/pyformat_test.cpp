/*
 * Compares the text from py_repr and py_format with literal expected strings, and the messages of
 * rejected formats with Python's. The cases sit in constant tables, one for each kind of check,
 * and each test loops over its table, so a new case is normally just a new row. Checks inside the
 * loops do not stop at the first mismatch, so one run shows the failing rows together.
 */
#include "base/pyformat.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "base/errors.hpp"

using namespace velmora;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// The expected text is compared exactly, so the ".0" and the two-digit exponent are part of the
// check.
struct ReprCase {
  double x;
  const char* want;
};
struct FormatCase {
  double x;
  const char* fmt;
  const char* want;
};
// Holding x as long long selects the integer overload of py_format, even where the format then
// asks for a float type.
struct IntCase {
  long long x;
  const char* fmt;
  const char* want;
};
// One table serves both overloads. x is a double, and as_int has it cast to long long before the
// call, so integer rows should use whole numbers.
struct ErrorCase {
  double x;
  const char* fmt;
  const char* message;
  bool as_int;
};

// Expected texts printed by CPython 3.11 (repr(x), format(x, fmt)).
const ReprCase kReprs[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {0.5, "0.5"},
    {2.5, "2.5"},
    {1.0, "1.0"},
    {1e+16, "1e+16"},
    {1000000000000000.0, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {123456789012345.0, "123456789012345.0"},
    {1234567890123456.0, "1234567890123456.0"},
    {1e-05, "1e-05"},
    {0.0001, "0.0001"},
    {0.0001234, "0.0001234"},
    {0.30000000000000004, "0.30000000000000004"},
    {0.3333333333333333, "0.3333333333333333"},
    {1e+22, "1e+22"},
    {1e-07, "1e-07"},
    {5e-324, "5e-324"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"},
    {1.7976931348623157e+308, "1.7976931348623157e+308"},
    {kInf, "inf"},
    {-kInf, "-inf"},
    {kNan, "nan"},
    {-1234567.891, "-1234567.891"},
    {100.0, "100.0"},
    {1.5e+16, "1.5e+16"},
    {2.000000000000001e+16, "2.000000000000001e+16"},
};
// The first rows fix the rounding: exact ties go to the even digit, so 0.5 gives "0", 1.5 gives
// "2" and 0.125 gives "0.12". The value 2.675 is no tie, because its double lies slightly below,
// hence "2.67". Later rows cover zero signs, grouping with zero padding, the switch to an
// exponent, alignment, infinities and a multibyte fill.
const FormatCase kFloatFormats[] = {
    {0.5, ".0f", "0"},
    {1.5, ".0f", "2"},
    {2.5, ".0f", "2"},
    {0.125, ".2f", "0.12"},
    {0.375, ".2f", "0.38"},
    {2.675, ".2f", "2.67"},
    {0.30000000000000004, ".17g", "0.30000000000000004"},
    {0.30000000000000004, "", "0.30000000000000004"},
    {1e+16, "", "1e+16"},
    {1e+16, ".1f", "10000000000000000.0"},
    {1e-05, "", "1e-05"},
    {1e-05, "g", "1e-05"},
    {-0.0, ".1f", "-0.0"},
    {-0.0, "z.1f", "0.0"},
    {-0.001, ".2f", "-0.00"},
    {-0.001, "z.2f", "0.00"},
    {-0.0, "+", "-0.0"},
    {1234567.891, ",", "1,234,567.891"},
    {1234567.891, ",.2f", "1,234,567.89"},
    {-9876543210.5, ",.0f", "-9,876,543,210"},
    {1234.5, "012,.1f", "00,001,234.5"},
    {1234.5, "_.1f", "1_234.5"},
    {3.14159, ".1f", "3.1"},
    {3.14159, "+.2f", "+3.14"},
    {-3.14159, "+.2f", "-3.14"},
    {3.14159, " .2f", " 3.14"},
    {1234.5678, ".3g", "1.23e+03"},
    {0.00012345, ".3g", "0.000123"},
    {123456789.0, "g", "1.23457e+08"},
    {100000.0, "g", "100000"},
    {1000000.0, "g", "1e+06"},
    {1e-05, ".3g", "1e-05"},
    {12.0, ".3", "12.0"},
    {123.0, ".3", "1.23e+02"},
    {1.0, ".3", "1.0"},
    {3.0, ">5.1f", "  3.0"},
    {3.0, "5.1f", "  3.0"},
    {3.0, "<7.2f", "3.00   "},
    {3.0, "^9.2f", "  3.00   "},
    {-3.0, "=+9.2f", "-    3.00"},
    {-3.0, "09.2f", "-00003.00"},
    {3.0, "*^9.1f", "***3.0***"},
    {0.12345, ".2%", "12.35%"},
    {0.5, "%", "50.000000%"},
    {12345.678, "e", "1.234568e+04"},
    {12345.678, ".2E", "1.23E+04"},
    {0.0, "e", "0.000000e+00"},
    {1e-300, ".3e", "1.000e-300"},
    {1.0, "#.0f", "1."},
    {1.0, "#g", "1.00000"},
    {1.0, "#.3g", "1.00"},
    {kInf, "f", "inf"},
    {kInf, "F", "INF"},
    {-kInf, "+.2f", "-inf"},
    {kNan, "+", "+nan"},
    {kNan, "010", "0000000nan"},
    {kInf, "010", "0000000inf"},
    {1.5, "<08", "1.500000"},
    {1e+100, ".2f",
     "100000000000000001590289110975991804683608085639452813897813275577478387721703810608134699858"
     "56815104.00"},
    {0.1, ".30f", "0.100000000000000005551115123126"},
    {1.0, "€>8.2f", "€€€€1.00"},
    {123456.0, "n", "123456"},
    {2.5e-10, "G", "2.5E-10"},
    {-1.0, "10e", "-1.000000e+00"},
    {1.0, "0>8", "000001.0"},
};
// The limits matter most here. LLONG_MIN has no positive counterpart in long long, so it passes
// only if its magnitude is formed in an unsigned type. The row with 9007199254740993 and 'e' goes
// through double, while 'd' on LLONG_MAX must keep every digit.
const IntCase kIntFormats[] = {
    {0LL, "", "0"},
    {42LL, "d", "42"},
    {42LL, "+d", "+42"},
    {-42LL, "+d", "-42"},
    {1234567LL, ",", "1,234,567"},
    {-1234567LL, "_", "-1_234_567"},
    {1234567LL, "012,d", "0,001,234,567"},
    {255LL, "x", "ff"},
    {255LL, "#X", "0XFF"},
    {255LL, "#010x", "0x000000ff"},
    {-255LL, "#x", "-0xff"},
    {5LL, "b", "101"},
    {1000000LL, "_b", "1111_0100_0010_0100_0000"},
    {8LL, "#o", "0o10"},
    {65LL, "c", "A"},
    {8364LL, ">3c", "  €"},
    {7LL, ".2f", "7.00"},
    {7LL, "%", "700.000000%"},
    {9007199254740993LL, "e", "9.007199e+15"},
    {LLONG_MIN, ",", "-9,223,372,036,854,775,808"},
    {9223372036854775807LL, "d", "9223372036854775807"},
    {42LL, "^8", "   42   "},
    {42LL, " d", " 42"},
    {42LL, "=+6d", "+   42"},
    {42LL, "n", "42"},
};
// Each row breaks one rule, since the first failed check decides the message. ",_f" stops at the
// separators, ".2fx" leaves two characters where one type may stand, and the twenty nines exceed
// long long while the width is being read.
const ErrorCase kErrors[] = {
    {1.0, ".2fx", "Invalid format specifier '.2fx' for object of type 'float'", false},
    {1.0, "d", "Unknown format code 'd' for object of type 'float'", false},
    {1.0, ".f", "Format specifier missing precision", false},
    {1.0, ",_f", "Cannot specify both ',' and '_'.", false},
    {1.0, "x", "Unknown format code 'x' for object of type 'float'", false},
    {1.0, ",n", "Cannot specify ',' with 'n'.", false},
    {1, ".2d", "Precision not allowed in integer format specifier", true},
    {1, "z", "Negative zero coercion (z) not allowed in integer format specifier", true},
    {1, "+c", "Sign not allowed with integer format specifier 'c'", true},
    {1, "#c", "Alternate form (#) not allowed with integer format specifier 'c'", true},
    {1, ",c", "Cannot specify ',' with 'c'.", true},
    {1, "s", "Unknown format code 's' for object of type 'int'", true},
    {1, "99999999999999999999d", "Too many decimal digits in format string", true},
};
}  // namespace

TEST(PyFormat, ReprMatchesPython) {
  for (const ReprCase& c : kReprs) EXPECT_EQ(py_repr(c.x), c.want);
}

TEST(PyFormat, FloatFormatsMatchPython) {
  // The format is added to the failure output because the texts alone would not show which row
  // failed.
  for (const FormatCase& c : kFloatFormats) EXPECT_EQ(py_format(c.x, c.fmt), c.want) << c.fmt;
}

TEST(PyFormat, IntFormatsMatchPython) {
  for (const IntCase& c : kIntFormats) EXPECT_EQ(py_format(c.x, c.fmt), c.want) << c.fmt;
  // The largest 64-bit unsigned value does not fit long long and so needs the unsigned overload.
  EXPECT_EQ(py_format(18446744073709551615ull, ","), "18,446,744,073,709,551,615");
  // The width includes the separator: "1,234" is five characters, so only one space is added.
  EXPECT_EQ(py_format(size_t(1234), ">6,"), " 1,234");
}

TEST(PyFormat, BadFormatsRaisePythonsMessage) {
  for (const ErrorCase& c : kErrors) {
    try {
      if (c.as_int)
        py_format((long long)c.x, c.fmt);
      else
        py_format(c.x, c.fmt);
      // Reached only if the call returned, which means a bad format was accepted.
      ADD_FAILURE() << c.fmt;
    } catch (const ValueError& e) {
      // Compares the characters, not the pointers. Only ValueError is caught, so another exception
      // type also fails the test.
      EXPECT_STREQ(e.what(), c.message) << c.fmt;
    }
  }
}
