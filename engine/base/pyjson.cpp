#include "base/pyjson.hpp"

#include <cmath>
#include <cstdio>

#include "base/pyformat.hpp"

namespace velmora {
namespace {

void put_string(std::string& out, const std::string& s) {
  out += '"';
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
      out += std::to_string(v.get<unsigned long long>());
      break;
    case T::number_float: {
      double x = v.get<double>();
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
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        put(out, e, indent, depth + 1);
      }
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
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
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
    if (!ok) {
      out += (char)c;
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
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
