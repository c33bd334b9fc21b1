// .npy / .npz reading and writing. Reading goes through libzip (stored and deflate
// members, ZIP64, CRC checks); writing is our own small stored-ZIP writer, so the bytes
// are ours to control: fixed timestamps (the same arrays give the same file), ZIP64 only
// where needed, a temporary file renamed over the target.
#include "base/npz.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>

#include "base/errors.hpp"

namespace velmora {
namespace {

// ---------------------------------------------------------------- dtypes

struct DtypeInfo {
  // parse_dtype() settles on one spelling, so equal types compare equal as strings: '=f4' and
  // '<f4' both become "<f4", and '<u1' becomes "|u1".
  std::string descr;  // normalised
  // Bytes per element. 0 is valid (it is what "<U0" gives), so a division by it needs a test
  // first, as in checked_nbytes().
  size_t itemsize = 0;
  char kind = 0;  // b i u f U
};

// Parses and normalises a descr; ValueError for what we do not read or write.
DtypeInfo parse_dtype(const std::string& d) {
  // Tested before the length check, so that the two-character '|O' gets this message and not the
  // general one.
  if (d.size() >= 2 && (d[1] == 'O' || d[0] == 'O'))
    throw ValueError("Object arrays cannot be loaded when allow_pickle=False");
  auto bad = [&]() -> ValueError { return ValueError("unsupported array dtype '" + d + "'"); };
  if (d.size() < 3) throw bad();
  char order = d[0];
  char kind = d[1];
  if (order != '<' && order != '|' && order != '=' && order != '>') throw bad();
  size_t n = 0;
  for (size_t i = 2; i < d.size(); ++i) {
    // The cap is tested before each further digit, so n ends at 1000000009 at most and 4 * n below
    // still fits in 32 unsigned bits.
    if (d[i] < '0' || d[i] > '9' || n > 100000000) throw bad();
    n = n * 10 + (d[i] - '0');
  }
  DtypeInfo info;
  info.kind = kind;
  if (kind == 'U') {
    // A text type of width 0 has no bytes to swap: '>U0' is accepted and becomes "<U0".
    if (order == '>' && n > 0)
      throw ValueError("big-endian arrays are not supported ('" + d + "')");
    info.itemsize = 4 * n;
    info.descr = "<U" + std::to_string(n);
    return info;
  }
  bool ok = (kind == 'b' && n == 1) ||
            ((kind == 'i' || kind == 'u') && (n == 1 || n == 2 || n == 4 || n == 8)) ||
            (kind == 'f' && (n == 2 || n == 4 || n == 8));
  if (!ok) throw bad();
  // One-byte elements have no byte order, so '>u1' passes.
  if (order == '>' && n > 1) throw ValueError("big-endian arrays are not supported ('" + d + "')");
  info.itemsize = n;
  // The order mark is chosen anew from the width: '=i8' gives "<i8", '|f4' gives "<f4" and '<b1'
  // gives "|b1". Native order thus counts as little-endian.
  info.descr = std::string(1, n == 1 ? '|' : '<') + kind + std::to_string(n);
  return info;
}

// The product of the dimensions; an empty shape gives 1, a scalar. Dividing before each
// multiplication finds an overflow without causing one. Order counts: a product that overflows
// before a zero dimension is reached is refused, although the whole product would be 0.
size_t checked_count(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (size_t s : shape) {
    if (s != 0 && n > std::numeric_limits<size_t>::max() / s)
      throw ValueError("array shape too large");
    n *= s;
  }
  return n;
}

// Shapes come from file headers, so a product that wrapped around could make a huge shape seem to
// fit a few bytes. The callers compare the result with the byte count they really have.
size_t checked_nbytes(const std::vector<size_t>& shape, size_t itemsize) {
  size_t n = checked_count(shape);
  if (itemsize != 0 && n > std::numeric_limits<size_t>::max() / itemsize)
    throw ValueError("array shape too large");
  return n * itemsize;
}

// ---------------------------------------------------------------- NPY header

struct Header {
  DtypeInfo dtype;
  std::vector<size_t> shape;
  // Set for column-major data; finish_read() reorders it, so an array that has been read is always
  // row-major.
  bool fortran = false;
  size_t data_offset = 0;  // magic + lengths + header text
};

// The hex escape ends at 'N', which is no hex digit. The array also holds a closing NUL, so
// comparing and copying take exactly 6 bytes.
const char kMagic[] = "\x93NUMPY";

// The header dict is a Python literal; numpy writes it with repr(). This reads the part
// of the literal syntax that such a header uses.
class HeaderParser {
 public:
  // Holds a view and no copy: the header bytes must outlive the parser.
  explicit HeaderParser(std::string_view s) : s_(s) {}

  // One pass over the dict. Keys may come in any order and a repeated key replaces its earlier
  // value, but all three must be there and an unknown one is refused. A comma leads back to the
  // top of the loop, where the closing brace is tested first; this is how the trailing ", }" that
  // numpy writes is accepted.
  Header parse() {
    Header h;
    bool have_descr = false, have_fortran = false, have_shape = false;
    ws();
    expect('{');
    for (;;) {
      ws();
      if (peek() == '}') {
        ++p_;
        break;
      }
      std::string key = string_lit();
      ws();
      expect(':');
      ws();
      if (key == "descr") {
        // A structured dtype is a list of fields, told by its bracket before string_lit() would
        // report a damaged header.
        if (peek() == '[') throw ValueError("structured arrays are not supported");
        h.dtype = parse_dtype(string_lit());
        have_descr = true;
      } else if (key == "fortran_order") {
        h.fortran = bool_lit();
        have_fortran = true;
      } else if (key == "shape") {
        h.shape = tuple_lit();
        have_shape = true;
      } else {
        throw damaged("unexpected key '" + key + "'");
      }
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      ws();
      expect('}');
      break;
    }
    ws();
    // ws() has consumed the padding spaces and the newline, so whatever is left does not belong to
    // the header.
    if (p_ != s_.size()) throw damaged("trailing text");
    if (!have_descr || !have_fortran || !have_shape) throw damaged("missing keys");
    return h;
  }

 private:
  static ValueError damaged(const std::string& why) {
    return ValueError("invalid .npy header: " + why);
  }
  // Gives NUL at the end of the text. No caller looks for NUL, so a header cut short fails in
  // expect() or in a literal reader instead of being read past its end.
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
      ++p_;
  }
  void expect(char c) {
    if (peek() != c) throw damaged(std::string("expected '") + c + "'");
    ++p_;
  }
  // Takes either quote. A string that the end of the header cuts off leaves the loop and is
  // refused by expect(q).
  std::string string_lit() {
    char q = peek();
    if (q != '\'' && q != '"') throw damaged("expected a string");
    ++p_;
    std::string out;
    while (p_ < s_.size() && s_[p_] != q) {
      if (s_[p_] == '\\') throw damaged("escapes are not expected");
      out += s_[p_++];
    }
    expect(q);
    return out;
  }
  // p_ never passes the end of s_, so substr() does not throw; near the end it gives fewer
  // characters and the comparison fails.
  bool bool_lit() {
    if (s_.substr(p_, 4) == "True") {
      p_ += 4;
      return true;
    }
    if (s_.substr(p_, 5) == "False") {
      p_ += 5;
      return false;
    }
    throw damaged("expected True or False");
  }
  // Takes "()" for a scalar, "(3,)" and "(3)" for one axis, and "(2, 3)". After a comma the loop
  // starts again, so a trailing comma may be followed by the bracket, while "(,)" fails for want
  // of digits.
  std::vector<size_t> tuple_lit() {
    std::vector<size_t> out;
    expect('(');
    for (;;) {
      ws();
      if (peek() == ')') {
        ++p_;
        break;
      }
      size_t v = 0, digits = 0;
      while (peek() >= '0' && peek() <= '9') {
        // Leaves room for the largest digit: with v at most (max - 9) / 10, v * 10 + 9 does not
        // exceed max.
        if (v > (std::numeric_limits<size_t>::max() - 9) / 10) throw damaged("dimension too large");
        v = v * 10 + (s_[p_++] - '0');
        ++digits;
      }
      if (digits == 0) throw damaged("expected a dimension");
      if (peek() == 'L') ++p_;  // written by Python 2
      out.push_back(v);
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      ws();
      expect(')');
      break;
    }
    return out;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// How many bytes the fixed prefix needs, and the header length it announces.
// Returns 0 when `avail` is too short to tell.
size_t header_total(const uint8_t* p, size_t avail) {
  // Magic and version take 8 bytes; version 1 adds a length of 2 bytes, versions 2 and 3 one of 4.
  if (avail < 8) return 0;
  if (std::memcmp(p, kMagic, 6) != 0) throw ValueError("not an .npy array (bad magic)");
  int major = p[6], minor = p[7];
  if (!((major == 1 || major == 2 || major == 3) && minor == 0))
    throw ValueError("unsupported .npy version " + std::to_string(major) + "." +
                     std::to_string(minor));
  if (major == 1) {
    if (avail < 10) return 0;
    // The length is little-endian: the bytes 0x76 0x00 announce 118 characters, so the total is
    // 128 and the data starts there.
    return 10 + (size_t(p[8]) | size_t(p[9]) << 8);
  }
  if (avail < 12) return 0;
  uint32_t len =
      uint32_t(p[8]) | uint32_t(p[9]) << 8 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24;
  return 12 + size_t(len);
}

// `total` must come from header_total() and all of those bytes must be present: p[6] is read
// without a test, and total - prefix must not fall below zero. Both callers make sure of this
// first.
Header parse_header_bytes(const uint8_t* p, size_t total) {
  size_t prefix = p[6] == 1 ? 10 : 12;
  Header h =
      HeaderParser(std::string_view(reinterpret_cast<const char*>(p) + prefix, total - prefix))
          .parse();
  h.data_offset = total;
  return h;
}

// A single axis needs its comma to stay a Python tuple: {5} is written "(5,)", {2, 3} "(2, 3)" and
// a scalar "()".
std::string header_text(const NpyView& a, const DtypeInfo& info) {
  std::string shape = "(";
  for (size_t i = 0; i < a.shape.size(); ++i) {
    if (i) shape += ", ";
    shape += std::to_string(a.shape[i]);
  }
  if (a.shape.size() == 1) shape += ",";
  shape += ")";
  return "{'descr': '" + info.descr + "', 'fortran_order': " + (a.fortran ? "True" : "False") +
         ", 'shape': " + shape + ", }";
}

// Magic, version, length and the header padded with spaces and a newline so that the data
// starts on a 64-byte boundary, as numpy writes it.
std::vector<uint8_t> npy_prefix(const NpyView& a, const DtypeInfo& info) {
  std::string text = header_text(a, info);
  const size_t hlen = text.size() + 1;  // with the final newline
  // Grows the text until fixed + text is a multiple of 64. With fixed = 10 and hlen = 60 the sum
  // is 70, 58 bytes are added and the length becomes 118, ending at byte 128. The outer % 64 turns
  // a padding of 64 into 0 when the sum is already aligned.
  auto padded = [&](size_t fixed) { return hlen + (64 - (fixed + hlen) % 64) % 64; };
  const bool v1 = padded(10) <= 0xFFFF;  // version 2.0 only for a header too long for 1.0
  const size_t fixed = v1 ? 10 : 12;
  const size_t len = padded(fixed);
  std::vector<uint8_t> out(kMagic, kMagic + 6);
  out.push_back(v1 ? 1 : 2);
  out.push_back(0);
  out.push_back(uint8_t(len));
  out.push_back(uint8_t(len >> 8));
  if (!v1) {
    out.push_back(uint8_t(len >> 16));
    out.push_back(uint8_t(len >> 24));
  }
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), len - hlen, ' ');
  out.push_back('\n');
  return out;
}

// Checks that dtype, shape and byte count agree and hands back the parsed dtype, so callers need
// not parse it again. A view with bytes needs `data` or `fill`; an empty one may have neither.
DtypeInfo validate(const NpyView& a) {
  DtypeInfo info = parse_dtype(a.dtype);
  if (checked_nbytes(a.shape, info.itemsize) != a.nbytes)
    throw ValueError("array data size " + std::to_string(a.nbytes) + " does not match dtype " +
                     a.dtype + " and its shape");
  if (a.nbytes > 0 && a.data == nullptr && !a.fill) throw ValueError("array data missing");
  return info;
}
DtypeInfo validate(const NpyArray& a) { return validate(NpyView::of(a)); }

// Column-major element bytes to row-major.
std::vector<uint8_t> fortran_to_c(const std::vector<uint8_t>& src, const std::vector<size_t>& shape,
                                  size_t item) {
  size_t n = checked_count(shape);
  // With fewer than two axes both orders are the same, and without elements there is nothing to
  // move.
  if (n == 0 || shape.size() < 2) return src;
  std::vector<uint8_t> dst(src.size());
  const size_t nd = shape.size();
  std::vector<size_t> cstride(nd), idx(nd, 0);
  cstride[nd - 1] = 1;
  // Row-major strides, counted in elements: shape {2, 3} gives {3, 1}. d is tested before it is
  // lowered, so the unsigned index runs from nd - 2 down to 0 and stops.
  for (size_t d = nd - 1; d-- > 0;) cstride[d] = cstride[d + 1] * shape[d + 1];
  size_t coff = 0;
  // The source is read straight through while coff follows each element's row-major place. For
  // shape {2, 3} coff runs 0, 3, 1, 4, 2, 5: the first axis steps by 3, and when it is used up its
  // steps are taken back before the next axis adds 1.
  for (size_t k = 0; k < n; ++k) {
    std::memcpy(&dst[coff * item], &src[k * item], item);
    // advance the column-major index: the first axis varies fastest
    for (size_t d = 0; d < nd; ++d) {
      if (++idx[d] < shape[d]) {
        coff += cstride[d];
        break;
      }
      coff -= cstride[d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
  return dst;
}

// Brings data just read into the form handed out: booleans become 0 or 1 whatever non-zero byte
// the file held, and the order becomes row-major. a.data and a.shape must be set before.
void finish_read(NpyArray& a, const Header& h) {
  if (h.dtype.kind == 'b')
    for (uint8_t& b : a.data) b = b != 0;
  if (h.fortran) {
    a.data = fortran_to_c(a.data, a.shape, h.dtype.itemsize);
  }
  a.fortran = false;
}

// ---------------------------------------------------------------- UTF-8

void append_utf8(std::string& out, uint32_t cp) {
  // Each continuation byte carries six bits: U+20AC takes the three-byte branch and gives E2 82
  // AC. No branch refuses a value, so strings() rejects surrogates and values above 0x10FFFF
  // before calling.
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Strict: malformed text throws and is not replaced. The lead byte sets the length and the top
// bits, and each continuation byte adds six: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
std::vector<uint32_t> decode_utf8(const std::string& s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  auto bad = [&] { return ValueError("invalid UTF-8 text for a unicode array"); };
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07;
      len = 4;
    } else
      throw bad();
    // Tested before the continuation bytes are read, so text that ends within a character is not
    // read past its end.
    if (i + len > s.size()) throw bad();
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) throw bad();
      cp = cp << 6 | (cc & 0x3F);
    }
    // The least code point that needs each length, indexed by the length. C0 80 decodes to 0 with
    // len 2, which is below 0x80, and is refused as overlong.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw bad();
    // Texts are padded with NULs and strings() strips them from the end, so a stored NUL could not
    // be told from padding.
    if (cp == 0) throw ValueError("a NUL character cannot be stored in a unicode array");
    out.push_back(cp);
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------- CRC-32 (zip)

struct CrcTables {
  // t[0] is the table for one byte; t[s][i] is the effect of byte i followed by s zero bytes,
  // which lets crc32_tables() take in eight bytes per step.
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    // Needs t[0] complete, since the lookup below may hit any of its entries, and goes up in s
    // because each table is made from the one before.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

// Slicing by eight: the first byte of a group still has seven after it and uses t[7], the last
// uses t[0]. The register is inverted on entry and again on return, so a returned value can be
// passed in as `crc` to go on with the next piece.
uint32_t crc32_tables(uint32_t crc, const uint8_t* p, size_t n) {
  static const CrcTables tables;
  const auto& t = tables.t;
  crc = ~crc;
  while (n >= 8) {
    // Put together byte by byte, so neither the alignment of p nor the host's byte order matters.
    uint32_t lo =
        crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

#if defined(__x86_64__) || defined(__i386__)
// The register (inverted) CRC over n bytes, n a multiple of 16 and at least 64: four
// 128-bit lanes folded forward 512 bits at a time by carry-less multiplication, folded
// into one lane, reduced to 64 and then to 32 bits (Barrett). The constants are powers of
// x modulo the bit-reflected zip polynomial.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const uint8_t* q) {
  // An unaligned load, since the data may start at any address.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// The lane's two halves moved forward by the constants' distances, onto the next bits.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  // 0x00 multiplies the two low halves and 0x11 the two high ones. A 64-bit half times a constant
  // of at most 33 bits has at most 96 bits, so both products fit in one lane and can be xored with
  // the next data.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t* p, size_t n) {
  alignas(16) static const uint64_t k512[2] = {0x0154442bd4ull, 0x01c6e41596ull};  // x^(512±32) mod P
  alignas(16) static const uint64_t k128[2] = {0x01751997d0ull, 0x00ccaa009eull};  // x^(128±32) mod P
  alignas(16) static const uint64_t k64[2] = {0x0163cd6124ull, 0};
  alignas(16) static const uint64_t barrett[2] = {0x01db710641ull, 0x01f7011641ull};  // P, floor(x^64 / P)
  // The running CRC enters by being xored into the first four data bytes, just as the table method
  // does with `lo`. The four loads here are why n must be at least 64.
  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128((int)crc));
  __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  p += 64;
  n -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k512));
  // Each lane jumps over the other three to its own next 16 bytes, a distance of 64 bytes, hence
  // the 512-bit constants.
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k, load16(p));
    x2 = fold(x2, k, load16(p + 16));
    x3 = fold(x3, k, load16(p + 32));
    x4 = fold(x4, k, load16(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k128));
  // The lanes must be joined in data order, the earliest first: each fold moves the sum 128 bits
  // on, onto the lane that follows it.
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k, load16(p));
  // 128 -> 64 bits
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  // k still holds k128 here, and 0x10 pairs the low half of x1 with its second constant, so this
  // step must come before k is loaded anew.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k64));
  // Only the lowest 32 bits are folded; the shift drops them from the other operand, so they do
  // not count twice.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  // 64 -> 32 bits
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(barrett));
  // The first product, with the second constant, gives the quotient; the next one multiplies it by
  // P. The xor with x1 then leaves the remainder in 32-bit element 1.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return (uint32_t)_mm_extract_epi32(_mm_xor_si128(x1, t), 1);
}

// Asked once and kept. crc32_fold() may run only when this is true, since a processor without
// these instructions would stop at them.
bool has_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

// The zip CRC-32 of n more bytes after `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  // Fewer than 64 bytes cannot fill the four lanes. For n = 1000 the folding takes 992 bytes and
  // the tables the last 8.
  if (n >= 64 && has_clmul()) {
    const size_t bulk = n & ~size_t(15);
    // crc32_fold() takes and returns the inverted register, while this function and crc32_tables()
    // deal in the plain value, hence the complement on both sides.
    crc = ~crc32_fold(~crc, p, bulk);
    p += bulk;
    n -= bulk;
  }
#endif
  return crc32_tables(crc, p, n);
}

// ---------------------------------------------------------------- zip writing

class Bytes {
 public:
  // Zip fields are little-endian, and the shifts write them so on any host. Only the low 16 bits
  // of v are kept; a larger value must be refused or marked by the caller.
  void u16(uint32_t v) {
    b_.push_back(uint8_t(v));
    b_.push_back(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  void str(const std::string& s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void bytes(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
  const std::vector<uint8_t>& bytes() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  std::vector<uint8_t> b_;
};

// In a 32-bit size or offset field this value means that the real one is in the ZIP64 extra field.
// A real value equal to it needs ZIP64 as well, hence the >= in the tests.
constexpr uint32_t k32 = 0xFFFFFFFFu;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, 00:00

class FileOut {
 public:
  // Does not own `fd`, which write_npz_views() opens and closes. `name` serves the error messages
  // and is given as the target path, not the temporary one.
  FileOut(int fd, const std::string& name) : fd_(fd), name_(name) {}
  void write(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
      // A call may write less than asked; the loop goes on from where it stopped.
      ssize_t w = ::write(fd_, c, std::min<size_t>(n, size_t(1) << 30));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, name_);
      }
      c += w;
      n -= size_t(w);
      pos_ += uint64_t(w);
    }
    // Each full stretch written goes to the disk now, while the rest is being made, so
    // the closing fsync waits for the tail only. A hint: its failure changes nothing, as
    // the fsync still decides.
    if (pos_ - handed_ >= kStretch) {
      (void)::sync_file_range(fd_, (off_t)handed_, (off_t)(pos_ - handed_), SYNC_FILE_RANGE_WRITE);
      // Moved on even when the call failed, so a refused hint is not repeated for the same bytes.
      handed_ = pos_;
    }
  }
  void write(const std::vector<uint8_t>& v) { write(v.data(), v.size()); }
  // Bytes over ones written before, at `at`; the position stays.
  void write_at(const void* p, size_t n, uint64_t at) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
      // pwrite() leaves the descriptor's own offset alone, which the next plain write() relies on
      // to go on at the end.
      ssize_t w = ::pwrite(fd_, c, n, (off_t)at);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, name_);
      }
      c += w;
      n -= size_t(w);
      at += uint64_t(w);
    }
  }
  uint64_t pos() const { return pos_; }

 private:
  static constexpr uint64_t kStretch = uint64_t(8) << 20;
  int fd_;
  std::string name_;
  // handed_ never passes pos_; the bytes between them have not been handed to the disk yet.
  uint64_t pos_ = 0, handed_ = 0;
};

// A member's data goes out in pieces small enough to stay in the processor's cache between
// the checksum and the write; made members are made into one reused buffer.
constexpr size_t kPiece = size_t(1) << 19;

// Memory from the aligned new[] must go back through the delete of the same alignment, which the
// default deleter of unique_ptr would not call for a byte array.
struct AlignedFree {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
};

// What the central directory must repeat about a member once its data has been written.
struct Member {
  std::string name;
  uint32_t crc;
  // Header and array bytes together. Members are stored uncompressed, so this one number fills
  // both the packed and the unpacked size.
  uint64_t size;
  uint64_t offset;
};

bool is_ascii(const std::string& s) {
  // char may be signed; without the cast, bytes of 0x80 and above would be negative and pass the
  // test.
  return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// Writes each member as local header, .npy prefix and data, then the central directory from the
// collected members, then the end records. `out` must start with an empty file, because offsets
// are taken from out.pos(). force64 writes the ZIP64 fields even for small members.
void write_archive(FileOut& out, const NpzViews& archive, bool force64) {
  std::vector<Member> members;
  members.reserve(archive.size());
  std::unique_ptr<uint8_t[], AlignedFree> made;
  for (const auto& [key, arr] : archive) {
    DtypeInfo info = validate(arr);
    std::vector<uint8_t> prefix = npy_prefix(arr, info);
    const uint8_t* data = static_cast<const uint8_t*>(arr.data);
    // out.pos() is taken before the local header goes out, so the offset is where that header
    // starts.
    Member m{key + ".npy", 0, prefix.size() + arr.nbytes, out.pos()};
    // The name's length field has 16 bits and u16() would drop the rest. write_npz_views() does
    // not test this beforehand, so the error comes during writing and the temporary file is
    // discarded.
    if (m.name.size() > 0xFFFF) throw ValueError("archive key too long");
    // The local header goes first with a zero checksum; the checksum is folded over the
    // data as it is written and put into its place after.
    bool z64 = force64 || m.size >= k32;
    uint16_t flags = is_ascii(m.name) ? 0 : 0x800;  // bit 11: the name is UTF-8
    Bytes h;
    h.u32(0x04034b50);
    // The version a reader needs: 4.5 for ZIP64, else 2.0.
    h.u16(z64 ? 45 : 20);
    h.u16(flags);
    h.u16(0);  // stored
    h.u16(0);
    h.u16(kDosDate);
    h.u32(m.crc);
    h.u32(z64 ? k32 : uint32_t(m.size));
    h.u32(z64 ? k32 : uint32_t(m.size));
    h.u16(uint16_t(m.name.size()));
    // Two bytes of id, two of length and two 8-byte sizes make 20.
    h.u16(z64 ? 20 : 0);
    h.str(m.name);
    if (z64) {
      h.u16(0x0001);
      h.u16(16);
      h.u64(m.size);
      h.u64(m.size);
    }
    h.bytes(prefix);
    out.write(h.bytes());
    uint32_t crc = crc32_update(0, prefix.data(), prefix.size());
    // Allocated at the first member that needs it; an archive of plain arrays gets by without the
    // buffer.
    if (arr.fill && arr.nbytes > 0 && !made) made.reset(new (std::align_val_t(64)) uint8_t[kPiece]);
    // 1300000 bytes go out as 524288, 524288 and 251424. An array without bytes skips the loop,
    // which leaves the checksum of the prefix alone.
    for (size_t at = 0; at < arr.nbytes; at += kPiece) {
      const size_t n = std::min(kPiece, arr.nbytes - at);
      const uint8_t* p = data ? data + at : nullptr;
      // `fill` wins when a view has both. It is told the byte offset and count, so it must be able
      // to make any such piece of the array.
      if (arr.fill) {
        arr.fill(at, n, made.get());
        p = made.get();
      }
      crc = crc32_update(crc, p, n);
      out.write(p, n);
    }
    // The central directory repeats the checksum, so it is kept here as well as put into the local
    // header.
    m.crc = crc;
    const uint8_t le[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
    out.write_at(le, 4, m.offset + 14);  // after signature, versions, flags, method, time, date
    members.push_back(std::move(m));
  }

  const uint64_t cd_offset = out.pos();
  Bytes cd;
  for (const Member& m : members) {
    // Size and offset are judged apart: a small member that lies behind 4 GiB of others needs only
    // the offset in 64 bits.
    bool big_size = force64 || m.size >= k32;
    bool big_off = force64 || m.offset >= k32;
    // Two sizes take 16 bytes and the offset 8; the 4 bytes of id and length are added where the
    // field's length is written. With both, extra is 24 and the length 28.
    uint16_t extra = uint16_t((big_size ? 16 : 0) + (big_off ? 8 : 0));
    bool z64 = extra > 0;
    cd.u32(0x02014b50);
    cd.u16((3 << 8) | (z64 ? 45 : 20));  // made by: unix
    cd.u16(z64 ? 45 : 20);
    cd.u16(is_ascii(m.name) ? 0 : 0x800);
    cd.u16(0);
    cd.u16(0);
    cd.u16(kDosDate);
    cd.u32(m.crc);
    cd.u32(big_size ? k32 : uint32_t(m.size));
    cd.u32(big_size ? k32 : uint32_t(m.size));
    cd.u16(uint16_t(m.name.size()));
    cd.u16(z64 ? uint16_t(extra + 4) : 0);
    cd.u16(0);               // comment
    cd.u16(0);               // disk
    cd.u16(0);               // internal attributes
    // The Unix mode sits in the upper half of this field, and readers take it as such because of
    // the "made by" system above.
    cd.u32(0100644u << 16);  // a regular file, rw-r--r--
    cd.u32(big_off ? k32 : uint32_t(m.offset));
    cd.str(m.name);
    if (z64) {
      cd.u16(0x0001);
      cd.u16(extra);
      // The format fixes the order, sizes before offset, and wants only the values whose 32-bit
      // field holds the k32 mark.
      if (big_size) {
        cd.u64(m.size);
        cd.u64(m.size);
      }
      if (big_off) cd.u64(m.offset);
    }
  }
  out.write(cd.bytes());
  const uint64_t cd_size = cd.size();
  const uint64_t n = members.size();
  // An empty archive stays a plain end record: readers recognise a zip by its first bytes.
  bool z64_end = (force64 && n > 0) || n >= 0xFFFF || cd_size >= k32 || cd_offset >= k32;
  Bytes end;
  if (z64_end) {
    const uint64_t rec = out.pos();
    end.u32(0x06064b50);
    // The size of what follows in this record: 56 bytes in all, less the 4 of the signature and
    // the 8 of this field.
    end.u64(44);
    end.u16((3 << 8) | 45);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(n);
    end.u64(n);
    end.u64(cd_size);
    end.u64(cd_offset);
    // The locator, which leads from the plain end record back to `rec`. Readers look for it
    // directly before that record, so nothing may come between them.
    end.u32(0x07064b50);
    end.u32(0);
    end.u64(rec);
    end.u32(1);
  }
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  // A value too large for its field is written as all ones, which sends the reader to the ZIP64
  // record. When only force64 asked for that record, the true values stand here too.
  end.u16(n >= 0xFFFF ? 0xFFFF : uint16_t(n));
  end.u16(n >= 0xFFFF ? 0xFFFF : uint16_t(n));
  end.u32(cd_size >= k32 ? k32 : uint32_t(cd_size));
  end.u32(cd_offset >= k32 ? k32 : uint32_t(cd_offset));
  end.u16(0);
  out.write(end.bytes());
}

// ---------------------------------------------------------------- zip reading

[[noreturn]] void throw_zip_error(zip_error_t* err, const std::string& path) {
  // Sorts the failure into three kinds: no memory, a read that failed with a system error, and
  // everything else as a fault of the archive. The text is copied first, because `err` belongs to
  // a handle that the callers close while the exception unwinds.
  int ze = zip_error_code_zip(err);
  int se = zip_error_code_system(err);
  std::string text = zip_error_strerror(err);
  if (ze == ZIP_ER_MEMORY) throw MemoryError(text);
  if ((ze == ZIP_ER_READ || ze == ZIP_ER_SEEK || ze == ZIP_ER_TELL || ze == ZIP_ER_OPEN) && se != 0)
    throw OSError(se, path);
  throw ValueError("damaged or foreign archive '" + path + "': " + text);
}

struct ZipCloser {
  // Drops the archive without writing anything back, which suits one that is only read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  // Ignores the result of closing. The successful path in read_member_array() releases the handle
  // and checks that result itself.
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads up to n bytes of a member; fewer only at its end.
size_t read_member(zip_file_t* f, uint8_t* p, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    // libzip may give less than asked before the end, so only a result of 0 counts as the end.
    zip_int64_t r = zip_fread(f, p + got, zip_uint64_t(std::min<size_t>(n - got, size_t(1) << 30)));
    if (r < 0) throw_zip_error(zip_file_get_error(f), path);
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

// Opens the member, reads the fixed prefix, then the header, then the data, and closes it to learn
// the checksum's verdict. The allocations on the way are bounded by st.size, which the first
// checks tie to the size of the file itself.
NpyArray read_member_array(zip_t* za, zip_uint64_t index, const zip_stat_t& st, uint64_t file_size,
                           const std::string& path) {
  const std::string name = st.name;
  auto damaged = [&](const std::string& why) {
    return ValueError("damaged archive member '" + name + "' in '" + path + "': " + why);
  };
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw damaged("encrypted");
  // A field of `st` means something only when its valid bit is set, and all three are used below.
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_METHOD))
    throw damaged("sizes unknown");
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    throw damaged("unsupported compression method " + std::to_string(st.comp_method));
  // The announced size is only believed as far as the stored bytes can produce it.
  if (st.comp_size > file_size) throw damaged("member larger than the file");
  if (st.comp_method == ZIP_CM_STORE && st.size != st.comp_size) throw damaged("size mismatch");
  // Deflate cannot expand by more than about 1032 to 1, so 1100 leaves a margin, and dividing
  // avoids an overflow. A size of 5000000 from 4000 stored bytes is refused, as 4545 > 4001.
  if (st.comp_method == ZIP_CM_DEFLATE && st.size / 1100 > st.comp_size + 1)
    throw damaged("impossible size");

  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) throw_zip_error(zip_get_error(za), path);
  uint8_t head[12];
  // 12 bytes hold the longest fixed prefix. A shorter member gives fewer, and header_total() then
  // answers 0 when it cannot tell.
  size_t got = read_member(f.get(), head, std::min<uint64_t>(12, st.size), path);
  size_t total = header_total(head, got);
  if (total == 0 || total > st.size) throw damaged("truncated .npy header");
  // A version 1 header may announce a total of 10 or 11, less than was read; only its own bytes
  // are taken, and the parser then refuses it as too short.
  std::vector<uint8_t> hbytes(head, head + std::min(got, total));
  hbytes.resize(total);
  if (total > got && read_member(f.get(), hbytes.data() + got, total - got, path) != total - got)
    throw damaged("truncated .npy header");
  Header h = parse_header_bytes(hbytes.data(), total);
  size_t nbytes = checked_nbytes(h.shape, h.dtype.itemsize);
  // The sizes must match exactly. total <= st.size was tested above, so the subtraction does not
  // wrap around.
  if (nbytes != st.size - total)
    throw damaged("array data of " + std::to_string(st.size - total) + " bytes, expected " +
                  std::to_string(nbytes));
  NpyArray a;
  a.dtype = h.dtype.descr;
  a.shape = h.shape;
  a.data.resize(nbytes);
  if (read_member(f.get(), a.data.data(), nbytes, path) != nbytes) throw damaged("truncated data");
  // A byte found here means the member unpacks to more than it announced. The attempt also takes
  // the stream to its end, where the checksum can be judged.
  uint8_t extra;
  if (read_member(f.get(), &extra, 1, path) != 0) throw damaged("trailing data");
  // Closing reports a CRC mismatch found at the end of the member.
  zip_file_t* raw = f.release();
  // The handle was released from `f`, so it is not closed a second time when the exception below
  // unwinds.
  if (int rc = zip_fclose(raw); rc != 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, rc);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw damaged(text);
  }
  finish_read(a, h);
  return a;
}

// Sets apart the temporaries that threads of one process make at the same time; the process id in
// the name does so between processes.
std::atomic<unsigned> g_tmp_counter{0};

}  // namespace

// ---------------------------------------------------------------- NpyArray

size_t NpyArray::size() const { return checked_count(shape); }

// Parses the dtype at each call and throws for one that parse_dtype() refuses.
size_t NpyArray::itemsize() const { return parse_dtype(dtype).itemsize; }

// `want` must be in the normalised spelling, such as "<f4" or "|u1", since it is compared with
// info.descr. Validating first makes sure that the data has as many bytes as the shape claims.
void NpyArray::check_view(const std::string& want) const {
  DtypeInfo info = validate(*this);
  if (info.descr != want) throw ValueError("array of dtype " + dtype + " viewed as " + want);
}

// `bytes` must really hold `nbytes`: they are copied first, and only then does validate() compare
// the count with dtype and shape.
NpyArray NpyArray::from_bytes(std::string dtype, std::vector<size_t> shape, const void* bytes,
                              size_t nbytes) {
  NpyArray a;
  a.dtype = parse_dtype(dtype).descr;
  a.shape = std::move(shape);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  a.data.assign(p, p + nbytes);
  validate(a);
  return a;
}

// All texts share the width of the longest, counted in code points and at least 1, so empty texts
// or none give "<U1". {"ab", "c"} gives "<U2" and 16 bytes, with the shorter text padded by NULs.
// Invalid UTF-8 throws.
NpyArray NpyArray::from_strings(const std::vector<std::string>& texts, std::vector<size_t> shape) {
  std::vector<std::vector<uint32_t>> cps;
  cps.reserve(texts.size());
  size_t width = 1;
  for (const std::string& t : texts) {
    cps.push_back(decode_utf8(t));
    width = std::max(width, cps.back().size());
  }
  NpyArray a;
  a.dtype = "<U" + std::to_string(width);
  a.shape = std::move(shape);
  if (checked_count(a.shape) != texts.size())
    throw ValueError("shape does not match the number of texts");
  a.data.assign(texts.size() * width * 4, 0);
  for (size_t i = 0; i < cps.size(); ++i)
    for (size_t k = 0; k < cps[i].size(); ++k) {
      // Text i starts i * width code points in, four bytes each: with width 2, text 1 begins at
      // byte 8. The bytes are laid out little-endian by hand to agree with the '<' in the dtype.
      uint8_t* p = &a.data[(i * width + k) * 4];
      uint32_t c = cps[i][k];
      p[0] = uint8_t(c);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c >> 16);
      p[3] = uint8_t(c >> 24);
    }
  return a;
}

std::vector<std::string> NpyArray::strings() const {
  DtypeInfo info = validate(*this);
  if (info.kind != 'U') throw ValueError("array of dtype " + dtype + " is not text");
  // For "<U0" this is 0: no character is looked at and each text comes out empty.
  const size_t width = info.itemsize / 4;
  const size_t n = size();
  std::vector<std::string> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Only the NULs at the end are padding and are cut off; one between other characters is kept.
    size_t len = width;
    auto at = [&](size_t k) {
      const uint8_t* p = &data[(i * width + k) * 4];
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    while (len > 0 && at(len - 1) == 0) --len;
    for (size_t k = 0; k < len; ++k) {
      uint32_t c = at(k);
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        throw ValueError("unicode array holds an invalid character");
      append_utf8(out[i], c);
    }
  }
  return out;
}

namespace {
template <class Out>
std::vector<Out> convert(const NpyArray& a, bool allow_float) {
  DtypeInfo info = validate(a);
  const size_t n = a.size();
  std::vector<Out> out(n);
  const uint8_t* p = a.data.data();
  // Only the type of `tag` matters, its value is unused. Elements are copied out with memcpy
  // because a byte vector does not promise the alignment of T.
  auto each = [&](auto tag) {
    using T = decltype(tag);
    for (size_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, p + i * sizeof(T), sizeof(T));
      // Of the integer types read here only uint64 can exceed long long. A double target takes
      // such values too, if need be rounded, so the test is for the integer target alone.
      if constexpr (std::is_same_v<Out, long long> && std::is_same_v<T, uint64_t>) {
        if (v > uint64_t(std::numeric_limits<long long>::max()))
          throw ValueError("uint64 value out of the integer range");
      }
      out[i] = static_cast<Out>(v);
    }
  };
  switch (info.kind) {
    case 'b':
      // Read as a byte and not as bool, for which a stored value other than 0 or 1 would be
      // undefined.
      each(uint8_t{});
      break;
    case 'i':
      if (info.itemsize == 1)
        each(int8_t{});
      else if (info.itemsize == 2)
        each(int16_t{});
      else if (info.itemsize == 4)
        each(int32_t{});
      else
        each(int64_t{});
      break;
    case 'u':
      if (info.itemsize == 1)
        each(uint8_t{});
      else if (info.itemsize == 2)
        each(uint16_t{});
      else if (info.itemsize == 4)
        each(uint32_t{});
      else
        each(uint64_t{});
      break;
    case 'f':
      // to_ints() passes false here, so fractions are refused instead of silently cut off.
      if (!allow_float) throw ValueError("array of dtype " + a.dtype + " is not integer");
      if (info.itemsize == 2) {
        for (size_t i = 0; i < n; ++i) {
          uint16_t h;
          std::memcpy(&h, p + i * 2, 2);
          out[i] = static_cast<Out>(half_to_float(h));
        }
      } else if (info.itemsize == 4) {
        each(float{});
      } else {
        each(double{});
      }
      break;
    default:
      throw ValueError("array of dtype " + a.dtype + " is not numeric");
  }
  return out;
}
}  // namespace

// Integers beyond 2^53 may lose their last bits here; to_ints() keeps them.
std::vector<double> NpyArray::to_doubles() const { return convert<double>(*this, true); }
std::vector<long long> NpyArray::to_ints() const { return convert<long long>(*this, false); }

// ---------------------------------------------------------------- half precision

#if defined(__x86_64__) || defined(__i386__)
// vcvtps2ph rounds to nearest even, overflows to infinity, gives float32 subnormals as zero
// and keeps a NaN's sign and top payload bits with the quiet bit set: float_to_half's bits.
__attribute__((target("avx,f16c"))) void halves_f16c(const float* src, uint16_t* dst, size_t n) {
  // May be called only after the processor test in floats_to_halves(). The last n % 8 values go
  // through float_to_half(), so both ways must give the same bits, or a value's result would
  // depend on its position.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = float_to_half(src[i]);
}
#endif

void floats_to_halves(const float* src, uint16_t* dst, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool f16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  if (f16c) return halves_f16c(src, dst, n);
#endif
  for (size_t i = 0; i < n; ++i) dst[i] = float_to_half(src[i]);
}

// Works on the bits, with the sign set aside, and sorts the magnitude into four ranges: infinity
// and NaN, too large for a half, subnormal or zero, and normal. The order of the tests matters,
// since each relies on the larger values being gone.
uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  if (ax >= 0x7F800000u)  // inf or NaN (a quiet NaN keeps its top payload bits)
    return uint16_t(sign | 0x7C00u | (ax > 0x7F800000u ? (0x0200u | ((ax >> 13) & 0x03FFu)) : 0u));
  // 0x477FF000 is 65520, midway between 65504 and 65536; the tie goes to even, which here is
  // infinity.
  if (ax >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // rounds beyond 65504
  if (ax < 0x38800000u) {
    // Subnormal half (or zero): the value in units of 2^-24, rounded half to even.
    if (ax < 0x33000000u) return uint16_t(sign);  // below half the least subnormal
    const uint32_t mant = (ax & 0x007FFFFFu) | 0x00800000u;
    // The exponent field lies between 102 and 112 here, so the shift lies between 24 and 14. For
    // 2^-24 the field is 103, the shift 23 and q = 1, the least subnormal half.
    const int shift = 126 - int(ax >> 23);  // 14 + (113 - exp) bits dropped
    const uint32_t q = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    // Rounding 0x3FF up gives 0x400, which is the right pattern for the least normal half, so no
    // special case is needed.
    const uint32_t r = q + ((rem > halfway || (rem == halfway && (q & 1u))) ? 1u : 0u);
    return uint16_t(sign | r);
  }
  // Normal: rebias the exponent, drop 13 mantissa bits with half-to-even rounding (a carry
  // into the exponent is the right result).
  const uint32_t base = ((ax >> 13) - (112u << 10));
  // The 13 bits that are dropped; 0x1000 is exactly half a step. For 1.0f (0x3F800000) base is
  // 0x1FC00 - 0x1C000 = 0x3C00 and nothing is left over.
  const uint32_t rem = ax & 0x1FFFu;
  const uint32_t r = base + ((rem > 0x1000u || (rem == 0x1000u && (base & 1u))) ? 1u : 0u);
  return uint16_t(sign | r);
}

// Exact for every finite half, since a float has room for all of its exponents and mantissa bits.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
  uint32_t x;
  if (e == 0x1F) {
    x = sign | 0x7F800000u | (m << 13);
  } else if (e == 0) {
    if (m == 0) {
      x = sign;
    } else {
      // A subnormal half is m units of 2^-24, which as a float is a normal number, so ldexp()
      // finds the exponent and the sign is added as a bit.
      float v = std::ldexp(float(m), -24);
      std::memcpy(&x, &v, 4);
      x |= sign;
    }
  } else {
    // 112 is 127 - 15, the difference of the two exponent biases: 0x3C00 has e = 15, which becomes
    // 127, and the result is 1.0f.
    x = sign | ((e + 112u) << 23) | (m << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

// ---------------------------------------------------------------- .npy bytes

std::vector<uint8_t> npy_bytes(const NpyArray& a) {
  DtypeInfo info = validate(a);
  std::vector<uint8_t> out = npy_prefix(NpyView::of(a), info);
  out.insert(out.end(), a.data.begin(), a.data.end());
  return out;
}

NpyArray parse_npy(std::span<const uint8_t> bytes) {
  // An empty or very short span gives 0 here and is refused on the next line, before the header is
  // parsed.
  size_t total = header_total(bytes.data(), bytes.size());
  if (total == 0 || total > bytes.size()) throw ValueError("truncated .npy header");
  Header h = parse_header_bytes(bytes.data(), total);
  size_t nbytes = checked_nbytes(h.shape, h.dtype.itemsize);
  if (nbytes != bytes.size() - total) throw ValueError("array data does not match its header");
  NpyArray a;
  a.dtype = h.dtype.descr;
  a.shape = h.shape;
  a.data.assign(bytes.begin() + total, bytes.end());
  finish_read(a, h);
  return a;
}

// ---------------------------------------------------------------- archives

// Opens `path` as a zip archive for reading; its byte size in `size`.
static std::unique_ptr<zip_t, ZipCloser> open_zip(const std::string& path, uint64_t& size) {
  // Opening the file here keeps a missing or forbidden file apart from a damaged archive, and the
  // size is that of the very file libzip goes on to read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno, path);
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    // close() may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    throw OSError(e, path);
  }
  // open() for reading succeeds on a directory, so it has to be refused separately.
  if (S_ISDIR(sb.st_mode)) {
    ::close(fd);
    throw OSError(EISDIR, path);
  }
  size = uint64_t(sb.st_size);
  int zerr = 0;
  // From a success on libzip owns `fd` and closes it with the archive; after a failure it is still
  // ours, which is why only that branch closes it.
  zip_t* raw = zip_fdopen(fd, ZIP_CHECKCONS, &zerr);
  if (!raw) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    if (zerr == ZIP_ER_MEMORY) throw MemoryError(text);
    throw ValueError("not a valid .npz archive '" + path + "': " + text);
  }
  return std::unique_ptr<zip_t, ZipCloser>(raw);
}

// Reads every member into memory in archive order. One that is damaged, has no .npy name or
// repeats a key fails the whole call.
NpzArchive read_npz(const std::string& path) {
  uint64_t file_size = 0;
  std::unique_ptr<zip_t, ZipCloser> za = open_zip(path, file_size);
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n < 0) throw_zip_error(zip_get_error(za.get()), path);
  NpzArchive out;
  std::set<std::string> keys;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), zip_uint64_t(i), 0, &st) != 0)
      throw_zip_error(zip_get_error(za.get()), path);
    if (!(st.valid & ZIP_STAT_NAME))
      throw ValueError("archive member without a name in '" + path + "'");
    std::string name = st.name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".npy") != 0)
      throw ValueError("archive member '" + name + "' in '" + path + "' is not an .npy array");
    std::string key = name.substr(0, name.size() - 4);
    // The zip format itself allows repeated names, so they have to be looked for.
    if (!keys.insert(key).second) throw ValueError("duplicate key '" + key + "' in '" + path + "'");
    out.emplace_back(std::move(key),
                     read_member_array(za.get(), zip_uint64_t(i), st, file_size, path));
  }
  return out;
}

// Keeps the archive open for the life of the reader, so that get() unpacks only the member asked
// for.
struct NpzReader::Impl {
  std::unique_ptr<zip_t, ZipCloser> za;
  std::string path;
  uint64_t file_size = 0;
  std::vector<std::string> keys;
};

// Only names are listed; a damaged member shows up when get() reads it. Unlike read_npz(), this
// passes over members that are not .npy and does not refuse repeated names.
NpzReader::NpzReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->za = open_zip(path, impl_->file_size);
  zip_t* raw = impl_->za.get();
  zip_int64_t n = zip_get_num_entries(raw, 0);
  if (n < 0) throw_zip_error(zip_get_error(raw), path);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(raw, zip_uint64_t(i), 0);
    if (!name) continue;
    std::string s = name;
    if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".npy") == 0) impl_->keys.push_back(s.substr(0, s.size() - 4));
  }
}

// Defined where Impl is complete, as the unique_ptr needs that to delete it.
NpzReader::~NpzReader() = default;

const std::vector<std::string>& NpzReader::keys() const { return impl_->keys; }

bool NpzReader::has(const std::string& key) const {
  return zip_name_locate(impl_->za.get(), (key + ".npy").c_str(), 0) >= 0;
}

// Unpacks the member afresh at each call; nothing is kept, so a caller that needs an array twice
// should hold on to it.
NpyArray NpzReader::get(const std::string& key) const {
  zip_int64_t i = zip_name_locate(impl_->za.get(), (key + ".npy").c_str(), 0);
  if (i < 0) throw KeyError(key + " is not a file in the archive");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za.get(), zip_uint64_t(i), 0, &st) != 0)
    throw_zip_error(zip_get_error(impl_->za.get()), impl_->path);
  return read_member_array(impl_->za.get(), zip_uint64_t(i), st, impl_->file_size, impl_->path);
}

// Looks beside `path` for files named like it plus ".<pid>.<counter>.tmp", left by a process that
// ended before its rename, and returns how many it removed. Failures are passed over: a folder
// that cannot be opened gives 0.
int remove_stale_temporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a.npz" gives ".", "/a.npz" gives "/" and "x/y/a.npz" gives "x/y".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int removed = 0;
  auto digits = [](std::string_view s) {
    // 18 digits at most, so that std::stoll() below cannot overflow.
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // At least one character must remain between the prefix and the 4 of ".tmp", so the length
    // taken for `mid` does not wrap around.
    if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp")
      continue;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // For "a.npz.1234.0.tmp" mid is "1234.0". A further dot would fall into the second part and
    // fail the digit test.
    const size_t dot = mid.find('.');
    if (dot == std::string_view::npos || !digits(mid.substr(0, dot)) ||
        !digits(mid.substr(dot + 1)))
      continue;
    const long long pid = std::stoll(std::string(mid.substr(0, dot)));
    // kill() takes 0 and negative numbers as process groups, and a number too large for pid_t
    // would name another process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Our own id counts as alive,
    // so temporaries that other threads are writing stay.
    if (::kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    const std::string full = (folder == "/" ? "" : folder) + "/" + std::string(name);
    struct stat st;
    // lstat() does not follow a symbolic link, so a link of that name is left alone.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}

void write_npz(const std::string& path, const NpzArchive& archive, bool force_zip64) {
  NpzViews views;
  views.reserve(archive.size());
  for (const auto& [key, arr] : archive) views.emplace_back(key, NpyView::of(arr));
  write_npz_views(path, views, force_zip64);
}

// Writes and syncs a temporary file and then renames it, so a reader of `path` finds either the
// old file or the complete new one. When anything throws, the temporary is removed and the target
// stays as it was.
void write_npz_views(const std::string& path, const NpzViews& archive, bool force_zip64) {
  // Validate everything before touching the disk.
  {
    std::set<std::string> seen;
    for (const auto& [key, arr] : archive) {
      if (!seen.insert(key).second) throw ValueError("duplicate key '" + key + "' in archive");
      validate(arr);
    }
  }
  remove_stale_temporaries(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Must keep the form that remove_stale_temporaries() takes apart. The file lies beside the
    // target because rename() cannot cross file systems.
    tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter++) + ".tmp";
    // O_EXCL makes a name that exists fail with EEXIST instead of being overwritten; the next
    // counter value is then tried. Other errors, or too many collisions in a row, throw.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw OSError(errno, path);
  }
  try {
    FileOut out(fd, path);
    write_archive(out, archive, force_zip64);
    // The data must be on the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) throw OSError(errno, path);
    int rc = ::close(fd);
    // Cleared before the result is looked at: even after a failed close() the descriptor must not
    // be closed again by the handler below.
    fd = -1;
    if (rc != 0) throw OSError(errno, path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace velmora
