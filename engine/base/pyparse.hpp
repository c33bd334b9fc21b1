#pragma once
// Python's float() and int() of a text (base 10): surrounding blanks, a sign, single
// underscores between digits, "inf"/"infinity"/"nan" for floats. Nothing when the
// interpreter would raise ValueError.
#include <optional>
#include <string_view>

namespace velmora {

std::optional<double> py_float_text(std::string_view s);
std::optional<long long> py_int_text(std::string_view s);  // nothing also past 64 bits

}  // namespace velmora
