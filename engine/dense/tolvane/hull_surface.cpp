// The hull's surface from the occupancy grid, and its depth as each photograph sees it.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/errors.hpp"
#include "base/grid.hpp"
#include "base/pyformat.hpp"
#include "dense/tolvane/hull.hpp"
#include "platform/meshing/lewiner.hpp"

namespace velmora::tolvane {

const char* const kEmptyHull =
    "Khối hình bóng rỗng: tách vật thể khỏi thảm thất bại (không có voxel nào mọi ảnh đều coi "
    "là vật thể).";

// Labels the occupied cells, keeps the largest component, smooths it and extracts the 0.5 level by
// marching cubes, then maps grid indices to world positions. A negative budget stands for
// carve_budget().
meshing::Mesh hull_mesh(const Occupancy& occ, const HullFrame& frame, long long budget) {
  const long long s0 = occ.na, s1 = occ.na, s2 = occ.nc;
  const double p0 = (double)(s0 + 4), p1 = (double)(s1 + 4), p2 = (double)(s2 + 4);
  // Labels (4 bytes a cell) and the smoothed grid with its border (4 bytes a cell).
  const double need = 4.0 * (double)occ.size() + 4.0 * p0 * p1 * p2;
  if (budget < 0) budget = carve_budget();
  if (need > (double)budget)
    throw MemoryError("Lưới mặt khối " + std::to_string(s0) + "×" + std::to_string(s1) + "×" +
                      std::to_string(s2) + " cần " + py_format(need / 1e9, ".1f") +
                      " GB, vượt ngân sách bộ nhớ: tăng vox (ô lớn hơn) hoặc giảm roi.");
  std::vector<int32_t> lab;
  const int m = grid::label3(occ.cells.data(), (int)s0, (int)s1, (int)s2, lab);
  if (m == 0) throw RuntimeError(kEmptyHull);
  std::vector<long long> count((size_t)m + 1, 0);
  for (int32_t l : lab) ++count[(size_t)l];
  // Label 0 is background, so the search starts at 1. On equal counts the lower label wins.
  int best = 1;
  for (int l = 2; l <= m; ++l)
    if (count[(size_t)l] > count[(size_t)best]) best = l;

  const long long q1 = s1 + 4, q2 = s2 + 4;
  // Two empty cells on each side let the smoothed values fall below 0.5 outside the object, so the
  // surface closes even where the object touches the edge of the grid.
  std::vector<float> g((size_t)((s0 + 4) * q1 * q2), 0.f);
  for (long long i = 0; i < s0; ++i)
    for (long long j = 0; j < s1; ++j) {
      const int32_t* l = &lab[(size_t)((i * s1 + j) * s2)];
      float* o = &g[(size_t)(((i + 2) * q1 + (j + 2)) * q2 + 2)];
      for (long long k = 0; k < s2; ++k) o[k] = l[k] == best ? 1.f : 0.f;
    }
  // The labels are released before filtering and surface extraction ask for memory.
  lab.clear();
  lab.shrink_to_fit();
  grid::gaussian_filter3(g.data(), (int)(s0 + 4), (int)q1, (int)q2, 1.0, 4.0);
  meshing::Mesh mc = meshing::marching_cubes_lewiner(g.data(), (int)(s0 + 4), (int)q1, (int)q2, 0.5);

  const double vox = frame.vox, rho = frame.rho;
  for (Eigen::Index r = 0; r < mc.V.rows(); ++r) {
    // Subtracting 2 undoes the border, and the half cell moves to cell centres. A vertex at padded
    // index 2 on the first axis lies at 0.5 · vox − rho along ex.
    const double a = mc.V(r, 0) - 2.0, b = mc.V(r, 1) - 2.0, c = mc.V(r, 2) - 2.0;
    const Vec3 p = frame.c0 + ((a + 0.5) * vox - rho) * frame.ex +
                   ((b + 0.5) * vox - rho) * frame.ey + ((c + 0.5) * vox) * frame.n;
    mc.V.row(r) = p.transpose();
  }
  return mc;
}

// Paints triangles from far to near, so nearer ones overwrite farther ones without a depth test
// per pixel. A triangle gets one flat value, the mean camera depth of its corners; pixels nothing
// covers stay 0.
cv::Mat render_depth(const meshing::VertsRef& V, const meshing::FacesRef& F,
                     const sorvil::View& v) {
  cv::Mat img = cv::Mat::zeros(v.h, v.w, CV_32F);
  const Eigen::Index nv = V.rows(), nf = F.rows();
  std::vector<double> z((size_t)nv), u((size_t)nv), w((size_t)nv);
  const Eigen::Matrix3d& R = v.Rcw();
  for (Eigen::Index i = 0; i < nv; ++i) {
    const Vec3 d = V.row(i).transpose() - v.C();
    const Vec3 c = R.transpose() * d;
    z[(size_t)i] = c[2];
    u[(size_t)i] = v.fx() * c[0] / c[2] + v.cx();
    w[(size_t)i] = v.fy() * c[1] / c[2] + v.cy();
  }
  std::vector<double> depth((size_t)nf);
  std::vector<int64_t> order;
  for (Eigen::Index f = 0; f < nf; ++f) {
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      const int32_t q = F(f, k);
      if (q < 0 || q >= nv) throw IndexError("render_depth: vertex " + std::to_string(q) + " of face " + std::to_string(f) + " does not exist");
      // A face is dropped whole if one corner is at depth 0.5 or less or does not project to
      // finite coordinates; nothing is clipped.
      ok = ok && z[(size_t)q] > 0.5 && std::isfinite(u[(size_t)q]) && std::isfinite(w[(size_t)q]);
    }
    depth[(size_t)f] = (z[(size_t)F(f, 0)] + z[(size_t)F(f, 1)] + z[(size_t)F(f, 2)]) / 3.0;
    if (ok) order.push_back(f);
  }
  // Far to near; equal depths in face order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return depth[(size_t)a] > depth[(size_t)b]; });
  // Fixed-point corners stay well inside int: a coordinate beyond is far off any image.
  auto fixed = [](double x) {
    // Coordinates carry 4 fractional bits, matching the shift of 4 given to fillConvexPoly: 10.3
    // becomes 165, which is 10.3125 pixels.
    return (int)std::clamp(std::nearbyint(x * 16.0), -1073741824.0, 1073741823.0);
  };
  cv::Point pts[3];
  for (int64_t f : order) {
    for (int k = 0; k < 3; ++k) {
      const size_t q = (size_t)F(f, k);
      pts[k] = cv::Point(fixed(u[q]), fixed(w[q]));
    }
    cv::fillConvexPoly(img, pts, 3, cv::Scalar((double)(float)depth[(size_t)f]), cv::LINE_8, 4);
  }
  return img;
}

}  // namespace velmora::tolvane
