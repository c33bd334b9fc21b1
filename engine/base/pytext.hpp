#pragma once
// Python's own text rules on UTF-8 strings, for names that must match as Python matches
// them: str.lower() (full Unicode mappings, final sigma), str.strip() with Python's white
// space, str.isdigit() and int() of a digit run.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// str.lower(). Invalid UTF-8 raises ValueError.
std::string py_lower(std::string_view utf8);
// str.strip() without arguments.
std::string py_strip(std::string_view utf8);
// str.isspace() of one character (a code point).
bool py_space_char(char32_t c);
// str.isdigit(): non-empty and every character a digit.
bool py_isdigit(std::string_view utf8);
// int() of a text that is one run of decimal digits (any script); nothing when the run
// does not convert (a digit that is no decimal digit) or the value exceeds 64 bits.
std::optional<long long> py_decimal(std::string_view utf8);
// Number of code points; the text up to the byte offset of code point `n` from the end.
std::string py_drop_last_chars(std::string_view utf8, size_t n);
// text[:n]: the first n code points (a byte that starts no sequence counts as one).
std::string py_first_chars(std::string_view utf8, size_t n);

}  // namespace velmora
