/*
 * Turns a list of typed values into a SHA-256 hex digest that can serve as a key. fingerprint
 * writes the values as one compact JSON text through put_canon, which tags each with its kind and
 * recurses into lists and tuples, and sha256_hex hashes that text. Equal values must give the same
 * bytes, so floats are written as exact hexadecimal and strings as pure ASCII. file_fingerprint
 * describes a file as a tuple of absolute path, size and modification time, which can itself be an
 * item of such a list.
 */
#include "base/fingerprint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/errors.hpp"

namespace velmora {
namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the state h, so blocks must be passed in message order. The caller
// guarantees 64 readable bytes at p.
void block(std::uint32_t h[8], const std::uint8_t* p) {
  std::uint32_t w[64];
  // Bytes are joined high byte first whatever the machine's own order: 61 62 63 80 gives
  // 0x61626380.
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t)p[4 * i] << 24 | (std::uint32_t)p[4 * i + 1] << 16 |
           (std::uint32_t)p[4 * i + 2] << 8 | (std::uint32_t)p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = k + S1 + ch + kRound[i] + w[i];
    const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t mj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = S0 + mj;
    // The shift runs from the last variable back so that each takes its neighbour's old value; e
    // needs d before d is replaced by c.
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// Appends the JSON text of a text with every character outside printable ASCII escaped
// as \uXXXX (pairs above U+FFFF), as json.dumps(ensure_ascii=True) writes it.
void put_ascii_string(std::string& out, const std::string& s) {
  auto u = [&](unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\b')
        out += "\\b";
      else if (c == '\f')
        out += "\\f";
      else if (c < 0x20 || c == 0x7f)
        u(c);
      else
        out += (char)c;
      ++i;
      continue;
    }
    // A UTF-8 sequence, checked as the strict decoder does (no overlong forms, no
    // surrogates, nothing above U+10FFFF); any other byte is one escaped surrogate.
    size_t len = 0;
    // lo and hi bound the second byte only; later bytes use 0x80..0xbf. The narrower bounds after
    // e0 and f0 refuse overlong forms, after ed surrogates, and after f4 anything above U+10FFFF.
    unsigned cp = 0, lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
      len = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // The length is tested first so that a sequence cut off at the end of the text is never read
    // past it. For e1 bb 87, cp goes 0x1, 0x7b, 0x1ec7.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned b = p[i + k];
      const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
      if (b < l || b > h)
        ok = false;
      else
        cp = cp << 6 | (b & 0x3f);
    }
    if (!ok) {
      u(0xdc00 + c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u(0xd800 + (cp >> 10));
      u(0xdc00 + (cp & 0x3ff));
    } else {
      u(cp);
    }
    i += len;
  }
  out += '"';
}

// Python's float.hex(): "0x1.<13 hex digits>p<exponent>", subnormals as "0x0.<...>p-1022".
std::string float_hex(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The bits are copied with memcpy because reading a double through an integer pointer is
  // undefined behaviour.
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  const bool neg = bits >> 63;
  const int ex = (int)((bits >> 52) & 0x7ff);
  const std::uint64_t man = bits & ((1ULL << 52) - 1);
  std::string out = neg ? "-" : "";
  if (ex == 0 && man == 0) return out + "0x0.0p+0";
  char buf[40];
  // The stored exponent has a bias of 1023, but subnormals use the fixed -1022 and a leading 0. So
  // 0.1 gives 0x1.999999999999ap-4.
  const int e = ex == 0 ? -1022 : ex - 1023;
  std::snprintf(buf, sizeof buf, "0x%d.%013llxp%+d", ex == 0 ? 0 : 1, (unsigned long long)man, e);
  return out + buf;
}

// The tags keep values of different kinds apart: integer 1 gives ["i","1"], text "1" gives
// ["s","1"] and true gives ["b",true]. Lists and tuples with the same items differ as well.
void put_canon(std::string& out, const FpValue& v) {
  using K = FpValue::Kind;
  switch (v.kind) {
    case K::None:
      out += "[\"n\"]";
      return;
    case K::Bool:
      out += v.b ? "[\"b\",true]" : "[\"b\",false]";
      return;
    case K::Int:
      out += "[\"i\",\"" + std::to_string(v.i) + "\"]";
      return;
    case K::Float: {
      out += "[\"f\",\"";
      double f = v.f;
      if (std::isnan(f))
        out += "nan";
      else
        out += float_hex(f == 0.0 ? 0.0 : f);
      out += "\"]";
      return;
    }
    case K::Text:
      out += "[\"s\",";
      put_ascii_string(out, v.s);
      out += ']';
      return;
    case K::List:
    case K::Tuple: {
      out += v.kind == K::List ? "[\"l\",[" : "[\"t\",[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        put_canon(out, v.items[i]);
      }
      out += "]]";
      return;
    }
  }
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) block(h, p + i);
  std::uint8_t tail[128] = {};
  const size_t rest = n - i;
  std::memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  // The padding needs 9 bytes: the 0x80 marker and the 8-byte length. A rest of 55 still fits one
  // block of 64, while 56 needs a second.
  const size_t tl = rest + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = (std::uint64_t)n * 8;
  // The length in bits goes into the last 8 bytes, highest byte first; the bytes between it and
  // the marker stay zero.
  for (int k = 0; k < 8; ++k) tail[tl - 1 - k] = (std::uint8_t)(bits >> (8 * k));
  block(h, tail);
  if (tl == 128) block(h, tail + 64);
  std::array<std::uint8_t, 32> out;
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 4; ++b) out[4 * k + b] = (std::uint8_t)(h[k] >> (24 - 8 * b));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : sha256(bytes)) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Integer 1 and text "a" give ["velmora-digest-1",[["i","1"],["s","a"]]]. Any change to this text,
// even a space, changes every fingerprint, so stored ones would no longer match.
std::string fingerprint(const std::vector<FpValue>& values) {
  std::string text = "[\"velmora-digest-1\",[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    put_canon(text, values[i]);
  }
  text += "]]";
  return sha256_hex(text);
}

// Works on the text alone, as Python's posixpath.normpath does: the disk is not touched and links
// are not resolved. "/a/./b/../c" becomes "/a/c", and the empty path becomes ".".
std::string normalise_path(const std::string& path) {
  if (path.empty()) return ".";
  int initial = 0;
  // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own; three or
  // more become one.
  if (path[0] == '/') initial = path.size() > 1 && path[1] == '/' && (path.size() < 3 || path[2] != '/') ? 2 : 1;
  std::vector<std::string> comps;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string comp = path.substr(start, slash - start);
    start = slash + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept only where nothing can be removed: "../../a" stays as it is, "a/../b" becomes
    // "b", and "/../a" becomes "/a" since the root has no parent.
    if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(comp);
    else if (!comps.empty())
      comps.pop_back();
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return normalise_path(path);
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    // ERANGE only means the buffer is too small, so it is doubled and tried again; other failures
    // are raised.
    if (errno != ERANGE) throw OSError(errno, "getcwd");
    buf.resize(buf.size() * 2);
  }
  std::string cwd(buf.data());
  if (path.empty()) return normalise_path(cwd);
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return normalise_path(cwd + path);
}

// The content is not read, so this is cheap for large files; the key follows path, size and
// modification time in nanoseconds. A file that cannot be examined raises OSError with the path as
// the caller gave it.
FpValue file_fingerprint(const std::string& path) {
  const std::string text = absolute_path(path);
  struct stat st;
  if (::stat(text.c_str(), &st) != 0) throw OSError(errno, path);
  const long long ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return FpValue::tuple(
      {FpValue::text(text), FpValue::integer((long long)st.st_size), FpValue::integer(ns)});
}

}  // namespace velmora
