// Voxel carving on a grid that stands on the floor plane.
#include <cmath>
#include <limits>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/memory.hpp"
#include "base/pool.hpp"
#include "base/pyformat.hpp"
#include "dense/tolvane/hull.hpp"

namespace velmora::tolvane {

namespace {

std::string grouped(long long x) { return py_format(x, ","); }

std::string gigabytes(double bytes) { return py_format(bytes / 1e9, ".1f"); }

}  // namespace

// With rho = 10 and vox = 3 the quotients are 6.67 and 3.67, giving 7 cells along each floor axis
// and 4 in height.
std::array<long long, 2> carve_size(double rho, double vox) {
  // The negated comparison refuses zero and negative values; NaN and infinity already fail
  // isfinite.
  if (!std::isfinite(rho) || !(rho > 0))
    throw ValueError("Bán kính vùng khắc phải là số dương hữu hạn (roi > 0), nhận " +
                     py_repr(rho) + ".");
  if (!std::isfinite(vox) || !(vox > 0))
    throw ValueError("Cạnh voxel phải là số dương hữu hạn (vox > 0), nhận " + py_repr(vox) + ".");
  const double a = std::ceil((2.0 * rho) / vox), c = std::ceil((1.1 * rho) / vox);
  // Far beyond any memory: refused as a size, before any product can overflow.
  if (!(a < 1e12) || !(c < 1e12))
    throw MemoryError("Lưới voxel quá lớn (" + py_format(a, ".0f") + "×" + py_format(a, ".0f") +
                      "×" + py_format(c, ".0f") + " ô): tăng vox hoặc giảm roi.");
  return {(long long)a, (long long)c};
}

// When the total RAM is unknown, ram_budget receives an empty optional instead of a figure.
long long carve_budget() {
  const RamFigures r = total_ram();
  return ram_budget(r.total ? std::optional<double>((double)*r.total) : std::nullopt);
}

CarveResult carve(const Views& views, const Masks& masks, const Vec3& n, double h, double rho,
                  double vox, long long tol_views, long long min_views, const Progress& progress,
                  long long budget) {
  const auto [na, nc] = carve_size(rho, vox);
  // One byte per kept flag: the grid the surface step receives. Everything else of the
  // carving is per slab.
  const double cells = (double)na * (double)na * (double)nc;
  if (budget < 0) budget = carve_budget();
  // The count is compared as a double, before any integer product is formed. The 9e18 limit stays
  // below the largest long long, so size() cannot overflow even under a huge budget.
  if (cells > (double)budget || cells > 9e18)
    throw MemoryError("Lưới voxel " + std::to_string(na) + "×" + std::to_string(na) + "×" +
                      std::to_string(nc) + " cần " + gigabytes(cells) +
                      " GB, vượt ngân sách bộ nhớ " + gigabytes((double)budget) +
                      " GB: tăng vox (ô lớn hơn) hoặc giảm roi.");

  CarveResult out;
  HullFrame& f = out.frame;
  // Choosing an axis well away from n keeps the cross product from vanishing. The three axes then
  // form a right-handed frame, with ex and ey lying in the floor.
  const Vec3 ref = std::abs(n[0]) < 0.9 ? Vec3(1.0, 0.0, 0.0) : Vec3(0.0, 1.0, 0.0);
  f.ex = n.cross(ref);
  f.ex /= f.ex.norm();
  f.ey = n.cross(f.ex);
  f.n = n;
  // For a unit normal, n . (h n) = h, so this point lies on the plane.
  f.c0 = h * n;
  f.rho = rho;
  f.vox = vox;
  out.occ.na = na;
  out.occ.nc = nc;

  // Every view's mask, found once; a view without one is a lookup error.
  struct Cam {
    float C[3];
    float R[9];  // row-major Rcw
    double fx, fy, cx, cy;
    int w, h;
    const cv::Mat* mask;
  };
  std::vector<Cam> cams;
  std::vector<cv::Mat> held;
  held.reserve(views.size());
  for (const auto& [key, v] : views) {
    // The first mask with the view's key wins; masks may come in another order than the views.
    const cv::Mat* m = nullptr;
    for (const auto& [mk, mm] : masks)
      if (mk == key) {
        m = &mm;
        break;
      }
    if (!m) throw KeyError(std::to_string(key));
    cv::Mat m8;
    // Other mask types become 0 or 255. The carving tests only for non-zero, so both forms mean
    // the same.
    if (m->depth() == CV_8U && m->channels() == 1)
      m8 = *m;
    else
      cv::compare(*m, 0, m8, cv::CMP_NE);
    // held keeps the converted masks alive while the slabs read them.
    held.push_back(m8);
    Cam c;
    for (int a = 0; a < 3; ++a) {
      c.C[a] = (float)v.C()[a];
      for (int b = 0; b < 3; ++b) c.R[3 * a + b] = (float)v.Rcw()(a, b);
    }
    c.fx = v.fx();
    c.fy = v.fy();
    c.cx = v.cx();
    c.cy = v.cy();
    c.w = v.w;
    c.h = v.h;
    cams.push_back(c);
  }
  // Pointers are taken only once held is complete, so no later push_back can move the elements
  // they refer to.
  for (size_t k = 0; k < cams.size(); ++k) cams[k].mask = &held[k];

  out.occ.cells.assign((size_t)out.occ.size(), 0);
  const long long plane = na * nc;
  // One counter per slab lets the workers count without sharing a variable.
  std::vector<long long> kept_in((size_t)na, 0);
  const int workers = usable_cpus();
  // A slab is one i-plane: its centres, and per cell 16-bit counts of the views that see
  // it and of those that see it off their silhouette.
  parallel_for((size_t)na, workers, [&](size_t si) {
    const long long i = (long long)si;
    std::vector<float> P((size_t)plane * 3);
    std::vector<uint16_t> seen((size_t)plane, 0), bad((size_t)plane, 0);
    // With rho = 10, vox = 3 and na = 7 the centres run from -8.5 to 9.5. Rounding the count up
    // makes the grid reach past +rho, while its lower edge stays at -rho.
    const double a = ((double)i + 0.5) * vox - rho;
    for (long long j = 0; j < na; ++j) {
      const double b = ((double)j + 0.5) * vox - rho;
      for (long long k = 0; k < nc; ++k) {
        // Height starts at the floor, not at -rho: the lowest centres lie half a cell above it.
        const double c = ((double)k + 0.5) * vox;
        // The index j * nc + k matches the order of the output cells, so q below addresses the
        // same cell in P, seen, bad and o.
        float* p = &P[(size_t)(j * nc + k) * 3];
        for (int d = 0; d < 3; ++d)
          p[d] = (float)(f.c0[d] + a * f.ex[d] + b * f.ey[d] + c * f.n[d]);
      }
    }
    for (const Cam& cm : cams) {
      const cv::Mat& mk = *cm.mask;
      for (long long q = 0; q < plane; ++q) {
        const float* p = &P[(size_t)q * 3];
        const float d0 = p[0] - cm.C[0], d1 = p[1] - cm.C[1], d2 = p[2] - cm.C[2];
        // Multiplying the offset by the columns of R applies its transpose, which takes it into
        // camera coordinates. Depth comes first, so cells too near or behind the camera skip the
        // rest and count neither as seen nor as bad.
        const float z = d0 * cm.R[2] + d1 * cm.R[5] + d2 * cm.R[8];
        if (!(z > 0.5f)) continue;
        const float x = d0 * cm.R[0] + d1 * cm.R[3] + d2 * cm.R[6];
        const float y = d0 * cm.R[1] + d1 * cm.R[4] + d2 * cm.R[7];
        // Pixels stay doubles until the bounds test, because converting a huge value to int would
        // be undefined.
        const double u = std::nearbyint(cm.fx * (double)x / (double)z + cm.cx);
        const double v = std::nearbyint(cm.fy * (double)y / (double)z + cm.cy);
        if (!(u >= 0 && v >= 0 && u < cm.w && v < cm.h)) continue;
        ++seen[(size_t)q];
        // A mask smaller than its view reads as background beyond its edge.
        const int ui = (int)u, vi = (int)v;
        const bool inside = vi < mk.rows && ui < mk.cols && mk.ptr<uint8_t>(vi)[ui] != 0;
        if (!inside) ++bad[(size_t)q];
      }
    }
    // Each slab writes its own stretch of plane cells, so no two workers touch the same bytes.
    uint8_t* o = out.occ.cells.data() + (size_t)(i * plane);
    long long kept = 0;
    for (long long q = 0; q < plane; ++q) {
      // With min_views = 3 and tol_views = 1, a cell seen by 5 views and off one silhouette stays;
      // one seen by only 2 goes, even if both agree. Cells out of sight are therefore removed
      // whenever min_views is positive.
      const bool keep = (long long)seen[(size_t)q] >= min_views && (long long)bad[(size_t)q] <= tol_views;
      o[q] = keep ? 1 : 0;
      kept += keep;
    }
    kept_in[si] = kept;
  });
  // The slab counts are added up after the parallel loop, and the total goes into the single
  // progress line.
  for (long long k : kept_in) out.kept += k;
  report(progress, "  Khối: " + grouped(out.kept) + "/" + grouped(out.occ.size()) +
                       " voxel còn lại (" + std::to_string(na) + "×" + std::to_string(na) + "×" +
                       std::to_string(nc) + ", ô " + py_format(vox, ".3f") + ")");
  return out;
}

}  // namespace velmora::tolvane
