/*
 * Checks the numeral parsers and the repr in their error messages against results written out by
 * hand. Two short tests cover the optional-returning functions; a table then runs each text
 * through both the throwing and the optional forms, so the two must agree on what is accepted. The
 * last test builds texts too long for the table, to pin where messages are cut and where the digit
 * limit falls in the order of checks. Messages are compared through message_of, which turns a
 * thrown ValueError into its text.
 */
#include "base/pyparse.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "base/errors.hpp"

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
    // ASSERT_TRUE ends the test on an empty result, because the next line dereferences v.
    auto v = py_float_text(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  EXPECT_TRUE(std::isinf(*py_float_text("-Infinity")));
  EXPECT_TRUE(std::isnan(*py_float_text("nan")));
  // Each text breaks one rule: no digits at all, a misplaced underscore, an exponent without
  // digits, or characters left over after a complete number, as in "1.2.3" and "1 2".
  for (const char* bad : {"", " ", ".", "1__0", "_1", "1_", "1e", "0x10", "1.2.3", "abc", "1 2"})
    EXPECT_FALSE(py_float_text(bad)) << bad;
}

// An empty result shows up as -1, which none of the expected values equals, so a failed parse
// can't pass unnoticed. The last rejected text is well formed but beyond 64 bits, which
// py_int_text also reports as nothing.
TEST(PyParse, IntAcceptsWhatPythonAccepts) {
  EXPECT_EQ(py_int_text(" 3 ").value_or(-1), 3);
  EXPECT_EQ(py_int_text("-007").value_or(-1), -7);
  EXPECT_EQ(py_int_text("1_0").value_or(-1), 10);
  for (const char* bad : {"2.0", "", "+", "1e3", "0x1", "99999999999999999999"})
    EXPECT_FALSE(py_int_text(bad)) << bad;
}

namespace {

// The sign of this NaN matters: the "-nan" row uses -kNaN, and the table test compares sign bits
// as well.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Marks a text whose int is beyond 64 bits (OverflowError); no text of the table reads as it.
const long long kBig = 1234567890123456789LL;

// One row holds the outcome of both conversions, since many texts suit float() but not int(), such
// as "1e3". The texts use octal escapes because these end after three digits: "\0345" is byte 034
// followed by the digit 5, whereas a hex escape would take the 5 in as well.
struct Numeral {
  const char* text;
  // Read only when int_error is null; kBig here means that an OverflowError is expected, not this
  // value.
  long long as_int;
  const char* int_error;  // the interpreter's message, or null
  // Read only when float_error is null, so the 0.0 in failing rows is filler.
  double as_float;
  const char* float_error;
};

// Texts and what the interpreter's int() and float() make of them (a str decoded from
// these bytes as os.environ decodes them).
const Numeral kNumerals[] = {
      {"1_000", 1000LL, nullptr, 1000.0, nullptr},
      {"+5", 5LL, nullptr, 5.0, nullptr},
      {"-007", -7LL, nullptr, -7.0, nullptr},
      {"0x10", 0, "invalid literal for int() with base 10: '0x10'", 0.0, "could not convert string to float: '0x10'"},
      {"1e3", 0, "invalid literal for int() with base 10: '1e3'", 1000.0, nullptr},
      {"nan", 0, "invalid literal for int() with base 10: 'nan'", kNaN, nullptr},
      {"-nan", 0, "invalid literal for int() with base 10: '-nan'", -kNaN, nullptr},
      {"inf", 0, "invalid literal for int() with base 10: 'inf'", kInf, nullptr},
      {"-Infinity", 0, "invalid literal for int() with base 10: '-Infinity'", -kInf, nullptr},
      {"", 0, "invalid literal for int() with base 10: ''", 0.0, "could not convert string to float: ''"},
      {" ", 0, "invalid literal for int() with base 10: ' '", 0.0, "could not convert string to float: ' '"},
      {" 6 ", 6LL, nullptr, 6.0, nullptr},
      {"\331\241\331\242", 12LL, nullptr, 12.0, nullptr},
      {"\357\274\221\357\274\222", 12LL, nullptr, 12.0, nullptr},
      {"\302\24012\343\200\200", 12LL, nullptr, 12.0, nullptr},
      {"\360\235\237\216\360\235\237\217", 1LL, nullptr, 1.0, nullptr},
      {"x", 0, "invalid literal for int() with base 10: 'x'", 0.0, "could not convert string to float: 'x'"},
      {"it's", 0, "invalid literal for int() with base 10: \042it's\042", 0.0, "could not convert string to float: \042it's\042"},
      {"a\042b", 0, "invalid literal for int() with base 10: 'a\042b'", 0.0, "could not convert string to float: 'a\042b'"},
      {"it's \042q\042", 0, "invalid literal for int() with base 10: 'it\134's \042q\042'", 0.0, "could not convert string to float: 'it\134's \042q\042'"},
      {"\134", 0, "invalid literal for int() with base 10: '\134\134'", 0.0, "could not convert string to float: '\134\134'"},
      {"\0115\012", 5LL, nullptr, 5.0, nullptr},
      {"\0135\014", 5LL, nullptr, 5.0, nullptr},
      {"5\001", 0, "invalid literal for int() with base 10: '5\134x01'", 0.0, "could not convert string to float: '5\134x01'"},
      {"\0345", 0, "invalid literal for int() with base 10: '\134x1c5'", 0.0, "could not convert string to float: '\134x1c5'"},
      {"\302\2055", 5LL, nullptr, 5.0, nullptr},
      {"\342\200\2135", 0, "invalid literal for int() with base 10: '\134u200b5'", 0.0, "could not convert string to float: '\134u200b5'"},
      {"\342\200\250", 0, "invalid literal for int() with base 10: '\134u2028'", 0.0, "could not convert string to float: '\134u2028'"},
      {"\303\251", 0, "invalid literal for int() with base 10: '\303\251'", 0.0, "could not convert string to float: '\303\251'"},
      {"\302\262", 0, "invalid literal for int() with base 10: '\302\262'", 0.0, "could not convert string to float: '\302\262'"},
      {"\356\200\200", 0, "invalid literal for int() with base 10: '\134ue000'", 0.0, "could not convert string to float: '\134ue000'"},
      {"\363\240\200\201", 0, "invalid literal for int() with base 10: '\134U000e0001'", 0.0, "could not convert string to float: '\134U000e0001'"},
      {"\377", 0, "invalid literal for int() with base 10: '\134udcff'", 0.0, "could not convert string to float: '\134udcff'"},
      {"a\342\202", 0, "invalid literal for int() with base 10: 'a\134udce2\134udc82'", 0.0, "could not convert string to float: 'a\134udce2\134udc82'"},
      {"\355\240\200", 0, "invalid literal for int() with base 10: '\134udced\134udca0\134udc80'", 0.0, "could not convert string to float: '\134udced\134udca0\134udc80'"},
      {"\300\257", 0, "invalid literal for int() with base 10: '\134udcc0\134udcaf'", 0.0, "could not convert string to float: '\134udcc0\134udcaf'"},
      {"99999999999999999999", kBig, nullptr, 1e+20, nullptr},
      {"-9223372036854775808", (-9223372036854775807LL - 1), nullptr, -9.223372036854776e+18, nullptr},
      {"9223372036854775807", 9223372036854775807LL, nullptr, 9.223372036854776e+18, nullptr},
      {"9223372036854775808", kBig, nullptr, 9.223372036854776e+18, nullptr},
      {"1__0", 0, "invalid literal for int() with base 10: '1__0'", 0.0, "could not convert string to float: '1__0'"},
      {"_1", 0, "invalid literal for int() with base 10: '_1'", 0.0, "could not convert string to float: '_1'"},
      {"1_", 0, "invalid literal for int() with base 10: '1_'", 0.0, "could not convert string to float: '1_'"},
      {"+_1", 0, "invalid literal for int() with base 10: '+_1'", 0.0, "could not convert string to float: '+_1'"},
      {"1.5", 0, "invalid literal for int() with base 10: '1.5'", 1.5, nullptr},
      {"5.", 0, "invalid literal for int() with base 10: '5.'", 5.0, nullptr},
      {".5", 0, "invalid literal for int() with base 10: '.5'", 0.5, nullptr},
      {".", 0, "invalid literal for int() with base 10: '.'", 0.0, "could not convert string to float: '.'"},
      {"-0", 0LL, nullptr, -0.0, nullptr},
      {"0_0", 0LL, nullptr, 0.0, nullptr},
      {"1e400", 0, "invalid literal for int() with base 10: '1e400'", kInf, nullptr},
      {"-1e-400", 0, "invalid literal for int() with base 10: '-1e-400'", -0.0, nullptr},
      {"1_0e1_0", 0, "invalid literal for int() with base 10: '1_0e1_0'", 100000000000.0, nullptr},
      {"1e_5", 0, "invalid literal for int() with base 10: '1e_5'", 0.0, "could not convert string to float: '1e_5'"},
      {"1._5", 0, "invalid literal for int() with base 10: '1._5'", 0.0, "could not convert string to float: '1._5'"},
      {"1_.5", 0, "invalid literal for int() with base 10: '1_.5'", 0.0, "could not convert string to float: '1_.5'"},
      {"1e", 0, "invalid literal for int() with base 10: '1e'", 0.0, "could not convert string to float: '1e'"},
      {"1e+", 0, "invalid literal for int() with base 10: '1e+'", 0.0, "could not convert string to float: '1e+'"},
      {"+.5e-2", 0, "invalid literal for int() with base 10: '+.5e-2'", 0.005, nullptr},
      {"1 2", 0, "invalid literal for int() with base 10: '1 2'", 0.0, "could not convert string to float: '1 2'"},
      {"- 5", 0, "invalid literal for int() with base 10: '- 5'", 0.0, "could not convert string to float: '- 5'"},
      {"++5", 0, "invalid literal for int() with base 10: '++5'", 0.0, "could not convert string to float: '++5'"},
      {"1.2.3", 0, "invalid literal for int() with base 10: '1.2.3'", 0.0, "could not convert string to float: '1.2.3'"},
};

// Gives the text of the ValueError that f throws, or "" if f returns normally, so comparing with
// "" asserts that no ValueError came. An exception that isn't a ValueError is not caught here and
// leaves the function.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PyParse, IntAndFloatOfATextAsTheInterpreter) {
  for (const Numeral& c : kNumerals) {
    // Names the failing row in gtest's output. The repr keeps control characters and broken UTF-8
    // readable there, where the raw bytes would not be.
    SCOPED_TRACE(py_str_repr(c.text));
    if (c.int_error) {
      EXPECT_EQ(message_of([&] { py_int_of(c.text); }), c.int_error);
      EXPECT_FALSE(py_int_text(c.text));
    } else if (c.as_int == kBig) {
      EXPECT_THROW(py_int_of(c.text), OverflowError);
      EXPECT_FALSE(py_int_text(c.text));
    } else {
      EXPECT_EQ(py_int_of(c.text), c.as_int);
      // No row expects -1, so the fallback can't be mistaken for a correct result.
      EXPECT_EQ(py_int_text(c.text).value_or(-1), c.as_int);
    }
    if (c.float_error) {
      EXPECT_EQ(message_of([&] { py_float_of(c.text); }), c.float_error);
      EXPECT_FALSE(py_float_text(c.text));
    } else {
      const double v = py_float_of(c.text);
      // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct result.
      if (std::isnan(c.as_float)) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(v, c.as_float);
      }
      // Catches what the checks above let through: 0.0 equals -0.0, and isnan ignores the sign.
      // The rows "-0", "-1e-400" (which underflows to -0.0) and "-nan" depend on it.
      EXPECT_EQ(std::signbit(v), std::signbit(c.as_float));
    }
  }
}

TEST(PyParse, LongTextsAsTheInterpreter) {
  // int() shows the first 200 characters of the text's repr, float() all of it.
  const std::string xs(300, 'x'), quotes(300, '\'');
  // 250 characters in 500 bytes, so a cut counted in bytes would give a different message from one
  // counted in characters.
  std::string es;
  for (int i = 0; i < 250; ++i) es += "\xc3\xa9";
  // The repr is 302 characters long; its first 200 are the opening quote and 199 x's, and the
  // closing quote is lost.
  EXPECT_EQ(message_of([&] { py_int_of(xs); }),
            "invalid literal for int() with base 10: '" + std::string(199, 'x'));
  EXPECT_EQ(message_of([&] { py_float_of(xs); }), "could not convert string to float: '" + xs + "'");
  // With only single quotes in the text, the repr is wrapped in double quotes and escapes nothing,
  // so 199 of them fit after the opening one.
  EXPECT_EQ(message_of([&] { py_int_of(quotes); }),
            "invalid literal for int() with base 10: \"" + std::string(199, '\''));
  std::string es199;
  for (int i = 0; i < 199; ++i) es199 += "\xc3\xa9";
  // Still 199 characters after the quote, though they take 398 bytes.
  EXPECT_EQ(message_of([&] { py_int_of(es); }), "invalid literal for int() with base 10: '" + es199);
  EXPECT_EQ(message_of([&] { py_float_of(es); }), "could not convert string to float: '" + es + "'");
  // The digit limit is counted without underscores and comes before what follows the
  // digits, but after a doubled or trailing underscore.
  const std::string d(4301, '1');
  // The 4301 ones in d are a single digit over the default max_digits of 4300.
  const std::string limit =
      "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
      "use sys.set_int_max_str_digits() to increase the limit";
  EXPECT_EQ(message_of([&] { py_int_of(d); }), limit);
  // The blank and the sign don't add to the count of 4301, and the " x" that would make the
  // literal invalid is never reached.
  EXPECT_EQ(message_of([&] { py_int_of(" -" + d + " x"); }), limit);
  // 4300 digits, an underscore and one more digit still count as 4301.
  EXPECT_EQ(message_of([&] { py_int_of(std::string(4300, '1') + "_1"); }), limit);
  // rfind with position 0 can only match at the start, so this is a prefix test that spares
  // writing out the long quoted text. The second underscore is refused inside the digit loop,
  // before any counting.
  EXPECT_EQ(message_of([&] { py_int_of(d + "__"); }).rfind("invalid literal", 0), 0u);
  // A single final underscore is noticed once the loop ends, still ahead of the limit.
  EXPECT_EQ(message_of([&] { py_int_of(d + "_"); }).rfind("invalid literal", 0), 0u);
  // Exactly 4300 digits are allowed; zeros keep the value within 64 bits, so neither the limit nor
  // the range check fires.
  EXPECT_EQ(message_of([&] { py_int_of(std::string(4300, '0')); }), "");
  EXPECT_THROW(py_int_of(d, 0), OverflowError);  // no limit: the value is too large
  // A number of 4301 digits is far above the largest double, about 1.8e308, so it reads as
  // infinity instead of raising.
  EXPECT_EQ(py_float_of(d), kInf);  // float() has no digit limit
}
