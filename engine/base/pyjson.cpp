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

void put(std::string& out, const nlohmann::ordered_json& v) {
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
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        put(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        put_string(out, it.key());
        out += ": ";
        put(out, it.value());
      }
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
  put(out, v);
  return out;
}

}  // namespace velmora
