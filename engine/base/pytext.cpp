/*
 * Applies text rules code point by code point through ICU's UTF-8 macros and character properties.
 * Lower-casing and the two digit functions decode the whole text first and throw ValueError on
 * malformed input, while stripping and cutting work on byte offsets and don't throw for it.
 * Offsets are mostly ICU's 32-bit integers, so a text's size has to fit in int32_t.
 */
#include "base/pytext.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "base/errors.hpp"

namespace velmora {
namespace {

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0, n = (int32_t)s.size();
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT moves i past the sequence and sets c negative when the bytes are ill-formed.
    if (c < 0) throw ValueError("text is not valid UTF-8");
    out.push_back(c);
  }
  return out;
}

bool py_space(UChar32 c) { return py_space_char((char32_t)c); }

}  // namespace

// The characters str.isspace() accepts (bidirectional class WS, B or S, or category Zs).
bool py_space_char(char32_t cp) {
  const UChar32 c = (UChar32)cp;
  if (c == 0x20 || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0)
    return true;
  // The ASCII white space has all been matched above, so the rest of ASCII skips the ICU lookups.
  if (c < 0x80) return false;
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  UCharDirection d = u_charDirection(c);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

std::string py_lower(std::string_view utf8) {
  code_points(utf8);  // validates
  UErrorCode err = U_ZERO_ERROR;
  // UTF-8 never needs fewer bytes than UTF-16 needs units, so this size always suffices, with one
  // unit to spare.
  std::vector<UChar> src(utf8.size() + 1);
  int32_t n16 = 0;
  u_strFromUTF8(src.data(), (int32_t)src.size(), &n16, utf8.data(), (int32_t)utf8.size(), &err);
  if (U_FAILURE(err)) throw ValueError("text is not valid UTF-8");
  // Lower-casing can lengthen text: U+0130 becomes i plus a combining dot, hence the spare room.
  std::vector<UChar> dst((size_t)n16 * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t nl = u_strToLower(dst.data(), (int32_t)dst.size(), src.data(), n16, "", &err);
  if (U_FAILURE(err)) throw ValueError("text cannot be lower-cased");
  std::string out(utf8.size() * 3 + 4, '\0');
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), (int32_t)out.size(), &n8, dst.data(), nl, &err);
  if (U_FAILURE(err)) throw ValueError("text cannot be lower-cased");
  out.resize(n8);
  return out;
}

std::string py_strip(std::string_view utf8) {
  int32_t n = (int32_t)utf8.size(), b = 0, e = n;
  while (b < n) {
    int32_t i = b;
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    if (c < 0 || !py_space(c)) break;
    // b moves only after a whole character proved to be space, so a malformed byte ends the
    // trimming and is kept.
    b = i;
  }
  while (e > b) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(utf8.data(), 0, i, c);
    if (c < 0 || !py_space(c)) break;
    e = i;
  }
  return std::string(utf8.substr(b, e - b));
}

bool py_isdigit(std::string_view utf8) {
  std::vector<UChar32> cps = code_points(utf8);
  if (cps.empty()) return false;
  for (UChar32 c : cps) {
    // Wider than py_decimal: superscript two (U+00B2) has numeric type Digit and passes here, but
    // is no decimal digit there.
    int t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    if (t != U_NT_DECIMAL && t != U_NT_DIGIT) return false;
  }
  return true;
}

std::optional<long long> py_decimal(std::string_view utf8) {
  std::vector<UChar32> cps = code_points(utf8);
  if (cps.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (UChar32 c : cps) {
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    int d = u_charDigitValue(c);
    // Tests before multiplying, so v never wraps. With v = 922337203685477580, d = 7 passes and
    // gives the largest long long, while d = 8 lowers the limit to ...579 and yields nothing.
    if (d < 0 || v > (9223372036854775807ull - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return (long long)v;
}

std::string py_drop_last_chars(std::string_view utf8, size_t n) {
  int32_t e = (int32_t)utf8.size();
  // U8_PREV moves e back to the start of the previous character; an n beyond the text's length
  // leaves an empty string.
  for (size_t k = 0; k < n && e > 0; ++k) {
    UChar32 c;
    U8_PREV(utf8.data(), 0, e, c);
  }
  return std::string(utf8.substr(0, e));
}

std::string py_first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = (unsigned char)s[i];
    const size_t len =
        c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The lead byte alone gives the length, and min() stops a sequence cut off at the end from
    // running past it.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace velmora
