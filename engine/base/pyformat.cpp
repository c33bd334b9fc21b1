// Python's float repr and format(): the digit generation follows the interpreter's
// correctly rounded conversions (shortest round trip, n significant digits, n decimals,
// exact ties to even), which std::to_chars gives exactly; the layout below follows the
// interpreter's own rules for where the point, exponent, sign, padding and grouping go.
#include "base/pyformat.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace velmora {
namespace {

// ---------------------------------------------------------------- digits
// A decimal digit string d1d2d3... with the point after `decpt` digits
// (value = 0.d1d2d3... * 10^decpt), as the interpreter's dtoa returns it.
struct Digits {
  // Holds no sign, point or trailing zeros, and is never empty: zero is the single digit "0",
  // which float_text compares against.
  std::string digits;
  // May be zero or negative for small values: 0.00012 is "12" with decpt -3.
  int decpt = 1;
};

// Parses to_chars scientific output of a non-negative finite value ("d.ddde+XX").
Digits from_scientific(const char* b, const char* e) {
  Digits d;
  const char* p = b;
  for (; p < e && *p != 'e'; ++p)
    if (*p != '.') d.digits.push_back(*p);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign has to be stepped over.
  if (p < e) std::from_chars(p + 1 + (p[1] == '+'), e, exp);
  // Scientific form has one digit before the point, while decpt counts from in front of all
  // digits, hence the one extra: 1.5e+16 becomes "15" with decpt 17.
  d.decpt = exp + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits == "0") d.decpt = 1;
  return d;
}

// mode 0: shortest round trip.
Digits shortest_digits(double a) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return from_scientific(buf, r.ptr);
}

// mode 2: `ndigits` (>= 1) significant digits, trailing zeros removed.
Digits significant_digits(double a, int ndigits) {
  // The slack beyond the digits leaves room for the point and the exponent.
  std::string buf(static_cast<size_t>(ndigits) + 32, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific,
                         ndigits - 1);
  return from_scientific(buf.data(), r.ptr);
}

// mode 3: `ndigits` (>= 0) digits after the point, leading and trailing zeros removed.
Digits fixed_digits(double a, int ndigits) {
  // The largest double has 309 digits before the point, so 340 extra characters cover the integer
  // part and the point whatever the value.
  std::string buf(static_cast<size_t>(ndigits) + 340, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, ndigits);
  Digits d;
  int intlen = 0;
  bool in_frac = false;
  for (const char* p = buf.data(); p < r.ptr; ++p) {
    if (*p == '.') {
      in_frac = true;
      continue;
    }
    d.digits.push_back(*p);
    // Counts the integer digits, the zero of "0.00012" included; the leading zeros are subtracted
    // again below.
    if (!in_frac) ++intlen;
  }
  size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  // Each leading zero removed moves the point one place left. For 0.00012 with 5 decimals, intlen
  // is 1 and lead is 4, which gives "12" and decpt -3.
  d.decpt = intlen - static_cast<int>(lead);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // Everything was zeros, either because the value is zero or because it rounded to zero, as 0.001
  // does with 2 decimals. Both become the same "0", so float_text can recognise a rounded zero.
  if (d.digits.empty()) d = Digits{"0", 1};
  return d;
}

// ---------------------------------------------------------------- float to text
// The interpreter's format_float_short: `code` is 'e', 'f', 'g' or 'r' (repr); for 'e'
// the precision counts the digits after the point.
std::string float_text(double x, char code, int precision, bool add_sign, bool add_dot_0, bool alt,
                       bool no_neg_0, bool upper) {
  std::string out;
  bool neg = std::signbit(x);
  // A NaN never shows a minus, even with its sign bit set; infinity keeps its sign.
  if (std::isnan(x)) {
    if (add_sign) out += '+';
    out += upper ? "NAN" : "nan";
    return out;
  }
  if (std::isinf(x)) {
    out += neg ? "-" : (add_sign ? "+" : "");
    out += upper ? "INF" : "inf";
    return out;
  }
  double a = std::fabs(x);
  Digits d;
  switch (code) {
    case 'e':
      d = significant_digits(a, precision + 1);
      break;
    case 'f':
      d = fixed_digits(a, precision);
      break;
    case 'g':
      d = significant_digits(a, precision == 0 ? 1 : precision);
      break;
    default:
      d = shortest_digits(a);
      break;
  }
  // Python treats 'g' with precision 0 as one significant digit; the threshold and padding below
  // must use the same count as the digits just made.
  if (code == 'g' && precision == 0) precision = 1;
  // From here on the precision of 'e' counts all significant digits, so it can serve directly as
  // the end position for zero padding.
  if (code == 'e') precision += 1;
  const std::string& digits = d.digits;
  // Tested after rounding, so -0.001 with 2 decimals loses its sign as well as -0.0.
  if (no_neg_0 && neg && digits == "0") neg = false;

  long long decpt = d.decpt;
  long long digits_len = static_cast<long long>(digits.size());
  // Positions count from the first digit of the string. Where the end lies beyond digits_len, the
  // gap is filled with zeros; for 1.0 with ".2f", decpt 1 gives an end of 3, and "1" gets two
  // zeros after the point.
  long long vdigits_end = digits_len;
  bool use_exp = false;
  switch (code) {
    case 'e':
      use_exp = true;
      vdigits_end = precision;
      break;
    case 'f':
      vdigits_end = decpt + precision;
      break;
    case 'g':
      // With add_dot_0 the ".0" uses up one digit, so the limit is one lower: at precision 3, 12.0
      // prints as "12.0" but 123.0 has decpt 3 > 2 and becomes "1.23e+02".
      if (decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision)) use_exp = true;
      // The alternate form keeps the trailing zeros that the digit string has dropped: 1.0 with
      // "#.3g" is "1.00".
      if (alt) vdigits_end = precision;
      break;
    default:
      // The value 1e16 has decpt 17 and takes an exponent, 9999999999999998.0 has 16 and does not.
      // At the small end 0.0001 has decpt -3 and stays fixed, 1e-05 has -4.
      if (decpt <= -4 || decpt > 16) use_exp = true;
      break;
  }
  long long exp = 0;
  if (use_exp) {
    // The exponent takes over the scale, and the rest of the layout then works on a mantissa with
    // one digit before its point.
    exp = decpt - 1;
    decpt = 1;
  }
  // A point at or left of the first digit needs a zero in front of it. Starting one place before
  // decpt yields exactly one: decpt -3 gives start -4, so "0", ".", then three zeros.
  long long vdigits_start = decpt <= 0 ? decpt - 1 : 0;
  // Without an exponent, one place after the point is forced: 100.0 is "1" with decpt 3, so the
  // end becomes 4 and the text "100.0". Otherwise the end only has to reach the point, so integer
  // zeros are not lost.
  if (!use_exp && add_dot_0)
    vdigits_end = std::max(vdigits_end, decpt + 1);
  else
    vdigits_end = std::max(vdigits_end, decpt);

  if (neg)
    out += '-';
  else if (add_sign)
    out += '+';
  if (decpt <= 0) {
    out.append(static_cast<size_t>(decpt - vdigits_start), '0');
    out += '.';
    out.append(static_cast<size_t>(-decpt), '0');
  } else {
    out.append(static_cast<size_t>(-vdigits_start), '0');
  }
  // The point is written exactly once: above when decpt <= 0, here when it falls within or right
  // after the digits, or below when integer zeros must come first.
  if (0 < decpt && decpt <= digits_len) {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<size_t>(decpt), std::string::npos);
  } else {
    out += digits;
  }
  if (digits_len < decpt) {
    out.append(static_cast<size_t>(decpt - digits_len), '0');
    out += '.';
    out.append(static_cast<size_t>(vdigits_end - decpt), '0');
  } else {
    out.append(static_cast<size_t>(vdigits_end - digits_len), '0');
  }
  // The layout always writes a point, so a bare one at the end is dropped here, before the
  // exponent is added. With '#' it stays: 1.0 as "#.0f" is "1.".
  if (out.back() == '.' && !alt) out.pop_back();
  if (use_exp) {
    char buf[16];
    // Prints the sign always and at least two digits, as in "e-05" and "e+100".
    int n = std::snprintf(buf, sizeof buf, "%c%+.02lld", upper ? 'E' : 'e', exp);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------- the format string
struct FormatOptions {
  std::string fill = " ";  // one code point, UTF-8
  char align = '>';
  // Zero means no sign was asked for; layout_number then writes only a minus.
  char sign = 0;
  bool no_neg_0 = false;
  bool alternate = false;
  // Stays -1 when absent, which makes the padding computed in layout_number negative, so nothing
  // is filled.
  long long width = -1;
  char thousands = 0;  // ',' or '_'
  // The value -1 marks an absent precision, which differs from 0: format_float then picks the
  // default, and integer types accept nothing else.
  long long precision = -1;
  char type = 0;
};

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Takes the length from the lead byte alone. A continuation byte or an invalid lead counts as 1,
// so the result is never zero.
size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// Counts the bytes that do not have the continuation form 10xxxxxx, since each code point has one
// such byte.
size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Reads digits at `pos`; returns how many were read.
size_t read_int(std::string_view s, size_t& pos, long long& value) {
  size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    int digit = s[pos] - '0';
    // Checked before multiplying, so value never overflows: 922337203685477580 may still take a 7,
    // which makes LLONG_MAX, but not an 8.
    if (value > (LLONG_MAX - digit) / 10)
      throw ValueError("Too many decimal digits in format string");
    value = value * 10 + digit;
    ++pos;
  }
  return pos - start;
}

// Reads the fields strictly from left to right, each optional, with pos at the first unread byte.
// A character out of order is left over and is caught by the length check before the type.
FormatOptions parse_format(std::string_view s, const char* type_name) {
  FormatOptions f;
  size_t pos = 0;
  bool fill_given = false, align_given = false;
  // Byte length of the first code point, cut to the string, so that a multibyte fill such as the
  // euro sign is taken whole.
  size_t cp = s.empty() ? 0 : std::min(utf8_len(static_cast<unsigned char>(s[0])), s.size());
  // Looked for before a lone alignment, because an alignment character can itself be the fill: in
  // "<<5" the first is the fill.
  if (s.size() >= cp + 1 && cp > 0 && is_align(s[cp])) {
    f.fill = std::string(s.substr(0, cp));
    f.align = s[cp];
    fill_given = align_given = true;
    pos = cp + 1;
  } else if (!s.empty() && is_align(s[0])) {
    f.align = s[0];
    align_given = true;
    pos = 1;
  }
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) f.sign = s[pos++];
  if (pos < s.size() && s[pos] == 'z') {
    f.no_neg_0 = true;
    ++pos;
  }
  if (pos < s.size() && s[pos] == '#') {
    f.alternate = true;
    ++pos;
  }
  // After an explicit fill the zero is left to be read as part of the width. With only an
  // alignment, it sets the fill but keeps that alignment: "<08" pads zeros on the right.
  if (!fill_given && pos < s.size() && s[pos] == '0') {
    f.fill = "0";
    if (!align_given) f.align = '=';
    ++pos;
  }
  // read_int stores 0 when it finds no digits, so the absent marker has to be put back.
  if (read_int(s, pos, f.width) == 0) f.width = -1;
  if (pos < s.size() && s[pos] == ',') {
    f.thousands = ',';
    ++pos;
  }
  if (pos < s.size() && s[pos] == '_') {
    if (f.thousands) throw ValueError("Cannot specify both ',' and '_'.");
    f.thousands = '_';
    ++pos;
  }
  // Catches the order "_,"; the branch above catches ",_".
  if (pos < s.size() && s[pos] == ',' && f.thousands == '_')
    throw ValueError("Cannot specify both ',' and '_'.");
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (read_int(s, pos, f.precision) == 0) throw ValueError("Format specifier missing precision");
  }
  // At most one character may remain, and it is the type.
  if (s.size() - pos > 1)
    throw ValueError("Invalid format specifier '" + std::string(s) + "' for object of type '" +
                     type_name + "'");
  if (pos < s.size()) f.type = s[pos];
  // Underscore groups the binary, octal and hex types too, a comma only the decimal ones; 'n', 'c'
  // and unknown types refuse both. With no separator an unknown type passes here and is refused by
  // the caller.
  if (f.thousands) {
    switch (f.type) {
      case 'd':
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
      case '%':
      case 'F':
      case 0:
        break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        if (f.thousands == '_') break;
        [[fallthrough]];
      default:
        throw ValueError(std::string("Cannot specify '") + f.thousands + "' with '" + f.type +
                         "'.");
    }
  }
  return f;
}

// Being noreturn, it can end a switch default without a break or return.
[[noreturn]] void unknown_type(char type, const char* type_name) {
  throw ValueError(std::string("Unknown format code '") + type + "' for object of type '" +
                   type_name + "'");
}

// ---------------------------------------------------------------- layout
// The interpreter's thousands grouping, which also widens the digits with zeros (and
// separators) up to min_width when padding with '0' after the sign.
std::string group_digits(std::string_view digits, long long min_width, char sep, int group) {
  // The caller may pass a negative number when no width was given or the sign and fraction already
  // exceed it.
  min_width = std::max(0LL, min_width);
  const long long sep_len = sep ? 1 : 0;
  long long remaining = static_cast<long long>(digits.size());
  size_t dpos = digits.size();
  std::vector<std::string> chunks;  // right to left
  bool use_sep = false;
  // Cuts the next len characters off the right end, adding zeros on the left once the digits run
  // out. The separator goes after every chunk but the rightmost, since the chunks are joined in
  // reverse.
  auto take = [&](long long len) {
    long long zeros = std::max(0LL, len - remaining);
    long long chars = std::max(0LL, std::min(remaining, len));
    std::string c(static_cast<size_t>(zeros), '0');
    dpos -= static_cast<size_t>(chars);
    c.append(digits.substr(dpos, static_cast<size_t>(chars)));
    if (use_sep) c += sep;
    chunks.push_back(std::move(c));
    use_sep = true;
    remaining -= chars;
  };
  bool broken = false;
  if (group > 0) {
    for (;;) {
      // For "1234" and min_width 10 the chunks are "234", "001," and "00,", giving "00,001,234".
      // The minimum of 1 matters when the width is used up by a separator: a digit must still
      // precede it, so 1234567 with "012,d" becomes "0,001,234,567", 13 wide.
      long long len = std::min<long long>(group, std::max({remaining, min_width, 1LL}));
      take(len);
      min_width -= len;
      if (remaining <= 0 && min_width <= 0) {
        broken = true;
        break;
      }
      min_width -= sep_len;
    }
  }
  // Reached only without grouping: a single chunk holds all digits, zero-padded to min_width.
  if (!broken) take(std::max({remaining, min_width, 1LL}));
  std::string out;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) out += *it;
  return out;
}

// calc_number_widths + fill_number: sign, prefix, padding, grouped digits, the rest.
std::string layout_number(const FormatOptions& f, bool negative, std::string_view prefix,
                          std::string_view digits, bool has_decimal, std::string_view rest,
                          int group) {
  std::string sign;
  if (f.sign == '+')
    sign = negative ? "-" : "+";
  else if (f.sign == ' ')
    sign = negative ? "-" : " ";
  else if (negative)
    sign = "-";
  // Everything except the integer digits, measured in code points, so that a multibyte character
  // laid out for 'c' counts as one.
  long long fixed_len = static_cast<long long>(sign.size() + prefix.size() + (has_decimal ? 1 : 0) +
                                               count_code_points(rest));
  // Only zeros placed after the sign widen the number itself and receive separators. Zeros with
  // another alignment are plain fill.
  long long min_width = (f.fill == "0" && f.align == '=') ? f.width - fixed_len : 0;
  char sep = f.thousands;
  std::string grouped;
  // Stays empty for inf and nan, which have no integer digits. With "010" their zeros come from
  // the spad fill instead: "0000000nan".
  if (!digits.empty()) grouped = group_digits(digits, min_width, sep, sep ? group : 0);
  long long padding = f.width - (fixed_len + static_cast<long long>(grouped.size()));
  long long lpad = 0, spad = 0, rpad = 0;
  if (padding > 0) {
    switch (f.align) {
      case '<':
        rpad = padding;
        break;
      case '^':
        lpad = padding / 2;
        // An odd remainder goes to the right: 3.0 with "^9.2f" has 5 to fill, 2 on the left and 3
        // on the right.
        rpad = padding - lpad;
        break;
      case '=':
        spad = padding;
        break;
      default:
        lpad = padding;
        break;
    }
  }
  auto fill = [&](std::string& out, long long n) {
    for (long long i = 0; i < n; ++i) out += f.fill;
  };
  std::string out;
  fill(out, lpad);
  out += sign;
  out += prefix;
  fill(out, spad);
  out += grouped;
  if (has_decimal) out += '.';
  out += rest;
  fill(out, rpad);
  return out;
}

// Takes the options by value and expects a type that check_float_type accepts. It lets float_text
// build the whole number, then cuts that text apart so that layout_number can group and pad it.
std::string format_float(double x, FormatOptions f) {
  if (f.precision >= INT_MAX) throw ValueError("precision too big");  // e adds one digit
  int precision = static_cast<int>(f.precision);
  char type = f.type;
  bool add_dot_0 = false;
  int default_precision = 6;
  // With no type, the text is the repr if no precision is given, otherwise 'g' by the stricter
  // limit of add_dot_0.
  if (type == 0) {
    add_dot_0 = true;
    type = 'r';
    default_precision = 0;
  }
  if (type == 'n') type = 'g';
  bool pct = false;
  if (type == '%') {
    type = 'f';
    // Scaled before the digits are made, so the precision applies to the percentage.
    x *= 100;
    pct = true;
  }
  if (precision < 0)
    precision = default_precision;
  else if (type == 'r')
    type = 'g';
  bool upper = type == 'E' || type == 'F' || type == 'G';
  char code = static_cast<char>(upper ? type - 'A' + 'a' : type);
  // add_sign stays false because layout_number writes the plus or space; passing it here too would
  // leave a '+' in the body.
  std::string text =
      float_text(x, code, precision, false, add_dot_0, f.alternate, f.no_neg_0, upper);
  if (pct) text += '%';
  // Read from the text, not from x, because float_text may have dropped the sign of a rounded
  // zero.
  bool negative = !text.empty() && text[0] == '-';
  std::string_view body(text);
  if (negative) body.remove_prefix(1);
  size_t ndig = 0;
  while (ndig < body.size() && body[ndig] >= '0' && body[ndig] <= '9') ++ndig;
  bool has_decimal = ndig < body.size() && body[ndig] == '.';
  // Holds the fraction, exponent and percent sign, or all of "inf" and "nan". Only the leading
  // digits are grouped: "1.234568e+04" splits into "1" and "234568e+04".
  std::string_view rest = body.substr(ndig + (has_decimal ? 1 : 0));
  return layout_number(f, negative, {}, body.substr(0, ndig), has_decimal, rest, 3);
}

// Must run before format_float, which passes the type straight on as a float_text code. An 'r' in
// the format is refused here, although it is used internally.
void check_float_type(char type, const char* type_name) {
  switch (type) {
    case 0:
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'n':
    case '%':
      return;
    default:
      unknown_type(type, type_name);
  }
}

// Expects at most 0x10FFFF, which the 'c' branch checks before the call.
std::string utf8_encode(unsigned long long cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

std::string py_repr(double x) { return float_text(x, 'r', 0, false, true, false, false, false); }

std::string py_format(double x, std::string_view fmt) {
  FormatOptions f = parse_format(fmt, "float");
  check_float_type(f.type, "float");
  return format_float(x, f);
}

std::string py_format_integer(bool negative, unsigned long long magnitude, std::string_view fmt) {
  FormatOptions f = parse_format(fmt, "int");
  // Filled in only after parsing, which already accepts separators without a type.
  if (f.type == 0) f.type = 'd';
  switch (f.type) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%': {
      // Magnitudes above 2^53 may round here, as float types work on a double. This branch returns
      // before the precision and 'z' checks, which hold only for integer types.
      double v = static_cast<double>(magnitude);
      return format_float(negative ? -v : v, f);
    }
    case 'b':
    case 'c':
    case 'd':
    case 'o':
    case 'x':
    case 'X':
    case 'n':
      break;
    default:
      unknown_type(f.type, "int");
  }
  if (f.precision != -1) throw ValueError("Precision not allowed in integer format specifier");
  if (f.no_neg_0)
    throw ValueError("Negative zero coercion (z) not allowed in integer format specifier");
  if (f.type == 'c') {
    if (f.sign) throw ValueError("Sign not allowed with integer format specifier 'c'");
    if (f.alternate)
      throw ValueError("Alternate form (#) not allowed with integer format specifier 'c'");
    if (negative || magnitude > 0x10FFFF)
      throw std::overflow_error("%c arg not in range(0x110000)");
    std::string ch = utf8_encode(magnitude);
    // One code point of content: widths count code points, so lay it out as the rest.
    return layout_number(f, false, {}, {}, false, ch, 0);
  }
  int base = 10;
  const char* prefix = "";
  switch (f.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      break;
  }
  // A 64-bit magnitude has at most 64 digits, in base 2.
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, r.ptr);
  // to_chars writes letters in lower case only.
  if (f.type == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex, octal and binary digits group in fours: 1000000 with "_b" is "1111_0100_0010_0100_0000".
  int group = base == 10 ? 3 : 4;
  // 'n' groups by the current locale, which for the engine is the C locale: no grouping.
  return layout_number(f, negative, f.alternate ? prefix : "", digits, false, {}, group);
}

}  // namespace velmora
