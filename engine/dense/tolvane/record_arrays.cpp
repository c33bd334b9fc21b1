/*
 * Converts between an ObjectRecord and flat arrays, and wraps raw buffers in the types that the
 * fusion, surface and carving steps exchange. record_from_arrays and record_arrays mirror each
 * other: per-photo values lie one after another in photo order, with optional parts falling back
 * to defaults on the way in. The functions taking rvalue references move the large buffers, so
 * callers must not rely on their contents afterwards.
 */
#include "dense/tolvane/record_arrays.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "scene/camera.hpp"

namespace velmora::tolvane {

ObjectRecord record_from_arrays(RecordArrays&& a) {
  ObjectRecord r;
  const size_t n = a.paths.size();
  // The loop below indexes these arrays unchecked. Two photographs need 18 values each in R and K,
  // 6 in C, 4 in wh and 2 in f.
  if (a.R.size() != 9 * n || a.K.size() != 9 * n || a.C.size() != 3 * n || a.wh.size() != 2 * n ||
      a.f.size() != n)
    throw ValueError("record: paths, R, K, C and _wh differ in length");
  const std::vector<double> k = a.k ? *a.k : std::vector<double>{};
  r.rec.cameras.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scene::Camera& c = r.rec.cameras[i];
    c.path = std::move(a.paths[i]);
    c.R = scene::matrix_at(a.R, i);
    c.K = scene::matrix_at(a.K, i);
    c.C = Eigen::Vector3d(a.C[3 * i], a.C[3 * i + 1], a.C[3 * i + 2]);
    c.f = a.f[i];
    c.k = k;
    c.width = (int)std::lround(a.wh[2 * i]);
    c.height = (int)std::lround(a.wh[2 * i + 1]);
    r.wh.push_back({a.wh[2 * i], a.wh[2 * i + 1]});
  }
  if (a.X) {
    const std::vector<double>& x = *a.X;
    if (x.size() % 3) throw ValueError("record: X must have three columns");
    r.rec.points.resize((Eigen::Index)(x.size() / 3), 3);
    // x lists the points row by row, so the flat copy needs points to be stored in that order too.
    std::copy(x.begin(), x.end(), r.rec.points.data());
  }
  // One without the other is dropped, which keeps both present or both absent.
  if (a.nobs && a.ang) {
    r.nobs = std::move(a.nobs);
    r.ang = std::move(a.ang);
  }
  if (a.reg) {
    r.reg = std::move(*a.reg);
  } else {
    // Without a stored list, each photograph counts as registered.
    for (size_t i = 0; i < n; ++i) r.reg.push_back((int)i);
  }
  return r;
}

RecordArrays record_arrays(const ObjectRecord& r) {
  RecordArrays a;
  const size_t n = r.size();
  for (size_t i = 0; i < n; ++i) {
    const scene::Camera& c = r.camera(i);
    scene::append_matrix(a.R, c.R);
    scene::append_matrix(a.K, c.K);
    for (int u = 0; u < 3; ++u) a.C.push_back(c.C(u));
    a.f.push_back(c.f);
    a.paths.push_back(c.path);
    // A missing size is written as 0, so wh still has two values per photograph and passes the
    // length check on the way back.
    a.wh.push_back(i < r.wh.size() ? r.wh[i][0] : 0.0);
    a.wh.push_back(i < r.wh.size() ? r.wh[i][1] : 0.0);
  }
  a.k = r.k();
  const auto& P = r.rec.points;
  // Set even when there are no points, giving an empty array instead of an absent one.
  a.X.emplace();
  for (Eigen::Index i = 0; i < P.rows(); ++i)
    for (Eigen::Index c = 0; c < P.cols(); ++c) a.X->push_back(P(i, c));
  a.nobs = r.nobs;
  a.ang = r.ang;
  return a;
}

sorvil::FusedCloud host_cloud(std::vector<double>&& xyz, std::vector<std::uint8_t>&& rgb) {
  sorvil::FusedCloud c;
  c.xyz = std::move(xyz);
  c.rgb = std::move(rgb);
  if (c.rgb.size() != c.xyz.size()) throw ValueError("fuse must give one colour per point");
  // Each point starts with a count of 1: six coordinates make two points and two counts.
  c.count.assign(c.xyz.size() / 3, 1);
  return c;
}

Occupancy occupancy(long long a0, long long a1, long long nc, std::vector<std::uint8_t>&& cells) {
  // The surface step needs only a box: rebuild it as one with the floor sides apart.
  if (a0 != a1) throw ValueError("the occupancy grid must be square across the floor (na, na, nc)");
  Occupancy o;
  o.na = a0;
  o.nc = nc;
  o.cells = std::move(cells);
  return o;
}

CarveResult carve_result(Occupancy&& occ, const HullFrame& frame) {
  CarveResult c;
  c.occ = std::move(occ);
  c.frame = frame;
  // Counted in c.occ, since occ has been moved from by now; only cells equal to 1 count.
  c.kept = (long long)std::count(c.occ.cells.begin(), c.occ.cells.end(), 1);
  return c;
}

std::vector<bool> passed_through(const std::vector<std::string>& given,
                                 const std::vector<std::string>& done) {
  std::vector<bool> out(done.size(), false);
  // Compared by position, and surplus entries of done stay false: given {a, b} and done {a, c, d},
  // the result is {true, false, false}.
  for (size_t i = 0; i < done.size() && i < given.size(); ++i) out[i] = done[i] == given[i];
  return out;
}

}  // namespace velmora::tolvane
