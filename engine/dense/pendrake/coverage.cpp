/*
 * Decides which points enough cameras see. coverage_mask brings the grids into contiguous arrays
 * of doubles, covered compares the number of cameras per point with the least cover, and
 * coverage_counts does the projecting in blocks on several workers. The result keeps the shape of
 * Z.
 */
#include "dense/pendrake/coverage.hpp"

#include <algorithm>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::pendrake {

Cam camera_of(const sorvil::View& v) {
  Cam cam;
  cam.fx = v.fx(), cam.fy = v.fy(), cam.cx = v.cx(), cam.cy = v.cy();
  cam.Rcw = v.Rcw();
  cam.C = v.C();
  cam.w = v.w, cam.h = v.h;
  return cam;
}

std::vector<std::int32_t> coverage_counts(const std::vector<Cam>& cams, const double* X,
                                          const double* Y, const double* Z, size_t n) {
  std::vector<std::int32_t> cnt(n, 0);
  const size_t chunk = 1 << 14;
  const int workers = std::min(8, usable_cpus());
  // A block writes only its own range of cnt, so the workers need no lock. With n = 20000 there
  // are two blocks, the second ending at n.
  parallel_for((n + chunk - 1) / chunk, n > chunk ? workers : 1, [&](size_t b) {
    for (const Cam& c : cams) {
      const Eigen::Matrix3d& R = c.Rcw;
      const double wl = (double)c.w - 3, hl = (double)c.h - 3;
      for (size_t k = b * chunk; k < std::min(n, (b + 1) * chunk); ++k) {
        const double dx = X[k] - c.C[0], dy = Y[k] - c.C[1], dz = Z[k] - c.C[2];
        // Dot products with the columns of R turn the world offset into camera coordinates.
        const double x = dx * R(0, 0) + dy * R(1, 0) + dz * R(2, 0);
        const double y = dx * R(0, 1) + dy * R(1, 1) + dz * R(2, 1);
        const double z = dx * R(0, 2) + dy * R(1, 2) + dz * R(2, 2);
        // The negated test also drops points with a NaN depth.
        if (!(z > 1.0)) continue;
        const double u = c.fx * x / z + c.cx, v = c.fy * y / z + c.cy;
        // The border is left out: a width of 100 accepts u from 2 up to, but not including, 97.
        if (u >= 2 && v >= 2 && u < wl && v < hl) ++cnt[k];
      }
    }
  });
  return cnt;
}

std::vector<std::uint8_t> covered(const std::vector<Cam>& cams, long long min_cover, const double* X,
                                  const double* Y, const double* Z, size_t n) {
  const std::vector<std::int32_t> cnt = coverage_counts(cams, X, Y, Z, n);
  std::vector<std::uint8_t> ok(n);
  // A min_cover of 0 or less accepts every point, even one no camera sees.
  for (size_t k = 0; k < n; ++k) ok[k] = cnt[k] >= min_cover ? 1 : 0;
  return ok;
}

std::vector<std::uint8_t> covered(const std::vector<Cam>& cams, long long min_cover, const std::vector<double>& X,
                                  const std::vector<double>& Y, const std::vector<double>& Z) {
  if (X.size() != Z.size() || Y.size() != Z.size())
    throw ValueError("X, Y and Z must have the same number of elements");
  return covered(cams, min_cover, X.data(), Y.data(), Z.data(), Z.size());
}

cv::Mat coverage_mask(const std::vector<Cam>& cams, long long min_cover, const cv::Mat& X,
                      const cv::Mat& Y, const cv::Mat& Z) {
  const size_t n = (size_t)Z.total();
  cv::Mat Zd;
  Z.convertTo(Zd, CV_64F);
  // Unlike Z, X and Y are not converted, so they must already hold doubles, one per element of Z.
  cv::Mat Xc = X.isContinuous() ? X : X.clone(), Yc = Y.isContinuous() ? Y : Y.clone();
  const std::vector<std::uint8_t> ok = covered(cams, min_cover, Xc.ptr<double>(), Yc.ptr<double>(), Zd.ptr<double>(), n);
  // The inner Mat only borrows ok's buffer, which is freed on return, so the clone is essential.
  return cv::Mat(Z.rows, Z.cols, CV_8U, (void*)ok.data()).clone();
}

}  // namespace velmora::pendrake
