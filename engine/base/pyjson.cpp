/*
 * Writes JSON values as text in the style of Python's json module and reads such text back. Output
 * goes through one recursive writer that appends to a single string, on one line or indented, with
 * floats spelled by py_repr. The ASCII variant runs that writer first and then rewrites the
 * finished text. Input goes through a recursive-descent reader whose only state is a position in
 * the text; its methods each consume what they recognise and throw ValueError on the rest.
 */
#include "base/pyjson.hpp"

#include <cmath>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/errors.hpp"
#include "base/pyformat.hpp"

namespace velmora {
namespace {

void put_string(std::string& out, const std::string& s) {
  out += '"';
  // The bytes are taken as unsigned so that those of multibyte characters, 0x80 and up, do not
  // fall under the control character test; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += (char)c;
        }
    }
  }
  out += '"';
}

// `indent` < 0: one line; else each member on its own line, `depth` levels deep.
void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append((size_t)(indent * depth), ' ');
}

// Appends v to out and calls itself for members with depth + 1. Depth affects only the
// indentation.
void put(std::string& out, const nlohmann::ordered_json& v, int indent, int depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      break;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(v.get<long long>());
      break;
    case T::number_unsigned:
      // Kept apart from the signed case so that values above LLONG_MAX print correctly.
      out += std::to_string(v.get<unsigned long long>());
      break;
    case T::number_float: {
      double x = v.get<double>();
      // Handled before py_repr, which would write "nan" and "inf" where Python's JSON uses these
      // names.
      if (std::isnan(x))
        out += "NaN";
      else if (std::isinf(x))
        out += x > 0 ? "Infinity" : "-Infinity";
      else
        out += py_repr(x);
      break;
    }
    case T::string:
      put_string(out, v.get_ref<const std::string&>());
      break;
    case T::array: {
      // Empty containers stay closed on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // When indenting, the line break follows the comma, so a space would be left trailing.
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        put(out, e, indent, depth + 1);
      }
      // The closing bracket returns to the depth of the container itself, one level less than its
      // members.
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      break;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // ordered_json iterates in insertion order, so keys come out as they were added.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        put_string(out, it.key());
        out += ": ";
        put(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      break;
    }
    default:
      out += "null";
  }
}

}  // namespace

std::string py_json_dumps(const nlohmann::ordered_json& v) {
  std::string out;
  put(out, v, -1, 0);
  return out;
}

namespace {

// Keeps a reference to the text, which must outlive the reader, and the index i of the next unread
// byte.
struct Reader {
  const std::string& s;
  size_t i = 0;
  // Reports the current position, counted from 0 as char and from 1 as column.
  [[noreturn]] void fail(const std::string& why) const {
    throw ValueError(why + ": line 1 column " + std::to_string(i + 1) + " (char " + std::to_string(i) + ")");
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Moves only on a full match, so callers can try one word after another. A text that ends early
  // simply does not match.
  bool lit(const char* t) {
    const size_t n = std::strlen(t);
    if (s.compare(i, n, t) == 0) {
      i += n;
      return true;
    }
    return false;
  }
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += (char)cp;
    } else if (cp < 0x800) {
      out += (char)(0xC0 | (cp >> 6));
      out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += (char)(0xE0 | (cp >> 12));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    } else {
      out += (char)(0xF0 | (cp >> 18));
      out += (char)(0x80 | ((cp >> 12) & 0x3F));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    }
  }
  uint32_t hex4() {
    // Checking all four characters at once lets the loop index without further tests.
    if (i + 4 > s.size()) fail("Invalid \\uXXXX escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0');
      else if (c >= 'a' && c <= 'f') v |= (uint32_t)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    return v;
  }
  // Expects the cursor on the opening quote, which both callers have checked, and leaves it just
  // after the closing one.
  std::string str() {
    ++i;  // the opening quote
    std::string out;
    while (true) {
      if (i >= s.size()) fail("Unterminated string starting at");
      const char c = s[i++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i >= s.size()) fail("Unterminated string starting at");
        const char e = s[i++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t u = hex4();
            if (u >= 0xD800 && u < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
              const size_t save = i;
              i += 2;
              // If the second escape is not a low half, the cursor goes back and the loop reads
              // that escape again on its own.
              const uint32_t lo = hex4();
              if (lo >= 0xDC00 && lo < 0xE000) u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              else i = save;
            }
            utf8(out, u);
            break;
          }
          default: fail("Invalid \\escape");
        }
      } else if ((unsigned char)c < 0x20) {
        fail("Invalid control character at");
      } else {
        out += c;
      }
    }
  }
  // Called with the cursor on a minus or a digit. It first finds the extent of the number by
  // JSON's grammar and only then converts, so the C functions never see anything else.
  nlohmann::ordered_json number() {
    const size_t st = i;
    if (s[i] == '-') ++i;
    // Can match only after a minus, since otherwise the cursor is on a digit; hence the negative
    // value.
    if (lit("Infinity")) return -std::numeric_limits<double>::infinity();
    if (i >= s.size() || !std::isdigit((unsigned char)s[i])) fail("Expecting value");
    // A leading zero ends the integer part. In "012" the rest stays unread and the caller rejects
    // it.
    if (s[i] == '0') ++i;
    else while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
    bool real = false;
    // The point is consumed only when a digit follows, so "1." reads as 1 and leaves the point for
    // the caller to reject.
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && std::isdigit((unsigned char)s[i + 1])) {
      real = true;
      ++i;
      while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // Looks ahead with j, so that an 'e' without digits is left unread.
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && std::isdigit((unsigned char)s[j])) {
        real = true;
        i = j;
        while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
      }
    }
    const std::string t = s.substr(st, i - st);
    if (!real) {
      // The conversions set errno on overflow but never clear it, so it is reset before each one.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(t.c_str(), &end, 10);
      if (errno == 0) return v;
      // Tries unsigned for values such as 18446744073709551615. Negative ones are kept out because
      // strtoull accepts a minus and wraps the result.
      if (t[0] != '-') {
        errno = 0;
        const unsigned long long u = std::strtoull(t.c_str(), &end, 10);
        if (errno == 0) return u;
      }
      return std::strtod(t.c_str(), nullptr);  // beyond 64 bits: kept as a float
    }
    return std::strtod(t.c_str(), nullptr);
  }
  nlohmann::ordered_json value(int depth) {
    // Limits the recursion, and so the stack, on deeply nested input. The outermost value has
    // depth 0.
    if (depth > 1000) fail("Too deeply nested");
    ws();
    if (i >= s.size()) fail("Expecting value");
    const char c = s[i];
    if (c == '"') return str();
    if (c == '{') {
      ++i;
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      ws();
      // The empty object is settled before the loop, so inside it a key is required after every
      // comma and "{"a":1,}" fails.
      if (i < s.size() && s[i] == '}') {
        ++i;
        return o;
      }
      while (true) {
        ws();
        if (i >= s.size() || s[i] != '"') fail("Expecting property name enclosed in double quotes");
        std::string k = str();
        ws();
        if (i >= s.size() || s[i] != ':') fail("Expecting ':' delimiter");
        ++i;
        // A repeated key overwrites the earlier value, so the last one wins, in the position of
        // the first.
        o[k] = value(depth + 1);
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == '}') {
          ++i;
          return o;
        }
        fail("Expecting ',' delimiter");
      }
    }
    if (c == '[') {
      ++i;
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return a;
      }
      while (true) {
        // After a comma another value must follow, so "[1,]" fails inside value().
        a.push_back(value(depth + 1));
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == ']') {
          ++i;
          return a;
        }
        fail("Expecting ',' delimiter");
      }
    }
    if (lit("null")) return nullptr;
    if (lit("true")) return true;
    if (lit("false")) return false;
    if (lit("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (lit("Infinity")) return std::numeric_limits<double>::infinity();
    if (c == '-' || std::isdigit((unsigned char)c)) return number();
    fail("Expecting value");
  }
};

}  // namespace

nlohmann::ordered_json py_json_loads(const std::string& text) {
  Reader r{text};
  nlohmann::ordered_json v = r.value(0);
  r.ws();
  // Only whitespace may follow the value: "1 2" fails at char 2.
  if (r.i != text.size()) r.fail("Extra data");
  return v;
}

// A negative indent gives the one-line form; 0 gives line breaks without spaces.
std::string py_json_dumps(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  put(out, v, indent, 0);
  return out;
}

std::string py_json_dumps_ascii(const nlohmann::ordered_json& v) {
  // Characters beyond ASCII only occur inside strings, so escaping them in the finished
  // text gives the same result as escaping while writing.
  const std::string s = py_json_dumps(v);
  std::string out;
  out.reserve(s.size());
  auto hex = [&](unsigned u) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", u);
    out += buf;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    // Sequence length from the lead byte; 0 marks a byte that cannot start a character.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // ASCII, stray bytes and a sequence cut off by the end of the text are copied as they are, one
    // byte at a time.
    if (len == 1 || len == 0 || i + (size_t)len > s.size()) {
      out += (char)c;
      ++i;
      continue;
    }
    unsigned cp = c & (0xFF >> (len + 1));
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char d = (unsigned char)s[i + (size_t)k];
      if ((d >> 6) != 2) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Copies only the lead byte and moves on by one, so the bytes after it are examined afresh.
    if (!ok) {
      out += (char)c;
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into the same two halves that the reader joins: 0x1F600 less 0x10000 is 0xF600,
      // giving d83d and de00.
      cp -= 0x10000;
      hex(0xD800 + (cp >> 10));
      hex(0xDC00 + (cp & 0x3FF));
    } else {
      hex(cp);
    }
    i += (size_t)len;
  }
  return out;
}

}  // namespace velmora
