#pragma once
// The rules a module reads its environment variables by, once, when it is loaded. Each
// takes the variable's text (nothing when unset; the empty text counts as set).
#include <optional>
#include <string>

namespace velmora {

// The variable's text as the process holds it, or nothing when unset.
std::optional<std::string> env_text(const char* name);

// On unless the text is exactly "0"; unset gives `dflt`.
bool env_switch(const std::optional<std::string>& text, bool dflt);
// On only for exactly "1"; unset gives `dflt`.
bool env_exact1(const std::optional<std::string>& text, bool dflt);
// Python's int() / float() of the text, with the interpreter's ValueError for a text
// they refuse (a bad or empty numeral); unset gives `dflt`. `max_digits` is int()'s
// digit limit (0: none); an int beyond 64 bits raises OverflowError.
long long env_int(const std::optional<std::string>& text, long long dflt,
                  long long max_digits = 4300);
double env_float(const std::optional<std::string>& text, double dflt);

}  // namespace velmora
