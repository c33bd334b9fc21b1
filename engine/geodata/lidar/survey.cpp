#include "geodata/lidar/survey.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/errors.hpp"

namespace velmora::lidar {

std::string grouped(unsigned long long v) {
  std::string d = std::to_string(v), out;
  int lead = (int)d.size() % 3;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && ((int)i - lead) % 3 == 0) out.push_back(',');
    out.push_back(d[i]);
  }
  return out;
}

Grid layout_grid(double x0, double x1, double y0, double y1, uint64_t n, long long grid_cells) {
  Grid g;
  if (!(std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1)))
    x0 = x1 = y0 = y1 = 0.0;
  if (!(std::isfinite(x1 - x0) && std::isfinite(y1 - y0))) x0 = x1 = y0 = y1 = 0.0;
  g.x0 = x0, g.x1 = x1, g.y0 = y0, g.y1 = y1;
  const double G = (double)std::max<long long>(grid_cells, 1);
  const double W = x1 - x0, H = y1 - y0;
  g.area_box = std::max(W * H, 1e-6);
  g.cell = std::max({std::sqrt(8.0 * g.area_box / (double)std::max<uint64_t>(n, 1)),
                     std::sqrt(g.area_box / G), 0.001});
  auto dims = [&](double& nx, double& ny) {
    nx = std::max(std::trunc(W / g.cell) + 1.0, 1.0);
    ny = std::max(std::trunc(H / g.cell) + 1.0, 1.0);
    if (!std::isfinite(nx)) nx = 1.0;
    if (!std::isfinite(ny)) ny = 1.0;
  };
  double nx, ny;
  dims(nx, ny);
  const double cap = std::max(2.0 * G + 2.0, (double)(1 << 22));
  for (int it = 0; it < 200 && nx * ny > cap; ++it) {
    double f = nx * ny / cap;
    if (!std::isfinite(f)) g.cell = std::max({std::fabs(W), std::fabs(H), g.cell});
    else g.cell *= std::max(f, 1.0 + 1e-9);
    dims(nx, ny);
  }
  g.nx = (long long)nx;
  g.ny = (long long)ny;
  return g;
}

namespace {

inline long long cell_index(double v, double origin, double cell, long long count) {
  double t = (v - origin) / cell;
  if (!(t >= 1.0)) return 0;  // also NaN
  if (t >= (double)(count - 1)) return count - 1;
  return (long long)t;
}

}  // namespace

SurveyCounts survey_points(const Layout& lay, uint64_t n, const Grid& grid,
                           const BlockSource& source, const Transform& tf,
                           const Progress& progress, const Cancel& cancel) {
  check_layout(lay.fmt, (long long)lay.rec);
  SurveyCounts s;
  s.grid = grid;
  for (int a = 0; a < 3; ++a) {
    s.lo[a] = std::numeric_limits<double>::infinity();
    s.hi[a] = -std::numeric_limits<double>::infinity();
  }
  bool nan_axis[3] = {false, false, false};
  std::vector<long long> occ((size_t)(grid.nx * grid.ny), 0);
  std::vector<double> xyz;
  std::vector<uint8_t> ret, nret, cls;
  const bool extended = lay.fmt >= 6;
  const size_t rec = lay.rec;

  // Counts one kept point.
  auto add = [&](double x, double y, double z, unsigned r, unsigned nr, unsigned c) {
    const double p[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
      if (p[a] != p[a]) nan_axis[a] = true;
      s.lo[a] = p[a] < s.lo[a] ? p[a] : s.lo[a];
      s.hi[a] = p[a] > s.hi[a] ? p[a] : s.hi[a];
    }
    long long ix = cell_index(x, grid.x0, grid.cell, grid.nx);
    long long iy = cell_index(y, grid.y0, grid.cell, grid.ny);
    ++occ[(size_t)(iy * grid.nx + ix)];
    if (r <= 1) {
      ++s.first;
      s.multi += nr > 1;
    }
    ++s.classes[c];
  };
  auto fields = [&](const uint8_t* r, unsigned& ret_, unsigned& nret_, unsigned& cls_) {
    const uint8_t b14 = r[14], b15 = r[15];
    if (extended) {
      ret_ = b14 & 15, nret_ = b14 >> 4, cls_ = r[16];
    } else {
      ret_ = b14 & 7, nret_ = (b14 >> 3) & 7, cls_ = b15 & 31;
    }
  };
  auto coord = [&](const uint8_t* r, int a) {
    return (double)le<int32_t>(r + 4 * a) * lay.scale[a] + lay.off[a];
  };
  const uint8_t held_bit = extended ? 4 : 128;

  RawRows b;
  while (source(b)) {
    // The block has been read; nothing of it counts when the host cancels now.
    if (cancelled(cancel)) throw RuntimeError("Da huy doc LAS.");
    const uint64_t m = b.m;
    uint64_t held = 0, k = 0;
    if (!tf) {
      for (uint64_t i = 0; i < m; ++i) {
        const uint8_t* r = b.rows + i * rec;
        if (r[15] & held_bit) {
          ++held;
          continue;
        }
        unsigned rt, nr, c;
        fields(r, rt, nr, c);
        add(coord(r, 0), coord(r, 1), coord(r, 2), rt, nr, c);
        ++k;
      }
    } else {
      xyz.resize(3 * m);
      ret.resize(m);
      nret.resize(m);
      cls.resize(m);
      for (uint64_t i = 0; i < m; ++i) {
        const uint8_t* r = b.rows + i * rec;
        if (r[15] & held_bit) {
          ++held;
          continue;
        }
        for (int a = 0; a < 3; ++a) xyz[3 * k + a] = coord(r, a);
        unsigned rt, nr, c;
        fields(r, rt, nr, c);
        ret[k] = (uint8_t)rt, nret[k] = (uint8_t)nr, cls[k] = (uint8_t)c;
        ++k;
      }
      if (k > 0) {
        tf(xyz, k);
        for (size_t i = 0; i < k; ++i)
          add(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], ret[i], nret[i], cls[i]);
      }
    }
    s.done += m;
    s.withheld += held;
    if (k == 0) continue;
    s.kept += k;
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.0f", 100.0 * (double)s.done / (double)std::max<uint64_t>(n, 1));
    report(progress, std::string("  Doc LAS: ") + pct + "% (" + grouped(s.done) + " diem)");
  }
  for (int a = 0; a < 3; ++a)
    if (nan_axis[a]) s.lo[a] = s.hi[a] = std::numeric_limits<double>::quiet_NaN();

  long long occupied = 0;
  for (long long c : occ) occupied += c > 0;
  s.area = (double)occupied * grid.cell * grid.cell;
  s.dens = s.area > 0 ? (double)s.kept / s.area : 0.0;
  s.pdens = s.area > 0 ? (double)s.first / s.area : 0.0;
  return s;
}

}  // namespace velmora::lidar
