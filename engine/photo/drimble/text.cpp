/*
 * Text is decoded from UTF-8 to UTF-32 first, so that the whitespace, line-break and case rules
 * work on whole code points, and is encoded again only for results that are UTF-8. The UTF-8
 * overloads of strip, lower and num are thin wrappers around that path. Both number readers trim
 * and reduce their input to ASCII, then hand it to one shared grammar check and converter. The
 * path helpers work on raw bytes, and the only shared state is two locale handles, each created on
 * first use.
 */
#include "photo/drimble/text.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

namespace velmora::drimble {

// The lead byte sets how many continuation bytes follow and which bits it contributes; each
// continuation byte then appends six bits. For E2 82 AC, cp starts as 0x2, becomes 0x82, then
// 0x20AC.
std::u32string decode_utf8(std::string_view b) {
  std::u32string out;
  out.reserve(b.size());
  size_t i = 0, n = b.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  while (i < n) {
    unsigned c = byte(i);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int need = 0;
    // This range binds the first continuation byte alone; later ones may be anything from 80 to
    // BF. Narrowing it is enough to keep out overlong forms, surrogates and values past U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c == 0xE0) {
      need = 2;
      // E0 followed by 80..9F would encode a value below 0x800, which has a shorter form.
      lo = 0xA0;
      cp = c & 0x0F;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
      cp = c & 0x0F;
    } else if (c == 0xED) {
      need = 2;
      // ED followed by A0..BF would give the surrogates D800..DFFF.
      hi = 0x9F;
      cp = c & 0x0F;
    } else if (c == 0xF0) {
      need = 3;
      // F0 followed by 80..8F would stay below 0x10000, an overlong form.
      lo = 0x90;
      cp = c & 0x07;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
      cp = c & 0x07;
    } else if (c == 0xF4) {
      need = 3;
      // F4 followed by 90 or more would pass U+10FFFF.
      hi = 0x8F;
      cp = c & 0x07;
    } else {
      // Bytes 80..C1 and F5..FF cannot start a sequence, so each one costs a replacement character
      // of its own.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      unsigned d = byte(j);
      unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (d < l || d > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // j rests on the byte that did not fit, which is read again as a possible lead byte: E2 82
      // 41 gives U+FFFD and then "A".
      i = j;
      continue;
    }
    out.push_back(cp);
    i = j;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80)
      out.push_back(char(c));
    else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string strip(std::u32string_view s) {
  // The kept range is [a, e). Text of whitespace alone ends with a == e and yields an empty
  // string.
  size_t a = 0, e = s.size();
  while (a < e && is_space(s[a])) ++a;
  while (e > a && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(a, e - a));
}

std::string strip(std::string_view utf8) { return encode_utf8(strip(decode_utf8(utf8))); }

// A narrower set than is_space: 0x1F, for one, is whitespace but ends no line.
static bool is_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A break closes a line and does not open another, so "a\n" is one line, "a\n\nb" is three with an
// empty middle one, and empty text gives no lines.
std::vector<std::u32string> split_lines(std::u32string_view s) {
  std::vector<std::u32string> out;
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t j = i;
    while (j < n && !is_break(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    // Steps over the "\r" of a "\r\n" pair so that the two count as one break.
    if (j < n && s[j] == U'\r' && j + 1 < n && s[j + 1] == U'\n') ++j;
    i = j + 1;
  }
  return out;
}

std::vector<std::u32string> split_ws(std::u32string_view s) {
  std::vector<std::u32string> out;
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    size_t j = i;
    while (j < n && !is_space(s[j])) ++j;
    // After trailing whitespace both indices stand at n, and this test keeps an empty word out.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

namespace {
// Built once and kept for the life of the process. It is null when neither spelling of the locale
// name is known, and map_case then leaves characters beyond ASCII unchanged.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", (locale_t)0);
    return l;
  }();
  return loc;
}
char32_t map_case(char32_t c, bool up) {
  if (c < 0x80) {
    if (up && c >= 'a' && c <= 'z') return c - 32;
    if (!up && c >= 'A' && c <= 'Z') return c + 32;
    return c;
  }
  locale_t l = utf8_locale();
  if (!l) return c;
  // These calls map one character to one character, so mappings that lengthen the text are handled
  // by lower and upper before they get here.
  return up ? (char32_t)towupper_l((wint_t)c, l) : (char32_t)towlower_l((wint_t)c, l);
}
}  // namespace

std::u32string lower(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c == 0x130) {
      out.push_back(U'i');
      out.push_back(0x307);
      continue;
    }  // full mapping
    out.push_back(map_case(c, false));
  }
  return out;
}

std::u32string upper(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Sharp s has a two-letter upper case, so the result can be longer than the input.
    if (c == 0xDF) {
      out += U"SS";
      continue;
    }
    out.push_back(map_case(c, true));
  }
  return out;
}

std::string lower(std::string_view utf8) { return encode_utf8(lower(decode_utf8(utf8))); }

namespace {
// The number grammar on an ASCII text without surrounding whitespace.
std::optional<double> parse_ascii(std::string_view s) {
  size_t i = 0, n = s.size();
  bool neg = false;
  // i moves past the sign, and neg matters to the word forms only; the converters below read the
  // sign from s itself.
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i < n && ((s[i] | 0x20) == 'n' || (s[i] | 0x20) == 'i')) {
    std::string w;
    for (size_t k = i; k < n; ++k) w.push_back(char(s[k] | 0x20));
    if (w == "nan") return neg ? -std::nan("") : std::nan("");
    if (w == "inf" || w == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
  }
  // Counts digits on both sides of the point together: "5." and ".5" pass, "." does not.
  size_t digits = 0;
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  while (digit(i)) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (digit(i)) ++i, ++ed;
    // An exponent mark needs digits after it, so "1e" and "1e+" are no numbers.
    if (ed == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The grammar is checked above, so the converters see no hex, no locale text and no
  // words. from_chars leaves out-of-range values to strtod, which gives inf or 0.
  {
    std::string_view body = s;
    // from_chars takes a leading minus but no plus.
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double v = 0.0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return v;
  }
  // Fixes "." as the decimal point whatever locale the process has set.
  static locale_t cloc = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
  char buf[128];
  std::string big;
  const char* z;
  // strtod_l needs a terminating zero, which a string_view does not promise; up to 127 characters
  // fit the stack buffer along with it.
  if (n < sizeof buf) {
    std::copy(s.begin(), s.end(), buf);
    buf[n] = 0;
    z = buf;
  } else {
    big.assign(s);
    z = big.c_str();
  }
  return strtod_l(z, nullptr, cloc);
}
}  // namespace

// A comma is not accepted here: "1,5" gives no value, while num reads it as 1.5.
std::optional<double> parse_float(std::u32string_view raw) {
  // Python's float() takes other scripts' digits too; the tables here use ASCII ones, and
  // any other character makes the text no number.
  std::u32string s = strip(raw);
  std::string a;
  a.reserve(s.size());
  for (char32_t c : s) {
    if (c >= 0x80) return std::nullopt;
    a.push_back(char(c));
  }
  return parse_ascii(a);
}

// Trims by index and writes into a stack buffer, so a text under 128 characters needs no
// allocation.
std::optional<double> num(std::u32string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && is_space(raw[b])) ++b;
  while (e > b && is_space(raw[e - 1])) --e;
  char buf[128];
  std::string big;
  char* out = buf;
  if (e - b >= sizeof buf) {
    big.resize(e - b);
    out = big.data();
  }
  for (size_t k = b; k < e; ++k) {
    char32_t c = raw[k];
    if (c >= 0x80) return std::nullopt;
    // Every comma becomes a point, so "12,5" is 12.5, but "1,234.5" turns into "1.234.5" and is
    // refused by the grammar.
    out[k - b] = c == U',' ? '.' : char(c);
  }
  return parse_ascii(std::string_view(out, e - b));
}

std::optional<double> num(std::string_view utf8) { return num(decode_utf8(utf8)); }

// A path that ends in a separator gives an empty name.
std::string base_name(std::string_view path) {
  size_t k = path.find_last_of("/\\");
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // i may equal the size after a trailing separator; that last round finds an empty part and drops
  // it. "/a//b" gives "a" and "b".
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace velmora::drimble
