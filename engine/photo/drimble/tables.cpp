/*
 * Reads control points, image marks and ODM ground-control lists from text files, and writes the
 * first two back as CSV. Reading runs in layers: kept_u32 decodes and filters the lines, rows_u32
 * picks the delimiter, csv_rows splits the fields, and the readers turn rows into records,
 * skipping those whose required numbers do not parse. sniff uses the same layers to tell the
 * formats apart, while read_odm_list splits its lines at whitespace instead. Text stays UTF-32
 * during parsing and becomes UTF-8 in the results.
 */
#include "photo/drimble/tables.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/textfile.hpp"
#include "photo/drimble/text.hpp"

namespace velmora::drimble {

namespace {

std::vector<std::u32string> kept_u32(const std::string& path) {
  std::string bytes = read_file_bytes(path);
  std::string_view v(bytes);
  // A mark left in place would stick to the first field and hide a "#" at the start of the file.
  if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
  std::vector<std::u32string> out;
  for (auto& line : split_lines(decode_utf8(v))) {
    size_t a = 0;
    while (a < line.size() && is_space(line[a])) ++a;
    // Leading spaces are ignored for this test only; a kept line retains them. The filter runs
    // before CSV parsing, so it also applies to lines inside a quoted field.
    if (a == line.size() || line[a] == U'#') continue;
    out.push_back(std::move(line));
  }
  return out;
}

// The csv module's reader (excel dialect, not strict) over lines without line ends.
std::vector<std::vector<std::u32string>> csv_rows(const std::vector<std::u32string>& lines,
                                                  char32_t delim) {
  // The state outlives a single line, which is how a quoted field can span several of them.
  enum State { START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED };
  std::vector<std::vector<std::u32string>> rows;
  std::vector<std::u32string> row;
  std::u32string field;
  State st = START_FIELD;
  bool open = false;  // a record is being read
  for (const auto& line : lines) {
    open = true;
    for (char32_t c : line) {
      switch (st) {
        case START_FIELD:
          // A quote opens quoting only at the start of a field; in a"b it is ordinary text.
          if (c == U'"')
            st = IN_QUOTED;
          else if (c == delim)
            row.push_back(std::move(field)), field.clear();
          else
            field.push_back(c), st = IN_FIELD;
          break;
        case IN_FIELD:
          if (c == delim)
            row.push_back(std::move(field)), field.clear(), st = START_FIELD;
          else
            field.push_back(c);
          break;
        case IN_QUOTED:
          if (c == U'"')
            st = QUOTE_IN_QUOTED;
          else
            field.push_back(c);
          break;
        case QUOTE_IN_QUOTED:
          // A second quote stands for one literal quote, so "a""b" reads as a"b. Other text after
          // a closing quote continues the field unquoted: "ab"c reads as abc.
          if (c == U'"')
            field.push_back(c), st = IN_QUOTED;
          else if (c == delim)
            row.push_back(std::move(field)), field.clear(), st = START_FIELD;
          else
            field.push_back(c), st = IN_FIELD;
          break;
      }
    }
    // The partial field and row are kept. No line break is inserted, so the lines "a and b" join
    // into the single field ab.
    if (st == IN_QUOTED) continue;  // the quoted field runs on into the next line
    row.push_back(std::move(field));
    // A moved-from string or vector has an unspecified value, so both are cleared before reuse.
    field.clear();
    rows.push_back(std::move(row));
    row.clear();
    st = START_FIELD;
    open = false;
  }
  // The input ended inside a quoted field; what was collected still becomes a row.
  if (open) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::vector<std::u32string>> rows_u32(const std::string& path) {
  auto lines = kept_u32(path);
  if (lines.empty()) return {};
  size_t counts[3] = {0, 0, 0};
  const char32_t d[3] = {U',', U';', U'\t'};
  for (char32_t c : lines[0])
    for (int k = 0; k < 3; ++k)
      if (c == d[k]) ++counts[k];
  // The strict comparison settles ties in the order comma, semicolon, tab, and a line with none of
  // them gets the comma. "A;1,5;2,5;3" has three semicolons against two commas, so decimal commas
  // do not win there.
  int best = 0;
  for (int k = 1; k < 3; ++k)
    if (counts[k] > counts[best]) best = k;
  return csv_rows(lines, d[best]);
}

std::optional<double> num32(const std::u32string& s) { return num(std::u32string_view(s)); }

bool ends_with(const std::u32string& s, const std::u32string& e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

bool starts_with(const std::u32string& s, std::u32string_view p) {
  return s.size() >= p.size() && std::u32string_view(s).substr(0, p.size()) == p;
}

std::string csv_text(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) out.push_back(',');
      out += csv_field(r[i]);
    }
    out += "\r\n";
  }
  return out;
}

// Python's round(x, nd): the double nearest the exactly rounded decimal (half to even
// on the binary value, as printf rounds).
double py_round(double x, int nd) {
  if (!std::isfinite(x)) return x;
  // Already on the grid (the usual case): the decimal k / 10^nd lies within half an ulp
  // of x, which is far below half a unit of the last place, so rounding gives x itself.
  const double scale = std::pow(10.0, nd);
  // Below this bound neighbouring doubles are at most 2^-31 apart, about 4.7e-10, which is fine
  // enough for the 8 decimals used here. Larger values take the exact route through text.
  if (std::fabs(x) < 4e6) {
    double k = std::nearbyint(x * scale);
    if (k / scale == x) return x;
  }
  // Large enough for the 309 integer digits of the biggest double plus the few decimals requested.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", nd, x);
  return std::strtod(buf, nullptr);
}

}  // namespace

// Quotes only fields holding a comma, quote or line break, and doubles inner quotes: a"b becomes
// "a""b".
std::string csv_field(const std::string& f) {
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string q = "\"";
  for (char c : f) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

std::vector<std::string> kept_lines(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& l : kept_u32(path)) out.push_back(encode_utf8(l));
  return out;
}

std::vector<std::vector<std::string>> table_rows(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : rows_u32(path)) {
    std::vector<std::string> row;
    for (const auto& f : r) row.push_back(encode_utf8(f));
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<ControlPoint> read_drimble(const std::string& path, const Settings& s) {
  std::set<std::u32string> words;
  for (const auto& w : s.CHECK_WORDS) words.insert(decode_utf8(w));
  std::vector<ControlPoint> out;
  for (const auto& r : rows_u32(path)) {
    if (r.size() < 4) continue;
    auto x = num32(r[1]), y = num32(r[2]), z = num32(r[3]);
    // x and y are required, but a missing height is stored as NaN and the point is kept. A heading
    // row drops out here because its cells are not numbers.
    if (!x || !y) continue;
    ControlPoint p;
    p.name = encode_utf8(strip(r[0]));
    p.x = *x, p.y = *y, p.z = z ? *z : std::nan("");
    // Without a fifth column, or with an unknown word in it, the point counts as "drimble".
    p.kind = r.size() >= 5 && words.count(lower(strip(r[4]))) ? "check" : "drimble";
    out.push_back(std::move(p));
  }
  // Names are compared after stripping but with their case, so "P1" and " P1" clash while "P1" and
  // "p1" do not.
  std::set<std::string> names;
  for (const auto& p : out)
    if (!names.insert(p.name).second) throw ValueError("Ten diem DRIMBLE bi trung nhau.");
  return out;
}

// Columns are image, point name, px and py. Unlike a height, a missing pixel value drops the row.
std::vector<ControlMark> read_marks(const std::string& path) {
  std::vector<ControlMark> out;
  for (const auto& r : rows_u32(path)) {
    if (r.size() < 4) continue;
    auto px = num32(r[2]), py = num32(r[3]);
    if (!px || !py) continue;
    out.push_back({encode_utf8(strip(r[0])), encode_utf8(strip(r[1])), *px, *py});
  }
  return out;
}

std::string sniff(const std::string& path, const Settings& s) {
  auto lines = kept_u32(path);
  if (lines.empty()) return "drimble";
  std::u32string first = upper(strip(lines[0]));
  // An ODM header is recognised before any CSV splitting, since that format is not delimited by
  // commas.
  if (starts_with(first, U"EPSG:") || starts_with(first, U"+PROJ") || starts_with(first, U"WGS84"))
    return "odm";
  std::vector<std::u32string> exts;
  for (const auto& e : s.IMG_EXT) exts.push_back(decode_utf8(e));
  size_t numeric = 0, images = 0;
  for (const auto& r : rows_u32(path)) {
    // Only rows with numbers in the third and fourth columns vote, so headings do not dilute the
    // share of image names.
    if (r.size() < 4 || !num32(r[2]) || !num32(r[3])) continue;
    ++numeric;
    std::u32string f = lower(strip(r[0]));
    for (const auto& e : exts)
      if (ends_with(f, e)) {
        ++images;
        break;
      }
  }
  // Needed because the test below would read 0 >= 0 as "marks". With ten numeric rows, eight image
  // names give "marks" and seven give "drimble".
  if (numeric == 0) return "drimble";
  return double(images) >= 0.8 * double(numeric) ? "marks" : "drimble";
}

void write_drimble(const std::string& path, const std::vector<ControlPoint>& pts) {
  std::vector<std::vector<std::string>> rows{{"name", "x", "y", "z", "type"}};
  for (const auto& p : pts)
    rows.push_back({p.name, py_repr(p.x), py_repr(p.y), py_repr(p.z), p.kind});
  write_file_replace(path, csv_text(rows));
}

// Pixels are rounded to two decimals, so reading the file back does not restore finer positions.
void write_marks(const std::string& path, const std::vector<ControlMark>& marks) {
  std::vector<std::vector<std::string>> rows{{"image", "drimble", "px", "py"}};
  for (const auto& m : marks)
    rows.push_back({m.image, m.name, py_format(m.px, ".2f"), py_format(m.py, ".2f")});
  write_file_replace(path, csv_text(rows));
}

std::optional<std::string> odm_header_spec(const std::string& header) {
  std::u32string h = strip(decode_utf8(header));
  std::u32string up = upper(h);
  // Prefixes are tested on the upper-case copy, but the code is cut from the original text. "epsg:
  // 4326" gives "wgs84" and "EPSG:3405" gives "epsg:3405".
  if (starts_with(up, U"EPSG:")) {
    std::u32string code = strip(h.substr(h.find(U':') + 1));
    if (code == U"4326") return "wgs84";
    return "epsg:" + encode_utf8(code);
  }
  if (starts_with(up, U"WGS84 UTM")) {
    // The zone and hemisphere written after it ("49N", "48 S"); unreadable: own zone.
    std::u32string rest = strip(up.substr(9));
    size_t i = 0;
    int zone = 0;
    while (i < rest.size() && i < 2 && rest[i] >= U'0' && rest[i] <= U'9')
      zone = zone * 10 + int(rest[i++] - U'0');
    while (i < rest.size() && rest[i] == U' ') ++i;
    // "WGS84 UTM 49N" gives "epsg:32649" and "48 S" gives "epsg:32748". The letter must end the
    // word, so "49North" falls through to "utm", as do zones outside 1 to 60.
    if (i > 0 && zone >= 1 && zone <= 60 && i < rest.size() &&
        (rest[i] == U'N' || rest[i] == U'S') && (i + 1 == rest.size() || is_space(rest[i + 1]))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "epsg:32%c%02d", rest[i] == U'N' ? '6' : '7', zone);
      return std::string(buf);
    }
    return "utm";
  }
  // Returned in its original case, because PROJ parameters are case-sensitive.
  if (starts_with(up, U"+PROJ")) return encode_utf8(h);
  return std::nullopt;
}

OdmList read_odm_list(const std::string& path) {
  auto lines = kept_u32(path);
  if (lines.empty()) throw IndexError("list index out of range");
  OdmList out;
  out.spec = odm_header_spec(encode_utf8(lines[0]));
  struct Key {
    double x, y, z;
    bool has_z;
    // Points without a height sort before those with one at the same x and y, and z is compared
    // only when both have it. A missing height therefore never matches a real 0.
    bool operator<(const Key& o) const {
      if (x != o.x) return x < o.x;
      if (y != o.y) return y < o.y;
      if (has_z != o.has_z) return has_z < o.has_z;
      return has_z && z < o.z;
    }
  };
  std::map<Key, size_t> index;
  // Holds the point index for each mark, in step with out.marks, because names may be replaced at
  // the end.
  std::vector<size_t> mark_point;
  for (size_t li = 1; li < lines.size(); ++li) {
    auto f = split_ws(lines[li]);
    if (f.size() < 6) continue;
    auto x = num32(f[0]), y = num32(f[1]), z = num32(f[2]), px = num32(f[3]), py = num32(f[4]);
    if (!x || !y || !px || !py) continue;
    // Lines repeating a point merge if they agree after rounding: x values 105.123456781 and
    // 105.123456783 both become 105.12345678. The stored point keeps the unrounded coordinates of
    // its first line.
    Key k{py_round(*x, 8), py_round(*y, 8), z ? py_round(*z, 4) : 0.0, bool(z)};
    // A NaN in a key never equals another key (each round() gives a new float object).
    bool nan_key = std::isnan(k.x) || std::isnan(k.y) || (k.has_z && std::isnan(k.z));
    size_t pi;
    // NaN is kept out of the map because it would break the strict ordering that the map relies
    // on.
    auto it = nan_key ? index.end() : index.find(k);
    if (it == index.end()) {
      ControlPoint p;
      // The optional seventh field names the point, otherwise its position does. Only the line
      // that creates the point is consulted; names on later matching lines are ignored.
      p.name = f.size() >= 7 ? encode_utf8(f[6]) : std::to_string(out.points.size() + 1);
      p.x = *x, p.y = *y, p.z = z ? *z : std::nan("");
      p.kind = "drimble";
      pi = out.points.size();
      out.points.push_back(std::move(p));
      if (!nan_key) index.emplace(k, pi);
    } else {
      pi = it->second;
    }
    out.marks.push_back({base_name(encode_utf8(f[5])), out.points[pi].name, *px, *py});
    mark_point.push_back(pi);
  }
  // One repeated name among different positions renumbers the whole list, not just the clashing
  // points: A, B, A becomes 1, 2, 3.
  std::set<std::string> names;
  for (const auto& p : out.points) names.insert(p.name);
  if (names.size() < out.points.size()) {
    // Renumber by position; each mark follows the point of its own line.
    for (size_t i = 0; i < out.points.size(); ++i) out.points[i].name = std::to_string(i + 1);
    for (size_t j = 0; j < out.marks.size(); ++j)
      out.marks[j].name = out.points[mark_point[j]].name;
  }
  return out;
}

}  // namespace velmora::drimble
