#pragma once
// Python's float and int text, reproduced exactly: repr() and format() with Python's
// format mini-language, for progress lines and summaries that must read as the same
// computation done in Python.
#include <string>
#include <string_view>

namespace velmora {

// repr(x) (and str(x)): the shortest text that reads back as x, fixed notation for
// 1e-4 <= |x| < 1e16 ("0.0001", "123456789012345.0"), else an exponent ("1e+16",
// "1e-05"); "inf", "-inf", "nan", "-0.0".
std::string py_repr(double x);

// format(x, fmt) for [[fill]align][sign][z][#][0][width][,|_][.precision][type] with the
// float types e E f F g G n % and none, and the int types b c d o x X n and none (an int
// given a float type is converted to float, as Python does). A bad format raises
// ValueError with Python's message.
std::string py_format(double x, std::string_view fmt);
// An integer by sign and magnitude, so that every C++ integer type is formatted exactly.
std::string py_format_integer(bool negative, unsigned long long magnitude, std::string_view fmt);

inline std::string py_format(long long x, std::string_view fmt) {
  return py_format_integer(x < 0, x < 0 ? 0ull - (unsigned long long)x : (unsigned long long)x,
                           fmt);
}
inline std::string py_format(unsigned long long x, std::string_view fmt) {
  return py_format_integer(false, x, fmt);
}
inline std::string py_format(long x, std::string_view fmt) { return py_format((long long)x, fmt); }
inline std::string py_format(int x, std::string_view fmt) { return py_format((long long)x, fmt); }
inline std::string py_format(unsigned long x, std::string_view fmt) {
  return py_format((unsigned long long)x, fmt);
}
inline std::string py_format(unsigned x, std::string_view fmt) {
  return py_format((unsigned long long)x, fmt);
}
inline std::string py_format(float x, std::string_view fmt) { return py_format(double(x), fmt); }

}  // namespace velmora
