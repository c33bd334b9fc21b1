/*
 * Folds Python-style numerals to plain ASCII, checks their grammar by hand and converts them, and
 * writes the repr that error messages quote. Both number paths run ascii_numeral first, then
 * parse_float or parse_int, so strtod_l sees only text the grammar has already accepted. The
 * optional-returning entry points turn a failure into nullopt, while the throwing ones turn it
 * into an exception that quotes the caller's original bytes, not the folded text. The one piece of
 * state kept between calls is the C locale handle, created on first use.
 */
#include "base/pyparse.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace velmora {
namespace {

// The code points of `s`; each byte of a sequence that is not UTF-8 becomes U+DC00 + byte.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = (int32_t)s.size();
  while (i < n) {
    const int32_t from = i;
    UChar32 c;
    // On an ill-formed sequence U8_NEXT yields a negative c and leaves i after the bytes it
    // consumed, so from..i is the span to escape; "a\342\202" gives 'a', U+DCE2, U+DC82.
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0) {
      out.push_back(c);
    } else {
      for (int32_t k = from; k < i; ++k) out.push_back(0xDC00 + (unsigned char)s[(size_t)k]);
    }
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool bad = false;
  // U8_APPEND sets bad for a surrogate or a value above U+10FFFF, and then nothing is appended.
  U8_APPEND(buf, len, 4, c, bad);
  if (!bad) out.append(buf, (size_t)len);
}

// What int() and float() parse: ASCII as it is, a Unicode blank as a space, a Unicode
// decimal digit as its ASCII digit, anything else as a character no numeral holds.
std::string ascii_numeral(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (UChar32 c : code_points(s)) {
    if (c < 0x80) {
      t += (char)c;
    } else if (py_space_char((char32_t)c)) {
      t += ' ';
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER && u_charDigitValue(c) >= 0) {
      t += (char)('0' + u_charDigitValue(c));
    } else {
      // No branch of either parser accepts '?', so one such character makes the whole text fail
      // instead of being skipped.
      t += '?';
    }
  }
  return t;
}

// The blanks int() and float() strip once the text is ASCII.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isdig(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must be passed in lower case already.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

double c_strtod(const std::string& s) {
  // strtod follows the process locale, where a decimal comma would make "2.5" stop at 2; a fixed C
  // locale prevents that. The static is initialised once, even with several threads, and kept for
  // the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return strtod_l(s.c_str(), nullptr, c_locale);  // overflow gives +-inf, as Python does
}

std::optional<double> parse_float(std::string_view ascii) {
  std::string_view s = strip(ascii);
  // An underscore only between two digits; the rest is read without them.
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      t += s[i];
      continue;
    }
    // The neighbours are looked up in s, not in the stripped t, so "1__0" fails at its first
    // underscore and "1_.5" fails because a point follows.
    if (i == 0 || !isdig(s[i - 1]) || i + 1 == s.size() || !isdig(s[i + 1])) return std::nullopt;
  }
  size_t i = 0;
  bool neg = false;
  // neg serves only inf and nan; a finite number keeps its sign in t for strtod_l to read.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  const std::string_view rest = std::string_view(t).substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return neg ? -nan : nan;
  }
  // n counts digits on both sides of the point, so "5." and ".5" pass while "." has none and
  // fails.
  size_t n = 0;
  while (i < t.size() && isdig(t[i])) ++i, ++n;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isdig(t[i])) ++i, ++n;
  }
  if (n == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t e = 0;
    while (i < t.size() && isdig(t[i])) ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  // Leftover text fails here: "0x10" stops at the x, so strtod_l never gets to read it as
  // hexadecimal.
  if (i != t.size()) return std::nullopt;
  return c_strtod(t);
}

enum class IntFail { None, Literal, Limit, Range };
struct IntRead {
  IntFail fail = IntFail::None;
  long long value = 0;
  size_t digits = 0;
};

// int()'s order of checks: the digits (with their underscores) first, then the digit
// limit, then what follows them.
IntRead parse_int(std::string_view t, long long max_digits) {
  IntRead r;
  // Literal is the result until proven otherwise, so the bare returns below all report a bad
  // literal.
  r.fail = IntFail::Literal;
  size_t i = 0;
  while (i < t.size() && blank(t[i])) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  // The loop below would let a leading underscore through, since prev starts at 0 and only a
  // doubled or final one is caught there.
  if (i < t.size() && t[i] == '_') return r;
  std::string digs;
  char prev = 0;
  while (i < t.size() && (isdig(t[i]) || t[i] == '_')) {
    if (t[i] == '_') {
      if (prev == '_') return r;
    } else {
      digs += t[i];
    }
    prev = t[i++];
  }
  if (prev == '_' || digs.empty()) return r;
  r.digits = digs.size();
  if (max_digits > 0 && (long long)digs.size() > max_digits) {
    r.fail = IntFail::Limit;
    return r;
  }
  while (i < t.size() && blank(t[i])) ++i;
  if (i != t.size()) return r;
  // A negative number may reach a magnitude one larger than a positive one.
  const unsigned long long cap = neg ? 9223372036854775808ull : 9223372036854775807ull;
  unsigned long long v = 0;
  for (char c : digs) {
    const unsigned d = (unsigned)(c - '0');
    // Tests v * 10 + d > cap without overflowing. With v = 922337203685477580 and the positive
    // cap, d = 7 gives a bound equal to v and passes; d = 8 gives a bound one lower and is
    // refused.
    if (v > (cap - d) / 10) {
      r.fail = IntFail::Range;
      return r;
    }
    v = v * 10 + d;
  }
  r.fail = IntFail::None;
  // Negating while unsigned lets 9223372036854775808 become the lowest long long without signed
  // overflow.
  r.value = neg ? (long long)(0 - v) : (long long)v;
  return r;
}

// str.isprintable() of one character: not a control, format, surrogate, private-use,
// unassigned or separator character, the space aside.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<double> py_float_text(std::string_view s) { return parse_float(ascii_numeral(s)); }

std::optional<long long> py_int_text(std::string_view s) {
  // A limit of 0 turns the digit check off, so a long run of zeros still reads as 0.
  const IntRead r = parse_int(ascii_numeral(s), 0);
  if (r.fail != IntFail::None) return std::nullopt;
  return r.value;
}

long long py_int_of(std::string_view s, long long max_digits) {
  const IntRead r = parse_int(ascii_numeral(s), max_digits);
  switch (r.fail) {
    case IntFail::None:
      return r.value;
    case IntFail::Literal:
      // The cut applies to the repr with its opening quote, so a long text shows 199 characters
      // and no closing quote.
      throw ValueError("invalid literal for int() with base 10: " + py_first_chars(py_str_repr(s), 200));
    case IntFail::Limit:
      throw ValueError("Exceeds the limit (" + std::to_string(max_digits) +
                       " digits) for integer string conversion: value has " +
                       std::to_string(r.digits) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
    case IntFail::Range:
      break;
  }
  throw OverflowError("Python int too large to convert to C long");
}

double py_float_of(std::string_view s) {
  const std::optional<double> v = py_float_text(s);
  if (!v) throw ValueError("could not convert string to float: " + py_str_repr(s));
  return *v;
}

std::string py_str_repr(std::string_view s) {
  const std::vector<UChar32> cps = code_points(s);
  bool single = false, dbl = false;
  for (UChar32 c : cps) {
    single |= c == '\'';
    dbl |= c == '"';
  }
  // Double quotes are used only if the text holds ' and no "; with both present, single quotes are
  // used and each ' is escaped.
  const char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  char hex[16];
  for (UChar32 c : cps) {
    if (c == quote || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", (unsigned)c);
      out += hex;
    } else if (c < 0x7f) {
      out += (char)c;
    } else if (printable(c)) {
      append_utf8(out, c);
    } else {
      const char* form = c <= 0xff ? "\\x%02x" : c <= 0xffff ? "\\u%04x" : "\\U%08x";
      std::snprintf(hex, sizeof hex, form, (unsigned)c);
      out += hex;
    }
  }
  out += quote;
  return out;
}

}  // namespace velmora
