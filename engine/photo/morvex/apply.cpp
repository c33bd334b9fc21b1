/*
 * Carries an accepted estimate into the raster files, with a way back. align asks estimate for a
 * transform, returns early when there is none or it is negligible, gathers the distinct files and
 * runs apply_affine on them with one shared Undo. apply_affine rewrites the geotransform first
 * and, if the result is rotated, then swaps in a resampled copy. An exception leads to restore and
 * success to discard, so kept originals outlive the loop over the files but not align itself. The
 * remaining functions turn the figures into text.
 */
#include "photo/morvex/apply.hpp"

#include <cmath>
#include <set>
#include <system_error>

#include "base/errors.hpp"
#include "base/pyformat.hpp"

namespace velmora::morvex {
namespace fs = std::filesystem;

void Undo::restore() noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::error_code ec;
    // Moved back before the geotransform is written, because the old transform belongs to the
    // original pixels and not to the warped ones.
    if (!it->original.empty()) fs::rename(it->original, it->path, ec);
    // Swallowing the exception lets the remaining entries have their turn; in a noexcept function
    // an escaping one would end the program.
    try {
      raster::Raster r = raster::Raster::open(it->path, raster::Raster::Mode::Update,
                                              {"IGNORE_COG_LAYOUT_BREAK=YES"});
      r.set_geo_transform(it->old);
      r.close();
    } catch (...) {}
  }
  entries.clear();
}

void Undo::discard() noexcept {
  for (auto& e : entries) {
    std::error_code ec;
    if (!e.original.empty()) fs::remove(e.original, ec);
  }
  entries.clear();
}

void apply_affine(const std::string& path, const raster::Affine& A, const Progress& progress,
                  const NorthUpWarp& warp, Undo* undo) {
  {
    raster::Raster r =
        raster::Raster::open(path, raster::Raster::Mode::Update, {"IGNORE_COG_LAYOUT_BREAK=YES"});
    raster::GeoTransform old = r.geo_transform();
    // A multiplies from the left: a pixel goes to its old map position first and is then moved in
    // map metres. The reverse order would apply A to pixel numbers.
    r.set_geo_transform((A * raster::Affine::from_gdal(old)).to_gdal());
    r.close();
    // Pushed before any warp, since the code below fills in the original of entries.back().
    if (undo) undo->entries.push_back({path, old, ""});
  }
  raster::Raster r = raster::Raster::open(path);
  const raster::Affine T = r.transform();
  const std::string crs = r.crs_wkt();
  r.close();
  // The limit is relative to the pixel width, so it works at any resolution: with a = 0.05 the
  // cross terms may reach 5e-8.
  const bool rotated =
      std::fabs(T.b) > 1e-6 * std::fabs(T.a) || std::fabs(T.d) > 1e-6 * std::fabs(T.a);
  if (!rotated) return;
  // A sibling of the target, so the later rename stays within one directory.
  const std::string tmp = path + ".bac.tmp";
  report(progress, "  Nan " + fs::path(path).filename().string() + " ve luoi huong Bac\u2026");
  try {
    warp(path, tmp, crs);
    if (undo) {
      // The original stays beside the raster until the whole correction has succeeded.
      const std::string orig = path + ".bac.orig";
      fs::rename(path, orig);
      // Set before the second rename: if that one throws, path is vacant and restore needs this
      // name to fill it again.
      undo->entries.back().original = orig;
    }
    fs::rename(tmp, path);
  } catch (...) {
    std::error_code ec;
    // The error-code overload cannot replace the exception that is about to be rethrown.
    fs::remove(tmp, ec);
    throw;
  }
}

bool too_small(double scale, double shift, double rot_deg) {
  return std::fabs(scale - 1) < 0.003 && shift < 2.0 && std::fabs(rot_deg) < 0.1;
}

namespace {
std::string signed1(double v) { return py_format(v, "+.1f"); }
}  // namespace

// Needs a result with ok set, because shift_center is filled only on acceptance.
std::string applied_line(const Result& r) {
  return "  Da can chinh theo ban do nen: ty le " + py_format(*r.scale, ".4f") + ", xoay " +
         py_format(*r.rot_deg, "+.2f") + " do, dich o giua (" + signed1(r.shift_center->first) +
         ", " + signed1(r.shift_center->second) + ") m; " + std::to_string(*r.inliers) + "/" +
         std::to_string(*r.matches) + " diem khop, sai so du " + py_format(*r.rms_m, ".1f") + " m";
}

Result align(const std::string& ortho_path, const std::vector<std::optional<std::string>>& others,
             const TileFetcher& fetch, const NorthUpWarp& warp, const Progress& progress,
             const Settings& s) {
  Result res = estimate(ortho_path, fetch, progress, s);
  auto set_applied = [&](bool v) {
    if (!res.applied) res.key("applied");
    res.applied = v;
  };
  // Must precede the dereferences below: a failed estimate may carry no scale, rotation or shift.
  if (!res.ok) {
    report(progress, "  Khong can chinh theo ban do nen: " + res.reason.value_or(""));
    set_applied(false);
    return res;
  }
  const double sh = std::hypot(res.shift_center->first, res.shift_center->second);
  if (too_small(*res.scale, sh, *res.rot_deg)) {
    set_applied(false);
    if (!res.reason) res.key("reason");
    res.reason = "Da khop tot voi ban do nen (lech < 2 m, ty le < 0.3%)";
    report(progress, "  " + *res.reason);
    return res;
  }
  std::vector<std::string> files;
  std::set<fs::path> seen;
  auto consider = [&](const std::optional<std::string>& p) {
    if (!p || p->empty()) return;
    std::error_code ec;
    if (!fs::is_regular_file(*p, ec)) return;
    // Resolves links, so a link and its target count as one file, while the path as given is what
    // gets corrected.
    fs::path canon = fs::canonical(*p, ec);
    if (ec) return;
    if (!seen.insert(canon).second) return;  // the same raster corrected twice would move twice
    files.push_back(*p);
  };
  consider(ortho_path);
  for (auto& p : others) consider(p);
  Undo undo;
  try {
    // One A serves rasters of differing pixel size, as it is composed with each file's own
    // transform. It is in the orthophoto's map metres, so the files are expected to share that
    // coordinate system.
    for (auto& f : files) apply_affine(f, *res.A, progress, warp, &undo);
  } catch (...) {
    undo.restore();
    throw;
  }
  undo.discard();
  set_applied(true);
  report(progress, applied_line(res));
  return res;
}

std::vector<std::string> summary_not_applied(const std::string& reason) {
  return {
      "C\u0103n ch\u1ec9nh theo b\u1ea3n \u0111\u1ed3 n\u1ec1n: kh\u00f4ng \u00e1p d\u1ee5ng "
      "\u2014 " +
      reason};
}

// The second line tells the reader that absolute accuracy equals that of the base map, that
// heights are untouched and that surveyed ground points are not replaced.
std::vector<std::string> summary_applied(long long zoom, double scale, double rot_deg,
                                         double shift_e, double shift_n, long long inliers,
                                         long long matches, double rms_m) {
  return {"C\u0103n ch\u1ec9nh theo b\u1ea3n \u0111\u1ed3 n\u1ec1n (\u1ea3nh v\u1ec7 tinh, zoom " +
              std::to_string(zoom) + "): t\u1ef7 l\u1ec7 " + py_format(scale, ".4f") + ", xoay " +
              py_format(rot_deg, "+.2f") + "\u00b0, d\u1ecbch t\u1ea1i t\u00e2m (" +
              signed1(shift_e) + ", " + signed1(shift_n) + ") m; " + std::to_string(inliers) + "/" +
              std::to_string(matches) + " \u0111i\u1ec3m kh\u1edbp, sai s\u1ed1 d\u01b0 " +
              py_format(rms_m, ".1f") + " m.",
          "\u0110\u1ed9 ch\u00ednh x\u00e1c tuy\u1ec7t \u0111\u1ed1i b\u1eb1ng \u0111\u1ed9 "
          "ch\u00ednh x\u00e1c c\u1ee7a b\u1ea3n \u0111\u1ed3 n\u1ec1n "
          "(th\u01b0\u1eddng v\u00e0i m\u00e9t); ch\u1ec9 s\u1eeda t\u1ecda \u0111\u1ed9 ngang, "
          "kh\u00f4ng s\u1eeda \u0111\u1ed9 cao. "
          "Kh\u00f4ng thay th\u1ebf \u0111i\u1ec3m \u0111o th\u1ef1c \u0111\u1ecba."};
}

}  // namespace velmora::morvex
