/*
 * Turns surveyed control points and the marks made on photographs into priors and observations for
 * a bundle adjustment. prepare_ba first moves the points into the local frame, then groups
 * undistorted marks by point name, and lastly joins the two. A point gets through only when its
 * kind is "drimble", its coordinates are finite and its marks fall on at least two different
 * photographs. The height offset from datum_offset goes only into the returned rows, so the
 * caller's points keep the Z that to_local wrote.
 */
#include "photo/drimble/constraints.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/errors.hpp"
#include "base/pyformat.hpp"

namespace velmora::drimble {

double datum_offset(const std::vector<std::pair<double, double>>& alt_abs) {
  std::vector<double> d;
  for (const auto& [alt, abs_alt] : alt_abs)
    if (std::isfinite(alt) && std::isfinite(abs_alt)) d.push_back(abs_alt - alt);
  if (d.empty()) return 0.0;
  std::sort(d.begin(), d.end());
  size_t n = d.size();
  return n % 2 ? d[n / 2] : 0.5 * (d[n / 2 - 1] + d[n / 2]);
}

std::optional<Constraints> prepare_ba(const BaInput& in, std::vector<ControlPoint>& pts,
                                      const std::vector<ControlMark>& marks, const Settings& s,
                                      const TargetCrs& target, const Progress& progress) {
  for (auto [name, v] : std::initializer_list<std::pair<const char*, double>>{
           {"sxy", in.sxy}, {"sz", in.sz}, {"smark", in.smark}})
    if (!(std::isfinite(v) && v > 0.0))
      throw ValueError(std::string(name) +
                       " phai la so duong huu han (bi chia trong giai chum): " + py_repr(v));
  to_local(pts, in.crs_spec, in.origin, in.epsg, s, target);
  const double dz = datum_offset(in.alt_abs);
  // The message needs an offset above half a metre, but dz is subtracted from the heights whatever
  // its size.
  if (std::fabs(dz) > 0.5 && progress)
    progress("  Do cao DRIMBLE lech " + py_format(dz, ".1f") +
             " m so voi do cao tuong doi cua mo hinh (diem cat canh = 0): tru di truoc khi dua vao "
             "giai chum");
  PhotoIndex index(in.paths);
  struct Obs {
    int i;
    double u, v;
  };
  std::map<std::string, std::vector<Obs>> by_name;
  for (const auto& m : marks) {
    int i = index.find(m.image);
    if (i < 0) {
      if (progress) progress(skipped_mark_line(m.image, i, false));
      continue;
    }
    // metas may be shorter than paths; a photograph without an entry keeps its mark as measured.
    const auto& meta = size_t(i) < in.metas.size() ? in.metas[size_t(i)] : std::nullopt;
    Rows2 uv = undistort(meta ? &*meta : nullptr, {{m.px, m.py}});
    by_name[m.name].push_back({i, uv(0, 0), uv(0, 1)});
  }
  Constraints c;
  std::vector<std::array<double, 3>> X;
  for (const auto& o : pts) {
    auto it = by_name.find(o.name);
    if (o.kind != "drimble" || !std::isfinite(o.Z)) continue;
    if (it == by_name.end()) continue;
    // Distinct photographs are counted, not marks: two marks on one photograph make a set of one,
    // and the point is left out.
    std::set<int> cams;
    for (const auto& b : it->second) cams.insert(b.i);
    if (cams.size() < 2) continue;
    if (!std::isfinite(o.E) || !std::isfinite(o.N)) {
      // A plan coordinate written nan/inf would hand the solve a NaN prior.
      if (progress) progress("  Bo qua diem DRIMBLE " + o.name + ": toa do x/y khong huu han");
      continue;
    }
    // Taken before the push, gi is the row this point gets in both names and X, and its
    // observations refer to it.
    const int gi = int(c.names.size());
    c.names.push_back(o.name);
    // With dz = 100, a surveyed height of 112 enters the solve as 12 above the take-off point.
    X.push_back({o.E, o.N, o.Z - dz});
    for (const auto& b : it->second) c.obs.push_back({b.i, b.u, b.v, gi});
  }
  if (c.names.empty()) return std::nullopt;
  c.X.resize(long(X.size()), 3);
  for (size_t k = 0; k < X.size(); ++k)
    for (int j = 0; j < 3; ++j) c.X(long(k), j) = X[k][size_t(j)];
  c.sxy = in.sxy, c.sz = in.sz, c.smark = in.smark;
  return c;
}

}  // namespace velmora::drimble
