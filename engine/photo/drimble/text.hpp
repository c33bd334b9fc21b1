#pragma once
// Python's text rules on UTF-8 strings: decoding with replacement, str.splitlines,
// str.strip / str.split whitespace, str.lower / str.upper, and float() of a number text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::drimble {

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD (Python's "replace").
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

bool is_space(char32_t c);  // str.isspace
std::u32string strip(std::u32string_view s);
std::string strip(std::string_view utf8);
// str.splitlines() without the break characters.
std::vector<std::u32string> split_lines(std::u32string_view s);
// str.split() without arguments.
std::vector<std::u32string> split_ws(std::u32string_view s);
std::u32string lower(std::u32string_view s);
std::u32string upper(std::u32string_view s);
std::string lower(std::string_view utf8);

// A decimal number, nan, inf or infinity (any case, optional sign); surrounding
// whitespace allowed. Out-of-range magnitudes become infinities or zero.
std::optional<double> parse_float(std::u32string_view s);
// The control tables' number: stripped, every "," read as ".".
std::optional<double> num(std::string_view utf8);
std::optional<double> num(std::u32string_view text);

// The last component of a path, "/" and "\" both separating.
std::string base_name(std::string_view path);
// All components (empty ones dropped), "/" and "\" both separating.
std::vector<std::string> path_parts(std::string_view path);

}  // namespace velmora::drimble
