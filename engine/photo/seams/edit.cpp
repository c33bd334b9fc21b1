// A user's edited seam file: its regions become forced labels on the seam grid. And the
// keeper that saves an edit made in the seam file itself before the next run rewrites it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/pytext.hpp"
#include "base/vector_grid.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::seams {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Turns the features of a GeoJSON seam edit into an H by W grid of photograph indices, and copies
// the edit aside when it is the very file a run will overwrite. read_edit parses the text, picks
// the source coordinate system, matches each feature to a photograph, reprojects its geometry and
// rasterizes all placed regions in one call. The helpers follow Python's rules for empty values
// and for text, so loosely typed properties can be matched as text. keep_edit has to run before
// the seam file is rewritten, and the path it returns is the one to read.
bool blank(const json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number_integer()) return v->get<long long>() == 0;
  if (v->is_number_unsigned()) return v->get<unsigned long long>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// Gives null for a missing key and also for an obj that is not an object. A key holding JSON null
// gives a pointer to that null instead, so callers test for both. The pointer looks into obj and
// lives no longer than it.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string py_str_repr(const std::string& s) {
  // repr() of a text: single quotes unless it holds one and no double quote
  bool sq = s.find('\'') != std::string::npos, dq = s.find('"') != std::string::npos;
  char q = (sq && !dq) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    // Works byte by byte: the bytes of a multi-byte UTF-8 character are 0x80 or above and reach
    // the last branch unchanged. As plain char they could be negative and be taken for control
    // characters.
    if (c == (unsigned char)q || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else
      out += (char)c;
  }
  return out + q;
}

std::string py_repr_value(const json& v, bool top);

// str() of the value as Python's json module would have given it.
std::string text_form(const json& v) { return py_repr_value(v, true); }

std::string py_repr_value(const json& v, bool top) {
  switch (v.type()) {
    case json::value_t::null:
      return "None";
    case json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case json::value_t::number_float:
      return py_repr(v.get<double>());
    case json::value_t::string:
      // Only the outermost text stays bare: "a" gives a, but ["a", 1] gives ['a', 1].
      return top ? v.get<std::string>() : py_str_repr(v.get<std::string>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr_value(e, false);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += py_str_repr(it.key()) + ": " + py_repr_value(it.value(), false);
      }
      return out + "}";
    }
    default:
      return "?";
  }
}

// Transforms every position of a GeoJSON geometry in place (first two values of each).
void transform_positions(json& coords, const crs::Transform& tr) {
  if (!coords.is_array()) return;
  // A leading number marks a position; any other array holds positions, rings or polygons and is
  // descended into, so one function serves every nesting depth. A height in third place stays as
  // it is.
  if (!coords.empty() && coords[0].is_number()) {
    if (coords.size() >= 2 && coords[1].is_number()) {
      double x = coords[0].get<double>(), y = coords[1].get<double>();
      tr.apply(x, y);
      coords[0] = x;
      coords[1] = y;
    }
    return;
  }
  for (auto& c : coords) transform_positions(c, tr);
}

void transform_geometry(json& g, const crs::Transform& tr) {
  if (!g.is_object()) throw ValueError("a geometry is not an object");
  if (auto it = g.find("coordinates"); it != g.end()) transform_positions(*it, tr);
  if (auto it = g.find("geometries"); it != g.end() && it->is_array())
    for (auto& sub : *it) transform_geometry(sub, tr);
}

// Blank values such as null, false, 0, "" and [] count as an empty object; other non-objects
// throw. The result refers to the shared static object or into the parsed document, which must
// outlive it.
const json& as_object_or_empty(const json* v, const char* what) {
  static const json empty = json::object();
  if (blank(v)) return empty;
  if (!v->is_object()) throw ValueError(std::string("\"") + what + "\" is not an object");
  return *v;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw OSError(errno ? errno : ENOENT, path);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw OSError(EIO, path);
  return ss.str();
}

}  // namespace

EditResult read_edit(const std::string& path, const std::vector<std::string>& names, double x0,
                     double y1, double cell, int H, int W, long long epsg) {
  std::string text = read_file(path);
  // Files saved by editors on some systems start with a byte-order mark.
  if (text.size() >= 3 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB &&
      (unsigned char)text[2] == 0xBF)
    text.erase(0, 3);
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    throw ValueError(std::string("the seam edit is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw ValueError("the seam edit is not a JSON object");

  // Without a "crs" member the coordinates count as WGS 84, which fits the files export_geojson
  // writes, as they carry none.
  int src = 4326;
  const json& crs = as_object_or_empty(member(doc, "crs"), "crs");
  const json& crs_props = as_object_or_empty(member(crs, "properties"), "properties");
  const json* name = member(crs_props, "name");
  std::string crs_name;
  if (!blank(name)) {
    if (!name->is_string()) throw ValueError("the \"crs\" name is not text");
    crs_name = name->get<std::string>();
  }
  // One or more colons may follow, so EPSG:32648 and urn:ogc:def:crs:EPSG::32648 both give 32648.
  // A name without a match leaves src at 4326.
  static const std::regex epsg_re("EPSG:+([0-9]+)");
  std::smatch m;
  if (std::regex_search(crs_name, m, epsg_re)) {
    std::string digits = m[1].str();
    if (digits != "4326" && digits != "84") {
      auto v = py_decimal(digits);
      if (!v || *v > 2147483647) throw ValueError("unknown EPSG code " + digits);
      src = (int)*v;
    }
  }
  if (epsg < -2147483648LL || epsg > 2147483647LL) throw ValueError("unknown EPSG code");
  const crs::Transform tr(src, (int)epsg);

  std::map<std::string, long long> index;
  std::map<std::string, int> uses;  // photographs per name: merged flights repeat names
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string key = py_lower(names[i]);
    // Upper and lower case are treated alike, so IMG_1.jpg and img_1.JPG share one key with a
    // count of 2. index then holds the later photograph, which is why uses is consulted before its
    // value is taken.
    index[key] = (long long)i;
    ++uses[key];
  }

  EditResult res;
  std::vector<std::pair<std::string, int>> regions;
  const json* feats = member(doc, "features");
  static const json no_features = json::array();
  if (!feats) feats = &no_features;
  if (!feats->is_array()) {
    // An empty text or empty object passes as a list without features; null, false and 0 throw.
    if (!(feats->is_string() || feats->is_object()) || !blank(feats))
      throw ValueError("\"features\" is not a list");
    feats = &no_features;
  }
  for (const json& f : *feats) {
    if (!f.is_object()) throw ValueError("a feature is not an object");
    const json& props = as_object_or_empty(member(f, "properties"), "properties");
    const json* anh = member(props, "anh");
    const json* so = member(props, "so");
    long long label = -1;
    // A name that several photographs carry says nothing about which one is meant: such
    // a region is placed through its "so" only, and only when that photograph has the
    // name; otherwise it is reported among the unknown names.
    std::string shared_name;
    if (anh && !anh->is_null()) {
      const std::string key = py_lower(py_strip(text_form(*anh)));
      auto it = index.find(key);
      if (it != index.end()) {
        if (uses[key] > 1)
          shared_name = key;
        else
          label = it->second;
      }
    }
    // A name that is given but matches no photograph blocks the fallback: "anh": "gone.jpg" with
    // "so": 3 is reported as unknown, not placed on photograph 3.
    const bool anh_blankish =
        !anh || anh->is_null() || (anh->is_string() && anh->get_ref<const std::string&>().empty());
    if (label < 0 && so && !so->is_null() && (anh_blankish || !shared_name.empty())) {
      std::string t = py_strip(text_form(*so));
      size_t minus = 0;
      while (minus < t.size() && t[minus] == '-') ++minus;
      std::string digits = t.substr(minus);
      // The number 3 and the text "3" both give 3, while 3.0 becomes "3.0" and places nothing. A
      // single minus is let through, so "-0" gives 0; other negative values fail the range test
      // below.
      if (py_isdigit(digits)) {
        // int() takes one sign only; a text that fails to convert places no region
        std::optional<long long> v;
        if (so->is_number_integer() || so->is_number_unsigned()) {
          if (so->is_number_integer() || so->get<unsigned long long>() < 9223372036854775807ull)
            v = so->get<long long>();
        } else if (minus <= 1) {
          v = py_decimal(digits);
          if (v && minus == 1) v = -*v;
        }
        if (v && *v >= 0 && *v < (long long)names.size()) label = *v;
        if (label >= 0 && !shared_name.empty() && py_lower(names[(size_t)label]) != shared_name)
          label = -1;
      }
    }
    const json* geom = member(f, "geometry");
    // A feature that found its photograph but has a blank geometry is reported here too. One with
    // "anh": null is listed as None, because the member exists.
    if (label < 0 || blank(geom)) {
      res.unknown.push_back(anh ? text_form(*anh) : so ? text_form(*so) : "?");
      continue;
    }
    // The transform works in place, so it gets a copy and the parsed document stays unchanged.
    json g = *geom;
    transform_geometry(g, tr);
    regions.emplace_back(g.dump(), (int)label);
  }
  if (regions.empty()) {
    res.fixed = cv::Mat(H, W, CV_32S, cv::Scalar(-1));
    return res;
  }
  res.fixed = rasterize_geojson(regions, H, W, GridGeo{x0, y1, cell}, -1);
  res.regions = (long long)regions.size();
  return res;
}

// Returns nothing when there is no edit, the given path when the edit is a separate file or cannot
// be found, and the path of the saved copy when edit and output are the same file.
std::optional<std::string> keep_edit(const std::optional<std::string>& edit,
                                     const std::optional<std::string>& out_geojson) {
  if (!edit || edit->empty()) return std::nullopt;
  if (!out_geojson || out_geojson->empty()) return edit;
  struct stat se {};
  if (::stat(edit->c_str(), &se) != 0) return edit;
  std::error_code ec;
  auto norm = [&](const std::string& p) {
    return py_lower(fs::absolute(fs::path(p), ec).lexically_normal().string());
  };
  bool same = norm(*edit) == norm(*out_geojson);
  // The seam file reached through a link is the seam file too.
  struct stat so {};
  if (!same && ::stat(out_geojson->c_str(), &so) == 0)
    same = so.st_dev == se.st_dev && so.st_ino == se.st_ino;
  if (!same) return edit;
  // The 8 characters dropped are the length of ".geojson": out/seam.geojson becomes
  // out/seam_sua.geojson.
  const std::string kept = py_drop_last_chars(*out_geojson, 8) + "_sua.geojson";
  const std::string tmp = kept + ".tmp" + std::to_string(::getpid());
  std::error_code cec;
  // Copying to a temporary name first means an earlier saved edit is replaced only once the new
  // copy is complete; a failed copy leaves it as it was.
  fs::copy_file(*edit, tmp, fs::copy_options::overwrite_existing, cec);
  if (cec) {
    std::remove(tmp.c_str());
    throw OSError(cec.value(), *edit);
  }
  if (std::rename(tmp.c_str(), kept.c_str()) != 0) {
    // Taken before std::remove, which may change errno.
    int e = errno;
    std::remove(tmp.c_str());
    throw OSError(e, kept);
  }
  return kept;
}

}  // namespace velmora::seams
