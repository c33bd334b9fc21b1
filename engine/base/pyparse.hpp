#pragma once
// Python's float() and int() of a str (base 10), on the str's UTF-8 bytes: surrounding
// blanks, a sign, single underscores between digits, "inf"/"infinity"/"nan" for floats;
// every Unicode decimal digit counts as its digit and every Unicode blank as a space,
// as the interpreter reads them.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Nothing when the interpreter would raise ValueError.
std::optional<double> py_float_text(std::string_view s);
std::optional<long long> py_int_text(std::string_view s);  // nothing also past 64 bits

// The same conversions with the interpreter's errors: ValueError("invalid literal for
// int() with base 10: 'x'") (the repr cut to 200 characters, as int() cuts it) or
// ValueError("could not convert string to float: 'x'"); more than `max_digits` digits
// (0: no limit) raise int()'s digit-limit ValueError; an int beyond 64 bits raises
// OverflowError.
long long py_int_of(std::string_view s, long long max_digits = 4300);
double py_float_of(std::string_view s);

// repr() of the str whose bytes are `s`: quotes and escapes as the interpreter writes
// them. A byte that is not UTF-8 stands for the lone surrogate the interpreter's
// "surrogateescape" decoding makes of it (U+DC80..U+DCFF), as in os.environ.
std::string py_str_repr(std::string_view s);

}  // namespace velmora
