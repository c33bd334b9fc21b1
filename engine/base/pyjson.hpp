#pragma once
// JSON text exactly as Python's json.dumps(obj, ensure_ascii=False) writes it: ", " and
// ": " separators, one line, non-ASCII characters as they are, floats in repr() form
// ("2500.0"), NaN and Infinity spelled as Python does.
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

std::string py_json_dumps(const nlohmann::ordered_json& v);
// json.loads: the standard grammar plus the tokens NaN, Infinity and -Infinity; integers
// stay integers, numbers with a fraction or exponent are floats, keys keep their order (a
// repeated key keeps the last value, at its first place). ValueError for invalid text.
nlohmann::ordered_json py_json_loads(const std::string& text);
// The same with json.dumps(..., indent=indent): "," at each line end, members indented by
// `indent` spaces a level, empty lists and dictionaries as "[]" and "{}".
std::string py_json_dumps(const nlohmann::ordered_json& v, int indent);
// The same as json.dumps(obj) with its default ensure_ascii=True: every character beyond
// ASCII as a \uXXXX escape (a surrogate pair above U+FFFF).
std::string py_json_dumps_ascii(const nlohmann::ordered_json& v);

}  // namespace velmora
