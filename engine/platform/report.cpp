/*
 * Builds a mosaic's processing report as HTML from an ordered JSON dictionary and writes it to
 * disk. Lookups go through get, which turns a missing key into a null pointer that e, fmt and
 * truthy all accept, so absent figures need no checks of their own. Values become text through str
 * or fmt and pass through e on their way into the markup. The thumbnail has to be made before the
 * seam lines, because seam_svg needs its size, geotransform and coordinate system to place them in
 * picture pixels.
 */
#include "platform/report.hpp"


#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "platform/dovrel.hpp"
#include "platform/products.hpp"

namespace velmora::products {
namespace {

using Value = Report;

// The rows of the figures table in the order they are printed; the order of keys in the report
// itself plays no part.
const std::pair<const char*, const char*> kLabels[] = {
    {"name", "Tên"},          {"mode", "Chế độ"},
    {"n_images", "Số ảnh"},   {"ortho", "Ảnh trực giao"},
    {"crs", "Hệ tọa độ"},     {"crop", "Cắt rìa"},
    {"seam", "Đường ghép tối ưu"}, {"seconds", "Thời gian (giây)"},
    {"ram_mb", "RAM đỉnh (MB)"},
};

// The text of a value as the report prints it (None as nothing).
std::string str(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      // Seldom reached: e and fmt return an empty text for null before calling here, but the list
      // of worst images calls str directly.
      return "None";
    case Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case Value::value_t::number_float:
      return py_repr(v.get<double>());
    case Value::value_t::string:
      return v.get<std::string>();
    default:
      return v.dump();
  }
}

// Goes through the input once, so the ampersand of an entity just written is not escaped again.
// Both kinds of quote are replaced, which makes the result usable inside an attribute. Bytes of
// multi-byte UTF-8 characters never equal these ASCII characters and pass through unchanged.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string e(const Value* v) { return v == nullptr || v->is_null() ? "" : escape(str(*v)); }
std::string e(const std::string& s) { return escape(s); }

std::string fmt(const Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_number_float()) {
    const double x = v->get<double>();
    // 12.34 prints as 12.3; infinities and NaN have no decimals to round and take their plain text
    // instead.
    return std::isfinite(x) ? py_format(x, ".1f") : py_repr(x);
  }
  return str(*v);
}

// The pointer leads into d itself, so it holds only while d lives and is not changed. Null means
// that d is not an object or lacks the key; a key stored as null still gives a pointer.
const Value* get(const Value& d, const char* k) {
  if (!d.is_object()) return nullptr;
  auto it = d.find(k);
  return it == d.end() ? nullptr : &*it;
}

// Follows Python's idea of truth: zero and empty strings, arrays and objects count as false, as
// does a missing value.
bool truthy(const Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 128 and above from sign-extending, which would push the index past
    // the table. Three bytes form 24 bits, read back as four groups of six: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                       (unsigned char)in[i + 2];
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
  }
  // The loop stops with zero, one or two bytes left. They are shifted to the same high places as
  // in a full group and the lacking characters become padding: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18], out += t[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += '=';
  }
  return out;
}

// Polyline elements of the seam file's lines in thumbnail pixels; nothing when the file
// is absent or unreadable or the mosaic has no coordinate system.
std::string seam_svg(const Value* geojson, const Thumbnail& th) {
  if (!geojson || !geojson->is_string() || geojson->get<std::string>().empty()) return "";
  Value gj;
  {
    std::ifstream f(geojson->get<std::string>(), std::ios::binary);
    if (!f) return "";
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // These three bytes are the UTF-8 byte-order mark, which is no part of the JSON text.
    if (text.rfind("\xef\xbb\xbf", 0) == 0) text.erase(0, 3);
    try {
      gj = Value::parse(text);
    } catch (const std::exception&) {
      return "";
    }
  }
  const auto& g = th.geo;
  // Both pixel sizes are divisors in px, so a zero in either leaves nothing to map with.
  if (!g[1] || !g[5] || th.crs_wkt.empty()) return "";
  // Longitude/latitude into the mosaic's coordinate system, easting first.
  std::optional<crs::Transform> tf;
  try {
    tf.emplace("EPSG:4326", th.crs_wkt);
  } catch (const ValueError&) {
    return "";
  }
  // From source pixels to thumbnail pixels. With 0.05 m pixels and a 4000 pixel wide mosaic shown
  // 800 wide, a point 100 m east of the corner is source column 2000, times 0.2 is 400.0. The
  // mapping uses no rotation terms, so it holds for a north-up mosaic.
  const double sx = (double)th.width / th.src_width, sy = (double)th.height / th.src_height;
  auto px = [&](const Value& p) {
    // The exception is the signal to the loop over lines below, which catches it and drops the
    // line this point belongs to.
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
      throw std::invalid_argument("point");
    auto [x, y] = (*tf)(p[0].get<double>(), p[1].get<double>());
    return py_format((x - g[0]) / g[1] * sx, ".1f") + "," + py_format((y - g[3]) / g[5] * sy, ".1f");
  };
  std::string out;
  const Value* feats = get(gj, "features");
  if (!feats || !feats->is_array()) return "";
  for (const Value& ft : *feats) {
    const Value* geom = get(ft, "geometry");
    if (!geom || !geom->is_object()) continue;
    const Value* kind = get(*geom, "type");
    const Value* cs = get(*geom, "coordinates");
    if (!kind || !kind->is_string() || !cs || !cs->is_array()) continue;
    const std::string k = kind->get<std::string>();
    // Brings the geometry types to one shape, a list of point lists: a LineString is one already,
    // MultiLineString and Polygon hold them one level down, MultiPolygon two. Other types leave
    // the list empty. The pointers lead into gj, which outlives them.
    std::vector<const Value*> lines;
    if (k == "LineString")
      lines.push_back(cs);
    else if (k == "MultiLineString" || k == "Polygon")
      for (const Value& l : *cs) lines.push_back(&l);
    else if (k == "MultiPolygon")
      for (const Value& poly : *cs)
        if (poly.is_array())
          for (const Value& r : poly) lines.push_back(&r);
    for (const Value* ln : lines) {
      if (!ln->is_array()) continue;
      // Collected apart from out, so a line with one bad point leaves no half-written element
      // behind and the remaining lines still get drawn.
      std::string pts;
      try {
        bool first = true;
        for (const Value& p : *ln) {
          if (!first) pts += ' ';
          first = false;
          pts += px(p);
        }
      } catch (const std::invalid_argument&) {
        continue;
      }
      out += "<polyline points=\"" + e(pts) +
             "\" fill=\"none\" stroke=\"#ff2020\" stroke-width=\"1\"/>";
    }
  }
  return out;
}

}  // namespace

std::string render_report(const Report& r) {
  const Value* files_v = get(r, "files");
  const Value empty = Value::array();
  // Refers either to the report's own array or to the local empty one, without a copy, so the code
  // below can ask for its size without a null check.
  const Value& files = truthy(files_v) && files_v->is_array() ? *files_v : empty;
  const Value* ortho = get(r, "ortho");
  std::optional<Thumbnail> th;
  if (truthy(ortho)) {
    try {
      th = thumbnail(str(*ortho), 800);
    } catch (const std::exception&) {  // an unreadable mosaic still gets a report
    }
  }
  // Stays null unless the second entry is a pair; seam_svg answers null, or a path that is no
  // string, with no lines.
  const Value* seam_file = nullptr;
  if (files.size() >= 2 && files[1].is_array() && files[1].size() == 2) seam_file = &files[1][1];
  std::vector<std::string> parts = {
      "<!DOCTYPE html>", "<html lang=\"vi\"><head><meta charset=\"utf-8\">",
      "<title>Báo cáo xử lý " + e(get(r, "name")) + "</title>",
      "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      "td,th{border:1px solid #999;padding:3px 8px;text-align:left}"
      ".pic{position:relative;display:inline-block}.pic svg{position:absolute;left:0;top:0}"
      "</style></head><body>",
      "<h1>Báo cáo xử lý: " + e(get(r, "name")) + "</h1>"};
  if (th) {
    const std::string w = std::to_string(th->width), h = std::to_string(th->height);
    // The SVG has the picture's size and a viewBox in its pixels, and the style sheet lays it over
    // the image's top left corner. That is why seam_svg can give its points in thumbnail pixels.
    parts.push_back("<div class=\"pic\"><img id=\"thumb\" width=\"" + w + "\" height=\"" + h +
                    "\" alt=\"mosaic\" src=\"data:image/png;base64," + base64(th->png) + "\">" +
                    "<svg width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
                    "\">" + seam_svg(seam_file, *th) + "</svg></div>");
  }
  parts.push_back("<h2>Thông số</h2><table>");
  // A key that is present but null still gets its row, with an empty cell; only a missing key
  // drops the row.
  for (const auto& [key, lab] : kLabels)
    if (const Value* v = get(r, key))
      parts.push_back(std::string("<tr><th>") + e(std::string(lab)) + "</th><td>" + e(fmt(v)) +
                      "</td></tr>");
  const Value* m = get(r, "match");
  if (m && m->is_object()) {
    parts.push_back("<tr><th>Sai số khớp (m)</th><td>" + e(fmt(get(*m, "rms0"))) + " → " +
                    e(fmt(get(*m, "rms1"))) + "</td></tr>");
    std::string worst;
    const Value* wv = get(*m, "worst");
    if (truthy(wv) && wv->is_array())
      for (const Value& nv : *wv) {
        if (!worst.empty()) worst += ", ";
        // Joined unescaped here, since the whole list is escaped once when its cell is written;
        // escaping the names here too would show entities to the reader.
        worst += str(nv[0]) + " (" + py_format(nv[1].get<double>(), ".2f") + " m)";
      }
    parts.push_back("<tr><th>Ảnh kém nhất</th><td>" + e(worst) + "</td></tr>");
  }
  parts.push_back("</table>");
  const Value* notes = get(r, "notes");
  if (truthy(notes) && notes->is_array()) {
    parts.push_back("<h2>Ghi chú</h2><ul>");
    for (const Value& n : *notes) parts.push_back("<li>" + e(&n) + "</li>");
    parts.push_back("</ul>");
  }
  if (!files.empty()) {
    parts.push_back("<h2>Tệp kết quả</h2><ul>");
    for (const Value& f : files) {
      const Value& p = f[1];
      parts.push_back("<li>" + e(&f[0]) + ": " + (p.is_null() ? std::string("—") : e(&p)) +
                      "</li>");
    }
    parts.push_back("</ul>");
  }
  const Value* dev = get(r, "dev");
  if (truthy(dev) && dev->is_array()) {
    parts.push_back("<h2>Chỉ số kỹ thuật</h2><table>");
    for (const Value& row : *dev) {
      // A row that is an array gets one cell per element; anything else becomes a single cell.
      std::string cells;
      if (row.is_array())
        for (const Value& c : row) cells += "<td>" + e(&c) + "</td>";
      else
        cells = "<td>" + e(&row) + "</td>";
      parts.push_back("<tr>" + cells + "</tr>");
    }
    parts.push_back("</table>");
  }
  parts.push_back("</body></html>");
  std::string out;
  // Newlines go between the parts only, so the text does not end with one.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

void write_report(const std::string& path, const Report& report) {
  // The whole page is rendered before the write starts, so an exception while rendering leaves the
  // file at path as it was.
  dovrel::write_replacing(path, ".bao_cao.", render_report(report));
}

}  // namespace velmora::products
