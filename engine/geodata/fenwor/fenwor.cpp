/*
 * Picks, among a model's sparse points, those that can serve as height control against a LiDAR
 * cloud or a DEM, and measures how well the model's heights fit such control. Both selections find
 * candidate points on calm ground, derive a target height for each (reference height minus the
 * datum), drop outliers of model - target, and hand the rest to one shared split into use and hold
 * parts. The x and y of the points are relative to `origin`, while heights are not shifted by it.
 * The check takes rows and target heights in the form a selection returns them and reports the
 * residuals left after a height shift.
 */
#include "geodata/fenwor/fenwor.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/raster.hpp"
#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/points.hpp"

namespace velmora::fenwor {
namespace {

// Takes a copy because nth_element reorders it. For an even count it averages the two middle
// values: {4, 1, 3, 2} puts 3 at h = 2, the largest of the lower half is 2, and the result is 2.5.
// Empty input gives NaN.
double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  const size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + (long)h, v.end());
  double m = v[h];
  if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + (long)h)) / 2.0;
  return m;
}

// Median absolute deviation times 1.4826, which matches the standard deviation for normally
// distributed data yet barely reacts to outliers: {1, 2, 3, 4, 100} has median 3, deviations 2, 1,
// 0, 1, 97, and so gives 1.4826. Empty input gives NaN.
double nmad(const std::vector<double>& v) {
  const double m = median(v);
  std::vector<double> d;
  for (double x : v) d.push_back(std::abs(x - m));
  return 1.4826 * median(d);
}

// JSON has no number for NaN or infinity, so statistics of empty sets are stored as null.
nlohmann::ordered_json num_or_null(double x) {
  return std::isfinite(x) ? nlohmann::ordered_json(x) : nlohmann::ordered_json(nullptr);
}

// Tilt (m per 100 m) and bearing (degrees from north, towards the rise) of the plane
// fitted to residuals r over (x, y); nothing with fewer than three points.
std::optional<std::array<double, 2>> residual_tilt(const std::vector<double>& x,
                                                   const std::vector<double>& y,
                                                   const std::vector<double>& r) {
  if (r.size() < 3) return std::nullopt;
  Eigen::MatrixXd A(r.size(), 3);
  Eigen::VectorXd b(r.size());
  for (size_t i = 0; i < r.size(); ++i) A.row((long)i) << 1.0, x[i], y[i], b[(long)i] = r[i];
  Eigen::Vector3d c = A.colPivHouseholderQr().solve(b);
  // c[1] and c[2] are slopes along x and y. atan2 takes x first so that the angle runs clockwise
  // from north: c[1] = 0.01 and c[2] = 0 give 1 m per 100 m at 90 degrees. Bearings to the west
  // come out negative.
  return std::array<double, 2>{std::hypot(c[1], c[2]) * 100.0,
                               std::atan2(c[1], c[2]) * 180.0 / M_PI};
}

struct Cloud {
  std::vector<double> xyz;
  std::vector<uint8_t> cls;
  bool classified = false;
};

// Two different cells get the same key only if their iy differ by a non-zero multiple of 4000037,
// so keys are unique while the cells span fewer rows than that.
long long cell_key(long long ix, long long iy) { return ix * 4000037LL + iy; }

// The kept candidates (positions `keep` into `stable`, `target`, `d`) split into use and
// hold by a fixed-seed shuffle, with the statistics of model - target over the use points.
Selection split(const std::vector<double>& pts, const std::vector<long long>& stable,
                const std::vector<double>& target, const std::vector<double>& d,
                const std::vector<size_t>& keep, double hold, const Settings& s) {
  std::vector<size_t> order = keep;
  std::mt19937_64 rng(s.SEED);
  // A hand-written Fisher-Yates pass: the standard fixes the output of mt19937_64 but not how
  // std::shuffle uses it, so this loop gives the same split with every library.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[(size_t)(rng() % i)]);
  // Rounds down: 12 kept points with hold = 0.2 give 2 held and 10 used.
  const size_t n_hold = (size_t)std::floor(hold * (double)order.size());
  Selection out;
  std::vector<size_t> h_part(order.begin(), order.begin() + (long)n_hold),
      u_part(order.begin() + (long)n_hold, order.end());
  // Sorting undoes the shuffle within each part. The callers fill `stable` in ascending order, so
  // the rows in use and hold ascend too, each list parallel to its heights.
  std::sort(h_part.begin(), h_part.end());
  std::sort(u_part.begin(), u_part.end());
  std::vector<double> ux, uy, ur;
  for (size_t k : u_part) {
    out.use.push_back(stable[k]), out.z_use.push_back(target[k]);
    ux.push_back(pts[3 * (size_t)stable[k]]), uy.push_back(pts[3 * (size_t)stable[k] + 1]),
        ur.push_back(d[k]);
  }
  for (size_t k : h_part) out.hold.push_back(stable[k]), out.z_hold.push_back(target[k]);
  // Counts the points that survived the outlier test, use and hold together, not all of `stable`.
  out.n_stable = (long long)keep.size();
  auto t = residual_tilt(ux, uy, ur);
  out.before["median"] = num_or_null(median(ur));
  out.before["nmad_raw"] = num_or_null(nmad(ur));
  out.before["tilt"] = t ? num_or_null((*t)[0]) : nullptr;
  out.before["bearing"] = t ? num_or_null((*t)[1]) : nullptr;
  return out;
}

}  // namespace

void Settings::Check() const {
  // The negated comparisons also refuse NaN. Three points are the least that fix a plane, and
  // DEM_MAX_CELLS must be at least 4 because the grid in select_dem cannot shrink below 2 x 2
  // cells; with a lower limit its coarsening loop would not end.
  if (!(RADIUS > 0) || MIN_POINTS < 3 || !(MAX_NMAD > 0) || BLOCK < 1 || !(DEM_SIGMA > 0) ||
      !(DEM_MAX_SLOPE >= 0) || !(DEM_BARE >= 0) || !(DEM_STEP > 0) || !(DEM_CELL > 0) ||
      DEM_MAX_CELLS < 4)
    throw ValueError("fenwor: bad settings");
}

bool is_dem(const std::string& path) {
  {
    std::ifstream f(path, std::ios::binary);
    char magic[4] = {};
    // "LASF" opens LAS and LAZ files alike. A file too short to hold it fails the read and is left
    // to the raster reader.
    if (f && f.read(magic, 4) && std::string(magic, 4) == "LASF") return false;
  }
  try {
    raster::Raster::open(path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Makes one pass over the cloud, keeping only points near a sparse point, then fits a plane to the
// cloud around each sparse point and takes its height there as the target.
Selection select(const std::string& path, const std::optional<std::string>& crs, long long epsg,
                 const std::array<double, 2>& origin, const std::vector<double>& pts, double datum,
                 double hold, const Progress& progress, const Cancel& cancel, const Settings& s,
                 const LazBlocks& laz) {
  s.Check();
  if (!(hold >= 0.0 && hold < 1.0)) throw ValueError("hold must lie in [0, 1)");
  const size_t n = pts.size() / 3;
  // A NaN coordinate fails the comparisons inside min and max and leaves the box alone. Without
  // points the box stays inverted, so no cloud point falls inside.
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c)
      lo[c] = std::min(lo[c], pts[3 * i + c]), hi[c] = std::max(hi[c], pts[3 * i + c]);
  for (int c = 0; c < 2; ++c) lo[c] -= s.MARGIN, hi[c] += s.MARGIN;

  lidar::Header h = lidar::read_header(path);
  // Compressed clouds need the caller's block reader; an empty `laz` means none was given.
  if (h.compressed && !laz) throw ValueError("fenwor: compressed LAZ clouds are not read here");
  std::optional<lidar::Crs> own;
  std::optional<double> zunit;
  if (crs) {
    own = lidar::Crs::from_text(*crs);
  } else {
    lidar::CrsChoice ch = lidar::crs_from_vlrs(h.vlrs);
    own = std::move(ch.crs);
    zunit = ch.zunit;
  }
  lidar::ToEpsg tf(own ? &*own : nullptr, zunit, lidar::file_name(path), epsg);
  lidar::Layout lay{};
  lay.fmt = h.fmt;
  lay.rec = h.rec;
  for (int c = 0; c < 3; ++c) lay.scale[c] = h.scale[c], lay.off[c] = h.off_xyz[c];

  // The cells a sparse point searches (its own and the eight around it), numbered.
  auto cell_of = [&](double v) { return (long long)std::floor(v / s.RADIUS); };
  // Converting the floor of NaN or infinity to an integer is undefined, so such points are left
  // out here and again in the plane loop, which relies on the same test.
  auto searchable = [](double x, double y) { return std::isfinite(x) && std::isfinite(y); };
  std::unordered_map<long long, uint32_t> need;
  for (size_t p = 0; p < n; ++p) {
    if (!searchable(pts[3 * p], pts[3 * p + 1])) continue;
    const long long ix = cell_of(pts[3 * p]), iy = cell_of(pts[3 * p + 1]);
    for (long long a = ix - 1; a <= ix + 1; ++a)
      for (long long b = iy - 1; b <= iy + 1; ++b)
        need.emplace(cell_key(a, b), (uint32_t)need.size());
  }

  // The cloud over the points' box, block by block; of it only the points in those cells
  // are kept, with their cell.
  Cloud cl;
  std::vector<uint32_t> cell;
  size_t m = 0;  // points in the box
  lidar::BlockSource blocks;
  std::unique_ptr<lidar::PointReader> reader;
  lidar::MappedBlock blk;
  if (h.compressed) {
    blocks = laz(path, (uint64_t)s.BLOCK, h.rec);
  } else {
    reader = std::make_unique<lidar::PointReader>(path, h.offset, h.n, h.rec);
    blocks = [&](lidar::RawRows& out) {
      // The rows handed out point into blk, which lives outside the lambda and is replaced here,
      // so a block has to be used up before the next is requested.
      blk = {};
      if (!reader->next((uint64_t)s.BLOCK, blk)) return false;
      out.rows = blk.map->data(), out.m = blk.rows;
      return true;
    };
  }
  lidar::RawRows raw;
  while (true) {
    // Polled once per block, so BLOCK bounds how much is processed before a cancel takes effect.
    if (cancel && cancel()) throw Cancelled();
    if (!blocks(raw)) break;
    lidar::Chunk ch = lidar::decode(raw.rows, (size_t)raw.m, h.rec, lay, false);
    lidar::drop_withheld(ch);
    tf.apply(ch.xyz.data(), ch.m);
    for (size_t i = 0; i < ch.m; ++i) {
      const double x = ch.xyz[3 * i] - origin[0], y = ch.xyz[3 * i + 1] - origin[1];
      // Written as a negation so that NaN coordinates are dropped as well.
      if (!(x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1])) continue;
      ++m;
      // Set by any point in the box, even one that is not kept: in LAS, classes 0 and 1 mean not
      // classified, so a cloud holding only these is not filtered by class.
      if (ch.cls[i] > 1) cl.classified = true;
      auto it = need.find(cell_key(cell_of(x), cell_of(y)));
      if (it == need.end()) continue;
      cl.xyz.insert(cl.xyz.end(), {x, y, ch.xyz[3 * i + 2]});
      cl.cls.push_back(ch.cls[i]);
      cell.push_back(it->second);
    }
  }
  // The kept points by cell (a counting sort: a cell's points keep the file's order).
  std::vector<size_t> start(need.size() + 1, 0), order(cell.size());
  for (uint32_t c : cell) ++start[c + 1];
  for (size_t c = 0; c < need.size(); ++c) start[c + 1] += start[c];
  {
    std::vector<size_t> at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < cell.size(); ++i) order[at[cell[i]]++] = i;
  }

  // A stable plane beneath each point.
  const double max_slope = std::tan(s.MAX_SLOPE_DEG * M_PI / 180.0);
  std::vector<long long> stable;
  std::vector<double> target;
  long long n_in = 0;
  std::vector<size_t> near;
  for (size_t p = 0; p < n; ++p) {
    const double px = pts[3 * p], py = pts[3 * p + 1];
    if (!searchable(px, py)) continue;
    const long long ix = cell_of(px), iy = cell_of(py);
    near.clear();
    for (long long a = ix - 1; a <= ix + 1; ++a)
      for (long long b = iy - 1; b <= iy + 1; ++b) {
        // The key is present because the numbering loop entered the same nine cells for this
        // point. Cells are RADIUS wide, so these nine cover the whole search disc.
        const uint32_t c = need.at(cell_key(a, b));
        for (size_t k = start[c]; k < start[c + 1]; ++k) {
          const size_t i = order[k];
          if (std::hypot(cl.xyz[3 * i] - px, cl.xyz[3 * i + 1] - py) <= s.RADIUS) near.push_back(i);
        }
      }
    if (near.empty()) continue;
    // Counts points with some cloud beneath them, before any test of stability.
    ++n_in;
    if ((long long)near.size() < s.MIN_POINTS) continue;
    // In a classified cloud a single neighbour other than ground (2) or building (6) rules the
    // point out, since the plane might then rest on vegetation or the like.
    if (cl.classified && std::any_of(near.begin(), near.end(),
                                     [&](size_t i) { return cl.cls[i] != 2 && cl.cls[i] != 6; }))
      continue;
    Eigen::MatrixXd A(near.size(), 3);
    Eigen::VectorXd b(near.size());
    for (size_t k = 0; k < near.size(); ++k) {
      const size_t i = near[k];
      // Coordinates are taken from the sparse point, so the constant term c[0] is the plane's
      // height right at it; that is the value used as target below.
      A.row((long)k) << 1.0, cl.xyz[3 * i] - px, cl.xyz[3 * i + 1] - py;
      b[(long)k] = cl.xyz[3 * i + 2];
    }
    Eigen::Vector3d c = A.colPivHouseholderQr().solve(b);
    if (std::hypot(c[1], c[2]) > max_slope) continue;
    Eigen::VectorXd res = b - A * c;
    // Points that scatter too much about their own plane, such as rough ground or a step in
    // height, give no reliable target.
    if (nmad(std::vector<double>(res.data(), res.data() + res.size())) > s.MAX_NMAD) continue;
    stable.push_back((long long)p);
    target.push_back(c[0] - datum);
  }

  // Cars, foliage: model - target far from the common offset.
  std::vector<double> d;
  for (size_t k = 0; k < stable.size(); ++k)
    d.push_back(pts[3 * (size_t)stable[k] + 2] - target[k]);
  const double med = median(d), sc = nmad(d);
  std::vector<size_t> keep;
  for (size_t k = 0; k < stable.size(); ++k)
    if (!(std::abs(d[k] - med) > s.OUTLIER_NMAD * sc)) keep.push_back(k);

  Selection out = split(pts, stable, target, d, keep, hold, s);
  out.n_in = n_in;
  report(progress, "LiDAR: " + std::to_string(m) + " diem trong vung, " +
                       std::to_string(out.n_stable) + " diem phang on dinh");
  return out;
}

// Same result as the cloud version, but the target comes from interpolating a DEM, and gentle
// slope plus closeness to the bare-earth surface replace the plane fit.
Selection select_dem(const std::string& path, long long epsg, const std::array<double, 2>& origin,
                     const std::vector<double>& pts, double datum, double hold,
                     const Progress& progress, const Cancel& cancel, const Settings& s) {
  s.Check();
  if (!(hold >= 0.0 && hold < 1.0)) throw ValueError("hold must lie in [0, 1)");
  if (cancel && cancel()) throw Cancelled();
  const size_t n = pts.size() / 3;
  Selection out;
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c)
      if (std::isfinite(pts[3 * i + c]))
        lo[c] = std::min(lo[c], pts[3 * i + c]), hi[c] = std::max(hi[c], pts[3 * i + c]);
  // True when x or y has no finite value at all. Splitting empty lists still fills `before`, with
  // its statistics as null.
  if (!(lo[0] <= hi[0] && lo[1] <= hi[1])) {
    report(progress, "DEM: 0 diem trong vung, 0 diem on dinh");
    return split(pts, {}, {}, {}, {}, hold, s);
  }
  // The DEM on a grid over the points' box, wide enough for the slope steps.
  const double pad = s.MARGIN + s.DEM_STEP;
  for (int c = 0; c < 2; ++c) lo[c] -= pad, hi[c] += pad;
  double cell = s.DEM_CELL;
  // A 1000 x 500 m box at 1 m needs 1001 x 501 cells; with a limit of 100000 the cell doubles to 2
  // m (501 x 251 = 125751) and then to 4 m (251 x 126 = 31626), which fits.
  while ((std::ceil((hi[0] - lo[0]) / cell) + 1) * (std::ceil((hi[1] - lo[1]) / cell) + 1) >
         (double)s.DEM_MAX_CELLS)
    cell *= 2.0;
  const int w = (int)std::ceil((hi[0] - lo[0]) / cell) + 1,
            h = (int)std::ceil((hi[1] - lo[1]) / cell) + 1;
  const cv::Mat D = raster::read_dem(path, epsg, origin[0], origin[1], lo[0], hi[1], cell, h, w);
  if (cancel && cancel()) throw Cancelled();
  // Bilinear between the grid's cell centres; NaN beyond them or next to a void.
  auto at = [&](double x, double y) {
    // Rows count down from the top edge hi[1]. The half cell moves the origin to the first centre:
    // with 1 m cells, x = lo[0] + 2 gives c = 1.5, halfway between columns 1 and 2.
    const double r = (hi[1] - y) / cell - 0.5, c = (x - lo[0]) / cell - 0.5;
    if (!(r >= 0 && c >= 0 && r <= h - 1 && c <= w - 1)) return (double)NAN;
    // On the last centre, r = h - 1, this picks r0 = h - 2 with fr = 1, which keeps r1 inside the
    // grid. A NaN neighbour spoils the result even at weight 0.
    const int r0 = std::min((int)r, h - 2 < 0 ? 0 : h - 2),
              c0 = std::min((int)c, w - 2 < 0 ? 0 : w - 2);
    const int r1 = std::min(r0 + 1, h - 1), c1 = std::min(c0 + 1, w - 1);
    const double fr = r - r0, fc = c - c0;
    return (1 - fr) * ((1 - fc) * D.at<float>(r0, c0) + fc * D.at<float>(r0, c1)) +
           fr * ((1 - fc) * D.at<float>(r1, c0) + fc * D.at<float>(r1, c1));
  };

  // Gentle ground: the DEM's slope beneath the point, over DEM_STEP either side.
  std::vector<long long> stable;
  std::vector<double> target, d;
  long long n_in = 0;
  const double st = s.DEM_STEP;
  for (size_t p = 0; p < n; ++p) {
    const double x = pts[3 * p], y = pts[3 * p + 1], z = pts[3 * p + 2];
    const double z0 = at(x, y);
    if (!std::isfinite(z0) || !std::isfinite(z)) continue;
    ++n_in;
    const double gx = (at(x + st, y) - at(x - st, y)) / (2 * st),
                 gy = (at(x, y + st) - at(x, y - st)) / (2 * st);
    // The negated form also drops points whose slope is NaN because a sample one step away met a
    // void or left the grid; they still count in n_in.
    if (!(std::hypot(gx, gy) <= s.DEM_MAX_SLOPE)) continue;
    stable.push_back((long long)p);
    target.push_back(z0 - datum);
    d.push_back(z - (z0 - datum));
  }
  // Bare earth: roofs, trees and cars stand above the DEM by more than DEM_BARE once the
  // common offset of the two frames is taken out.
  const double med = median(d);
  // Only the upper side is cut here, relative to the median: d = 0, 0.1, 0.2, 6 has median 0.15,
  // so with DEM_BARE = 1 just the last one goes. The band below is then computed without such
  // points widening it.
  std::vector<size_t> bare;
  std::vector<double> db;
  for (size_t k = 0; k < stable.size(); ++k)
    if (d[k] - med <= s.DEM_BARE) bare.push_back(k), db.push_back(d[k]);
  // Then the robust band of the bare points, both sides: a point far below the DEM (a
  // mismatched or badly triangulated one, a pit the DEM does not hold) or still too far
  // above it is no height control.
  const double med_b = median(db), sc = db.empty() ? NAN : nmad(db);
  std::vector<size_t> keep;
  // k stays a position in `stable`, `target` and `d`, not in `bare`, because split looks the
  // points up that way.
  for (size_t k : bare)
    if (!(std::abs(d[k] - med_b) > s.OUTLIER_NMAD * sc)) keep.push_back(k);
  out = split(pts, stable, target, d, keep, hold, s);
  out.n_in = n_in;
  report(progress, "DEM: " + std::to_string(n_in) + " diem trong vung, " +
                       std::to_string(out.n_stable) + " diem on dinh");
  return out;
}

// Residuals are model height minus dz minus the target, so dz is the common height shift to take
// out of the model first. Pairs are read up to the shorter of idx and z.
nlohmann::ordered_json check(const std::vector<double>& pts, const std::array<double, 2>&,
                             const std::vector<long long>& idx, const std::vector<double>& z,
                             double dz) {
  std::vector<double> r, x, y;
  const size_t n = pts.size() / 3;
  for (size_t k = 0; k < idx.size() && k < z.size(); ++k) {
    const size_t i = (size_t)idx[k];
    // A negative index turns into a huge unsigned value and is caught by the same test.
    if (i >= n) throw IndexError("fenwor.check: row out of range");
    r.push_back(pts[3 * i + 2] - dz - z[k]);
    x.push_back(pts[3 * i]), y.push_back(pts[3 * i + 1]);
  }
  nlohmann::ordered_json j;
  j["n"] = (long long)r.size();
  j["median"] = num_or_null(median(r));
  j["nmad"] = num_or_null(r.empty() ? NAN : nmad(r));
  double ss = 0;
  for (double v : r) ss += v * v;
  // Measured about zero, not about the median, so a leftover offset counts: residuals 3 and 4 give
  // sqrt(12.5), about 3.54.
  j["rmse"] = num_or_null(r.empty() ? NAN : std::sqrt(ss / (double)r.size()));
  // Stricter than the three points residual_tilt itself asks for, as a plane through a handful of
  // residuals mostly follows their noise.
  auto t = r.size() >= 10 ? residual_tilt(x, y, r) : std::nullopt;
  j["tilt"] = t ? num_or_null((*t)[0]) : nullptr;
  return j;
}

}  // namespace velmora::fenwor
