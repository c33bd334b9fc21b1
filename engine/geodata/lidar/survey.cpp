/*
 * Streams point records block by block into a density grid and turns the tallies into report
 * figures and text. survey() settles the box, mapped first when a transform is given,
 * layout_grid() picks the cell size, and survey_points() pulls blocks until the source returns
 * false. Densities are taken over the occupied cells rather than the box, so the grid must be laid
 * out before the first record is counted. describe() formats a separate Summary and shares no
 * state with the counting.
 */
#include "geodata/lidar/survey.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>

#include "base/errors.hpp"
#include "base/pyformat.hpp"

namespace velmora::lidar {

// The state sits behind a shared_ptr because std::function needs a copyable callable and the
// unique_ptr in it is not. Copies of the returned source therefore share one reading position.
BlockSource plain_blocks(const std::string& path, uint64_t offset, uint64_t n, size_t rec,
                         uint64_t block) {
  struct State {
    std::unique_ptr<PointReader> reader;
    MappedBlock mapped;
  };
  auto st = std::make_shared<State>();
  return [=](RawRows& out) -> bool {
    if (!st->reader) st->reader = std::make_unique<PointReader>(path, offset, n, rec);
    // Releases the previous block before the next is mapped, so at most one is held; row pointers
    // from the earlier call are dead from here on.
    st->mapped = {};
    if (!st->reader->next(block, st->mapped)) return false;
    out.rows = st->mapped.map->data();
    out.m = st->mapped.rows;
    return true;
  };
}

std::string grouped(unsigned long long v) {
  std::string d = std::to_string(v), out;
  // Number of digits before the first full group: 1234567 has 7 digits, so lead is 1 and commas go
  // before indexes 1 and 4. With 100000 lead is 0, and the i > 0 test prevents a leading comma.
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
  // Finite corners can still have an infinite difference: -1.7e308 to 1.7e308 overflows, so the
  // extents are tested as well.
  if (!(std::isfinite(x1 - x0) && std::isfinite(y1 - y0))) x0 = x1 = y0 = y1 = 0.0;
  g.x0 = x0, g.x1 = x1, g.y0 = y0, g.y1 = y1;
  const double G = (double)std::max<long long>(grid_cells, 1);
  const double W = x1 - x0, H = y1 - y0;
  // The floor keeps the square roots below positive for a box without area or with one side
  // reversed.
  g.area_box = std::max(W * H, 1e-6);
  // The largest of three widths wins. For 100 x 100 with 1,000,000 points, 8 points per cell asks
  // for sqrt(0.08) = 0.283 and the grid limit for 0.025, so 0.283 is used. For 10000 x 10000 with
  // 1e9 points the limit's 2.5 beats 0.894.
  g.cell = std::max({std::sqrt(8.0 * g.area_box / (double)std::max<uint64_t>(n, 1)),
                     std::sqrt(g.area_box / G), 0.001});
  auto dims = [&](double& nx, double& ny) {
    // The extra cell takes in the far edge: 100 / 0.28284 truncates to 353, giving 354 columns. A
    // reversed side is raised to 1.
    nx = std::max(std::trunc(W / g.cell) + 1.0, 1.0);
    ny = std::max(std::trunc(H / g.cell) + 1.0, 1.0);
    if (!std::isfinite(nx)) nx = 1.0;
    if (!std::isfinite(ny)) ny = 1.0;
  };
  double nx, ny;
  dims(nx, ny);
  const double cap = std::max(2.0 * G + 2.0, (double)(1 << 22));
  // The area formula underestimates thin boxes. A 100000 x 0 box starts at cell 0.001 with about
  // 1e8 columns; f is about 3.125, and one widening brings it down to the cap of 32000002. The
  // minimum factor makes the cell grow even when f is barely above 1.
  for (int it = 0; it < 200 && nx * ny > cap; ++it) {
    // When the product overflows, the cell jumps to the longer side, which leaves at most two
    // cells per axis.
    double f = nx * ny / cap;
    if (!std::isfinite(f))
      g.cell = std::max({std::fabs(W), std::fabs(H), g.cell});
    else
      g.cell *= std::max(f, 1.0 + 1e-9);
    dims(nx, ny);
  }
  g.nx = (long long)nx;
  g.ny = (long long)ny;
  return g;
}

namespace {

// Points outside the box are clamped to the border cells, so the result stays within 0..count-1.
// The comparisons are made on doubles because casting an out-of-range or NaN value to an integer
// is undefined.
inline long long cell_index(double v, double origin, double cell, long long count) {
  double t = (v - origin) / cell;
  if (!(t >= 1.0)) return 0;  // also NaN
  if (t >= (double)(count - 1)) return count - 1;
  return (long long)t;
}

}  // namespace

// Ends when the source does; n only scales the progress percentage. Both branches feed add(),
// directly from the record or, with a transform, through buffers that let tf handle a block in one
// call.
SurveyCounts survey_points(const Layout& lay, uint64_t n, const Grid& grid,
                           const BlockSource& source, const Transform& tf, const Progress& progress,
                           const Cancel& cancel) {
  check_layout(lay.fmt, (long long)lay.rec);
  SurveyCounts s;
  s.grid = grid;
  // Reversed infinities let the first ordinary value become both minimum and maximum. If no point
  // is kept they stay as they are.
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
      // NaN fails both comparisons below and would vanish from the extent, so it is remembered per
      // axis and applied after the last block.
      if (p[a] != p[a]) nan_axis[a] = true;
      s.lo[a] = p[a] < s.lo[a] ? p[a] : s.lo[a];
      s.hi[a] = p[a] > s.hi[a] ? p[a] : s.hi[a];
    }
    long long ix = cell_index(x, grid.x0, grid.cell, grid.nx);
    long long iy = cell_index(y, grid.y0, grid.cell, grid.ny);
    ++occ[(size_t)(iy * grid.nx + ix)];
    // Each pulse is counted through its first return; a return number of 0 also counts as first.
    // multi rises only inside this branch, so it never exceeds first.
    if (r <= 1) {
      ++s.first;
      s.multi += nr > 1;
    }
    ++s.classes[c];
  };
  // Formats below 6 pack return number and count in 3 bits each, later ones in 4. Return 1 of 2 is
  // byte value 17 in the former and 33 in the latter.
  auto fields = [&](const uint8_t* r, unsigned& ret_, unsigned& nret_, unsigned& cls_) {
    const uint8_t b14 = r[14], b15 = r[15];
    if (extended) {
      ret_ = b14 & 15, nret_ = b14 >> 4, cls_ = r[16];
    } else {
      ret_ = b14 & 7, nret_ = (b14 >> 3) & 7, cls_ = b15 & 31;
    }
  };
  // Stored integers become real coordinates: 12345 with scale 0.01 and offset 500000 gives
  // 500123.45.
  auto coord = [&](const uint8_t* r, int a) {
    return (double)le<int32_t>(r + 4 * a) * lay.scale[a] + lay.off[a];
  };
  // The withheld flag is in byte 15 in both layouts but at a different bit. In the older one it
  // shares the byte with the class, hence the mask of 31 in fields().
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
      // Sized for the case where nothing is withheld. Kept points are packed to the front by k,
      // and entries past k may be left over from an earlier block, so later steps must stop at k.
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
        // Runs before add(), so the extent and the cell indexes are in the same coordinates as the
        // grid.
        tf(xyz, k);
        for (size_t i = 0; i < k; ++i)
          add(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], ret[i], nret[i], cls[i]);
      }
    }
    // Withheld records count as done, so the percentage follows records read. This precedes the
    // skip below, so a block with nothing kept still enters the totals.
    s.done += m;
    s.withheld += held;
    if (k == 0) continue;
    s.kept += k;
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.0f",
                  100.0 * (double)s.done / (double)std::max<uint64_t>(n, 1));
    report(progress, std::string("  Doc LAS: ") + pct + "% (" + grouped(s.done) + " diem)");
  }
  for (int a = 0; a < 3; ++a)
    if (nan_axis[a]) s.lo[a] = s.hi[a] = std::numeric_limits<double>::quiet_NaN();

  // 2500 occupied cells of width 2.5 make an area of 15625; 31250 kept points then give a density
  // of 2.0. With no occupied cell the densities stay 0 instead of dividing by zero.
  long long occupied = 0;
  for (long long c : occ) occupied += c > 0;
  s.area = (double)occupied * grid.cell * grid.cell;
  s.dens = s.area > 0 ? (double)s.kept / s.area : 0.0;
  s.pdens = s.area > 0 ? (double)s.first / s.area : 0.0;
  return s;
}

}  // namespace velmora::lidar

namespace velmora::lidar {

void Settings::Check() const {
  if (CHUNK < 1) throw ValueError("CHUNK must be at least 1, not " + std::to_string(CHUNK));
  if (GRID_CELLS < 1)
    throw ValueError("GRID_CELLS must be at least 1, not " + std::to_string(GRID_CELLS));
}

namespace {

// numpy's min / max: a NaN anywhere is the answer.
double nan_min(const double* v, int n, int stride) {
  double m = v[0];
  for (int i = 0; i < n; ++i) {
    double x = v[i * stride];
    if (x != x) return x;
    m = x < m ? x : m;
  }
  return m;
}
double nan_max(const double* v, int n, int stride) {
  double m = v[0];
  for (int i = 0; i < n; ++i) {
    double x = v[i * stride];
    if (x != x) return x;
    m = x > m ? x : m;
  }
  return m;
}

}  // namespace

SurveyReport survey(const Layout& lay, uint64_t n, const double bounds[6], const ToEpsg* tf,
                    const Crs* crs, const BlockSource& source, const Progress& progress,
                    const Cancel& cancel, const Settings& settings) {
  settings.Check();
  double x0 = bounds[0], x1 = bounds[1], y0 = bounds[2], y1 = bounds[3];
  Transform each;
  if (tf) {
    // Four corners as x, y, z triples, hence the stride of 3. All four are needed because a
    // projection can rotate the box. A NaN corner makes its bound NaN, which layout_grid() treats
    // as an empty box.
    double c[12] = {x0, y0, 0, x1, y0, 0, x0, y1, 0, x1, y1, 0};
    tf->apply(c, 4);
    x0 = nan_min(c, 4, 3), x1 = nan_max(c, 4, 3);
    y0 = nan_min(c + 1, 4, 3), y1 = nan_max(c + 1, 4, 3);
    // Holds the caller's pointer, so it must not outlive this call. Without tf, each stays empty
    // and selects the direct branch.
    each = [tf](std::vector<double>& xyz, size_t m) { tf->apply(xyz.data(), m); };
  }
  Grid grid = layout_grid(x0, x1, y0, y1, n, settings.GRID_CELLS);
  SurveyReport r;
  r.counts = survey_points(lay, n, grid, source, each, progress, cancel);
  const SurveyCounts& c = r.counts;
  // A pulse density of 4 gives a spacing of 0.5; without pulses the spacing stays unset and is
  // printed as "?".
  if (c.pdens > 0) r.spacing = 1.0 / std::sqrt(c.pdens);
  r.multi_return = c.first ? (double)c.multi / (double)c.first : 0.0;
  for (int k = 2; k < 256; ++k) r.classified = r.classified || c.classes[k] > 0;
  std::tie(r.vertical, r.vertical_name) = vertical_datum(crs);
  return r;
}

namespace {

std::string fmt(const Number& v, std::string_view spec) {
  return std::visit([&](auto x) { return py_format(x, spec); }, v);
}
bool nonzero(const Number& v) {
  return std::visit([](auto x) { return x != 0; }, v);
}
double as_double(const Number& v) {
  return std::visit([](auto x) { return (double)x; }, v);
}
// Keeps the held type: 0.25 becomes 25.0 and integer 1 becomes integer 100.
Number times100(const Number& v) {
  return std::visit([](auto x) { return Number(x * 100); }, v);
}

}  // namespace

std::string describe(const Summary& s) {
  std::string l1 = "LAS " + s.version + " dang diem " + s.fmt;
  if (s.compressed) l1 += " (LAZ)";
  l1 += ": " + fmt(s.points, ",") + " diem";
  if (nonzero(s.withheld)) l1 += ", bo " + fmt(s.withheld, ",") + " diem withheld";
  std::string l2 = "He toa do: " + (s.crs && !s.crs->empty() ? *s.crs : std::string("KHONG CO"));
  l2 += " (" + s.crs_source + "); do cao: " + s.vertical;
  if (!s.vertical_name.empty()) l2 += " - " + s.vertical_name;
  // With no kept points there is no height range or density to print, so the text ends after two
  // lines.
  if (!nonzero(s.kept)) return l1 + "\n" + l2;
  std::string l3 = "Vung co diem " + py_format(as_double(s.area_m2) / 10000.0, ".2f") + " ha; Z " +
                   fmt(s.zmin, ".2f") + " .. " + fmt(s.zmax, ".2f") + " m";
  std::string sp = s.spacing ? fmt(*s.spacing, ".2f") : std::string("?");
  std::string l4 = "Mat do " + fmt(s.density, ".1f") + " diem/m2, " + fmt(s.pulse_density, ".1f") +
                   " xung/m2 (khoang cach ~" + sp + " m); " + fmt(times100(s.multi_return), ".0f") +
                   "% xung co nhieu lan phan xa";
  std::string l5 = "Lop: ";
  if (s.classified) {
    // Sorts a copy because the summary is const; entries with equal class numbers keep their given
    // order.
    auto classes = s.classes;
    std::stable_sort(classes.begin(), classes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < classes.size(); ++i) {
      if (i) l5 += ", ";
      l5 += std::to_string(classes[i].first) + ": " + fmt(classes[i].second, ",");
    }
  } else {
    l5 += "chua phan loai (lop 0/1)";
  }
  l5 += s.rgb ? "; co mau RGB" : "; khong co mau";
  return l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n" + l5;
}

}  // namespace velmora::lidar
