/*
 * Keeps the data beside an orthophoto that lets its crop be changed later. save_coverage stores
 * the block shares as a three-band 8-bit raster with summary tags, and load_coverage turns those
 * pixels back into shares. coverage_info needs just the tags and the level from the state file,
 * and weak_note builds its warning on that result. A coverage file that is missing or cannot be
 * read gives an empty result rather than an exception, so callers must test for it. Both
 * directions depend on the same Settings::SCALE.
 */
#include "photo/cressin/side_files.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/pyparse.hpp"
#include "photo/cressin/keep_mask.hpp"

namespace velmora::cressin {
namespace fs = std::filesystem;
using raster::Raster;

namespace {

// (parent text, file name) as pathlib splits a path; the parent is empty for a bare name.
std::pair<std::string, std::string> split_path(const std::string& p) {
  // Trailing slashes are dropped first, so "a/b/" gives "a/" and "b". The parent keeps its slash,
  // which lets side_path join the pieces by plain concatenation. For "/" the name comes out empty
  // and the call throws.
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t cut = s.rfind('/');
  std::string parent = cut == std::string::npos ? "" : s.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
  if (name.empty() || name == "." || name == "/") throw ValueError("'" + p + "' has an empty name");
  return {parent, name};
}

// Only the last suffix goes: "a.b.tif" gives "a.b". A name whose only dot comes first or whose
// last dot ends it, such as ".tif" or "x.", is returned whole.
std::string stem_of(const std::string& name) {
  size_t i = name.rfind('.');
  if (i == std::string::npos || i == 0 || i + 1 == name.size()) return name;
  return name.substr(0, i);
}

// For example "out/ortho.tif" with "_do_phu.tif" gives "out/ortho_do_phu.tif".
std::string side_path(const std::string& ortho, const char* suffix) {
  auto [parent, name] = split_path(ortho);
  return parent + stem_of(name) + suffix;
}

std::string file_name(const std::string& p) { return split_path(p).second; }

bool is_regular(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(p), ec);
}

void write_text_file(const fs::path& target, const std::string& text) {
  raster::TempTarget tmp(target);
  {
    std::ofstream out(tmp.temp(), std::ios::binary | std::ios::trunc);
    // A failed stream open need not set errno, so EIO stands in when it is 0.
    if (!out) throw OSError(errno ? errno : EIO, tmp.temp_string());
    out.write(text.data(), std::streamsize(text.size()));
    // Closing flushes the buffer, so a full disk shows up in the check below and throws before the
    // commit; the target then keeps its old content.
    out.close();
    if (!out) throw OSError(EIO, tmp.temp_string());
  }
  tmp.commit();
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\b':
        o += "\\b";
        break;
      case '\f':
        o += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += char(c);
        }
    }
  }
  return o + "\"";
}

// Python's json module writes these three words for values that standard JSON has no number for.
std::string json_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return py_repr(x);
}

bool valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    // The lead byte fixes the length: 0xE2 >> 4 is 14, so three bytes. A stray continuation byte
    // matches no pattern and gives 0, which is refused.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses code points written in more bytes than needed, surrogates and values beyond Unicode.
    // C0 AF, for example, decodes to 0x2F, which is below 0x80 and so must not take two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string coverage_path(const std::string& ortho) { return side_path(ortho, "_do_phu.tif"); }
std::string backup_dir(const std::string& ortho) { return side_path(ortho, "_truoc_cat"); }

std::string backup_name(size_t index, const std::string& raster_path) {
  return std::to_string(index) + "_" + file_name(raster_path);
}

bool is_backup_name(const std::string& name) {
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  // Needs at least one digit, the underscore and something after it: "0_a.tif" passes, "12_" and
  // "_a.tif" do not.
  return i > 0 && i + 1 < name.size() && name[i] == '_';
}

void clear_backups(const std::string& dir) {
  std::error_code ec;
  const fs::path d(dir);
  // symlink_status looks at the link itself, so a link to a folder does not count as a folder
  // here.
  if (!fs::is_directory(fs::symlink_status(d, ec))) return;  // missing, a file, or a link
  std::vector<fs::path> ours;
  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    // A subfolder or link stays even if its name looks like a backup.
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    if (name == STATE_FILE || name == std::string(STATE_FILE) + ".tmp" || is_backup_name(name))
      ours.push_back(it->path());
  }
  // Removal waits until the walk is over, so the iterator does not run over a changing folder.
  for (const auto& p : ours) fs::remove(p, ec);
  if (fs::is_empty(d, ec) && !ec) fs::remove(d, ec);
}

// The old backups go first and stay gone even if writing the coverage file fails later. The masks
// for two and three images are computed here once, so that coverage_info can report their cost
// from the tags without building a mask.
std::optional<std::string> save_coverage(const BlockGrid& g, const Totals& t,
                                         const std::string& ortho_path, long long crop_run,
                                         const Settings& s) {
  // A new orthophoto makes the backups of an earlier re-crop worthless.
  clear_backups(backup_dir(ortho_path));
  const std::string target = coverage_path(ortho_path);
  try {
    std::string crs;
    {
      Raster o = Raster::open(ortho_path);
      crs = o.crs_wkt();
    }
    const Shares shares = fracs(t);
    std::array<cv::Mat, 3> bands;
    const float scale = float(s.SCALE);
    for (int b = 1; b <= 3; ++b) {
      const cv::Mat& sh = shares.at(b);
      cv::Mat u(sh.rows, sh.cols, CV_8U);
      for (int y = 0; y < sh.rows; ++y) {
        const float* p = sh.ptr<float>(y);
        uchar* q = u.ptr<uchar>(y);
        // With the default scale of 250 a share of 0.5 becomes 125 and reads back as exactly one
        // half, which the mask's test at 0.5 relies on. Rounding can also lift a value: 0.499
        // gives 124.75, is stored as 125 and reads back as 0.5.
        for (int x = 0; x < sh.cols; ++x) q[x] = uchar(int(std::nearbyint(p[x] * scale)));
      }
      bands[b - 1] = u;
    }
    // Both masks come from the unrounded shares, not from the 8-bit bands. Strict mode makes each
    // use exactly its own image count.
    KeepMask k2 = mask_from_frac(shares, g.block_side(), 2, 1.0, 1.5, true);
    KeepMask k3 = mask_from_frac(shares, g.block_side(), 3, 1.0, 1.5, true);

    raster::TempTarget tmp{fs::path(target)};
    raster::CreateSpec spec;
    spec.width = int(g.gw);
    spec.height = int(g.gh);
    spec.bands = 3;
    spec.gdal_type = raster::gdal_type_of(CV_8U);
    spec.transform = g.transform().to_gdal();
    spec.crs_wkt = crs;
    Raster out = Raster::create(tmp.temp_string(), spec, raster::Profile::side());
    for (int b = 1; b <= 3; ++b) out.write(b, cv::Rect(0, 0, int(g.gw), int(g.gh)), bands[b - 1]);
    out.set_metadata_item("crop_run", std::to_string(crop_run));
    // A mask larger than the covered area gives a negative loss, which is stored as 0.
    out.set_metadata_item("lost2", py_format(std::max(k2.lost, 0.0), ".5f"));
    out.set_metadata_item("use2", std::to_string(k2.use));
    out.set_metadata_item("lost3", py_format(std::max(k3.lost, 0.0), ".5f"));
    out.set_metadata_item("use3", std::to_string(k3.use));
    // Closed before the commit, so the file is complete when it gets its final name.
    out.close();
    tmp.commit();
    return target;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<CoverageData> load_coverage(const std::string& ortho, const Settings& s) {
  const std::string p = coverage_path(ortho);
  if (!is_regular(p)) return std::nullopt;
  try {
    Raster r = Raster::open(p);
    if (r.count() < 3) return std::nullopt;
    CoverageData d;
    const cv::Rect all(0, 0, r.width(), r.height());
    // The scale is not stored in the file, so s.SCALE must equal the value save_coverage was
    // given, or every share comes back wrong.
    const float scale = float(s.SCALE);
    for (int b = 1; b <= 3; ++b) {
      cv::Mat v = r.read(b, all, CV_32F);
      // A float32 division per value (a matrix expression would multiply by 1/scale).
      for (int y = 0; y < v.rows; ++y) {
        float* p = v.ptr<float>(y);
        for (int x = 0; x < v.cols; ++x) p[x] = p[x] / scale;
      }
      d.frac[b] = v;
    }
    d.transform = r.transform();
    // The block side is the transform's x step without its sign.
    d.cell = std::fabs(d.transform.a);
    d.tags = r.metadata();
    r.close();
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

// Converts the way Python's int() would: true gives 1, 2.9 gives 2, and a string is parsed as an
// integer. A missing key or an unsuitable type gives 0, which also means uncropped.
long long state_level(const std::string& bytes) {
  if (!valid_utf8(bytes)) return 0;
  if (bytes.size() >= 3 && (unsigned char)bytes[0] == 0xef && (unsigned char)bytes[1] == 0xbb &&
      (unsigned char)bytes[2] == 0xbf)
    return 0;  // the text decoder keeps a byte-order mark, which the JSON reader refuses
  // With exceptions switched off, a syntax error comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  auto it = j.find("level");
  if (it == j.end()) return 0;
  const auto& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > (unsigned long long)LLONG_MAX ? 0 : (long long)u;
  }
  if (v.is_number_float()) {
    double x = v.get<double>();
    // Converting a double outside the range of long long is undefined, so the limit sits just
    // below 2^63, about 9.22e18. NaN and infinities are caught here too.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return 0;
    return (long long)std::trunc(x);
  }
  if (v.is_string()) return py_int_text(v.get<std::string>()).value_or(0);
  return 0;  // null, arrays, objects
}

std::optional<CoverageInfo> coverage_info(const std::string& ortho) {
  const std::string p = coverage_path(ortho);
  if (!is_regular(p)) return std::nullopt;
  CoverageInfo info;
  try {
    Raster r = Raster::open(p);
    auto tags = r.metadata();
    r.close();
    // The returned pointer points into `tags`, which therefore has to outlive each use of these
    // lambdas.
    auto tag = [&](const char* k) -> const std::string* {
      for (const auto& [key, v] : tags)
        if (key == k) return &v;
      return nullptr;
    };
    auto fl = [&](const char* k, double dflt) -> std::optional<double> {
      const std::string* v = tag(k);
      // An absent tag takes the default, while a tag that is present but does not parse yields an
      // empty value.
      return v ? py_float_text(*v) : std::optional<double>(dflt);
    };
    auto in = [&](const char* k, long long dflt) -> std::optional<long long> {
      const std::string* v = tag(k);
      return v ? py_int_text(*v) : std::optional<long long>(dflt);
    };
    auto l2 = fl("lost2", 0), l3 = fl("lost3", 0);
    auto u2 = in("use2", 2), u3 = in("use3", 3), cr = in("crop_run", 0);
    // One unparsable tag voids the whole result, so callers do not get a mix of stored values and
    // defaults.
    if (!l2 || !l3 || !u2 || !u3 || !cr) return std::nullopt;
    info.lost2 = *l2;
    info.lost3 = *l3;
    info.use2 = *u2;
    info.use3 = *u3;
    info.crop_run = *cr;
  } catch (...) {
    return std::nullopt;
  }
  const fs::path st = fs::path(backup_dir(ortho)) / STATE_FILE;
  std::error_code ec;
  // Without a readable state file the level stays 0, the same as after recrop has gone back to
  // level 0 and removed the file.
  if (fs::is_regular_file(st, ec)) {
    std::ifstream in(st, std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) info.level = state_level(bytes);
    }
  }
  return info;
}

std::optional<std::string> weak_note(const std::string& ortho, const Settings& s) {
  auto info = coverage_info(ortho);
  // The text tells the user that everything was kept, so a nonzero crop_run gets no note.
  if (!info || info->crop_run != 0) return std::nullopt;
  const double l2 = info->lost2;
  // With the default limit of 0.01, a loss of 0.034 is announced as 3 %, and 0.009 gives no note.
  if (l2 < s.WEAK_MIN) return std::nullopt;
  return "Vùng ít ảnh: khoảng " + py_format(l2 * 100, ".0f") +
         "% diện tích chỉ có 1 ảnh phủ hoặc không dựng được điểm 3D (rìa vùng bay, khe giữa "
         "các dải); độ cao ở đó là lấp ước lượng nên ảnh có thể méo, lệch vị trí hoặc nhòe. "
         "Đã giữ lại tất cả; muốn bỏ thì dùng “Cắt vùng ít ảnh phủ…” trong Velmora (cắt lại "
         "hoặc bỏ cắt được bất cứ lúc nào).";
}

std::string state_json(const RecropState& st) {
  // The space after each colon and comma follows Python's default separators, as in {"level": 2,
  // "use": 2, "lost": 0.125, "files": ["a.tif"]}.
  std::string o = "{\"level\": " + std::to_string(st.level) +
                  ", \"use\": " + std::to_string(st.use) + ", \"lost\": " + json_float(st.lost) +
                  ", \"files\": [";
  for (size_t i = 0; i < st.files.size(); ++i) o += (i ? ", " : "") + json_string(st.files[i]);
  return o + "]}";
}

void write_state(const std::string& dir, const RecropState& st) {
  write_text_file(fs::path(dir) / STATE_FILE, state_json(st));
}

}  // namespace velmora::cressin
