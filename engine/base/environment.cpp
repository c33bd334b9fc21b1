/*
 * Reads environment variables and turns their optional text into switches and numbers, with the
 * default used only when the variable is unset.
 */
#include "base/environment.hpp"

#include <cstdlib>

#include "base/pyparse.hpp"

namespace velmora {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The empty text and "false" both count as on.
bool env_switch(const std::optional<std::string>& text, bool dflt) {
  return text ? *text != "0" : dflt;
}

bool env_exact1(const std::optional<std::string>& text, bool dflt) {
  // Here "true" and "01" count as off.
  return text ? *text == "1" : dflt;
}

long long env_int(const std::optional<std::string>& text, long long dflt, long long max_digits) {
  return text ? py_int_of(*text, max_digits) : dflt;
}

double env_float(const std::optional<std::string>& text, double dflt) {
  return text ? py_float_of(*text) : dflt;
}

}  // namespace velmora
