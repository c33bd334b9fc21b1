#include "base/pyparse.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace velmora {
namespace {

std::string_view strip(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool isdig(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, appended to `out`; the count of digits.
size_t digits(std::string_view s, size_t& i, std::string& out) {
  size_t n = 0;
  while (i < s.size()) {
    if (isdig(s[i])) {
      out += s[i++];
      ++n;
    } else if (s[i] == '_' && n > 0 && i + 1 < s.size() && isdig(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != b[i]) return false;
  return true;
}

}  // namespace

std::optional<double> py_float_text(std::string_view s) {
  s = strip(s);
  std::string clean;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string_view rest = s.substr(i);
  bool neg = !clean.empty() && clean[0] == '-';
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t n = digits(s, i, clean);
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    n += digits(s, i, clean);
  }
  if (n == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (digits(s, i, clean) == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  errno = 0;
  return std::strtod(clean.c_str(), nullptr);  // overflow gives ±inf, as Python does
}

std::optional<long long> py_int_text(std::string_view s) {
  s = strip(s);
  std::string clean;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  if (digits(s, i, clean) == 0 || i != s.size()) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(clean.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace velmora
