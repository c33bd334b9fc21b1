/*
 * Rates how far apart, in plan, the cameras seeing each surface cell stand, and uses the rating to
 * smooth weakly seen heights. cell_grid lays out the cell centres, and compute expects heights and
 * support in that same row-major order. Its blurred rating can be summed up by stats or passed to
 * regularize, which stretches it over the height raster. No state is kept between calls.
 */
#include "photo/reliability/reliability.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/stats.hpp"

namespace velmora::reliability {

void Settings::Check() const {
  // The negated test also rejects NaN, which CELL_M <= 0 would let through.
  if (!(CELL_M > 0)) throw ValueError("CELL_M must be positive");
}

CellGrid cell_grid(double x0, double y1, int W, int H, double res, double cell) {
  CellGrid g;
  // The quotient is truncated before the minimum of two cells is applied.
  g.nx = std::max(2, (int)std::floor((double)W * res / cell));
  // A 5 m side with 4 m cells holds one whole cell and is raised to two, so the grid then reaches
  // past the surface.
  g.ny = std::max(2, (int)std::floor((double)H * res / cell));
  const size_t n = (size_t)g.nx * (size_t)g.ny;
  g.xx.resize(n);
  g.yy.resize(n);
  for (int j = 0; j < g.ny; ++j)
    for (int i = 0; i < g.nx; ++i) {
      const size_t k = (size_t)j * (size_t)g.nx + (size_t)i;
      g.xx[k] = (float)(x0 + ((double)i + 0.5) * cell);
      g.yy[k] = (float)(y1 - ((double)j + 0.5) * cell);
    }
  return g;
}

Grid compute(const Settings& s, const CellGrid& g, std::span<const double> zz,
             std::span<const std::uint8_t> sup, const scene::Cameras& cams,
             std::span<const std::array<double, 2>> wh, std::span<const double> point_z) {
  const size_t n = (size_t)g.nx * (size_t)g.ny;
  if (zz.size() != n || sup.size() != n)
    throw ValueError("heights and support must cover every cell");
  const size_t nc = cams.size();
  if (wh.size() < nc)
    throw ValueError("the record's R, f, K and image sizes do not cover its cameras");
  if (point_z.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  const double zmin = percentile(point_z, 1.0);

  // Count, sums, squares and products suffice for a covariance, so no camera list is stored per
  // cell. Each block writes only its own range of k, which is why the threads need no lock.
  std::vector<double> cnt(n, 0.0), sx(n, 0.0), sy(n, 0.0), sxx(n, 0.0), syy(n, 0.0), sxy(n, 0.0);
  std::vector<double> foot;
  foot.reserve(nc);
  // Height above ground over focal length times pixel width: 100 m up with f = 4000 and 6000
  // pixels gives 150 m.
  for (size_t c = 0; c < nc; ++c) foot.push_back((cams[c].C[2] - zmin) / cams[c].f * wh[c][0]);
  // Cells are independent: blocks of cells run in parallel, and within a cell the
  // photographs add up in index order, so the sums do not depend on the thread count.
  constexpr size_t kBlock = 4096;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  const int workers = std::min(8, usable_cpus());
  parallel_for(blocks, workers, [&](size_t b) {
    const size_t lo = b * kBlock, hi = std::min(n, lo + kBlock);
    for (size_t c = 0; c < nc; ++c) {
      const Eigen::Matrix3d& R = cams[c].R;
      const Eigen::Vector3d& C = cams[c].C;
      const double f = cams[c].f, ppx = cams[c].cx(), ppy = cams[c].cy();
      const double wi = wh[c][0], hi_ = wh[c][1], m = 0.03 * wi;
      const double cx = C[0], cy = C[1];
      for (size_t k = lo; k < hi; ++k) {
        if (!sup[k]) continue;
        const double d0 = (double)g.xx[k] - C[0], d1 = (double)g.yy[k] - C[1], d2 = zz[k] - C[2];
        // Row vector times R: the camera coordinates.
        const double zc = d0 * R(0, 2) + d1 * R(1, 2) + d2 * R(2, 2);
        // Tested before the division by zc, so points behind or almost level with the camera never
        // project.
        if (!(zc > 1.0)) continue;
        const double x = d0 * R(0, 0) + d1 * R(1, 0) + d2 * R(2, 0);
        const double y = d0 * R(0, 1) + d1 * R(1, 1) + d2 * R(2, 1);
        const double u = f * x / zc + ppx, v = f * y / zc + ppy;
        if (!(u > m && u < wi - m && v > m && v < hi_ - m)) continue;
        cnt[k] += 1.0;
        sx[k] += cx;
        sy[k] += cy;
        sxx[k] += cx * cx;
        syy[k] += cy * cy;
        sxy[k] += cx * cy;
      }
    }
  });
  Grid out;
  out.footprint = median(foot);
  // Only the divisor is held at 1 m or more; the reported footprint keeps its raw value.
  const double d = out.footprint < 1.0 ? 1.0 : out.footprint;

  cv::Mat r(g.ny, g.nx, CV_32F);
  auto* rp = r.ptr<float>();
  for (size_t k = 0; k < n; ++k) {
    double ratio = 0.0;
    if (cnt[k] >= 2) {
      const double mx = sx[k] / cnt[k], my = sy[k] / cnt[k];
      const double vxx = sxx[k] / cnt[k] - mx * mx, vyy = syy[k] / cnt[k] - my * my;
      const double vxy = sxy[k] / cnt[k] - mx * my;
      const double tr = vxx + vyy, det = vxx * vyy - vxy * vxy;
      // Closed form for the smaller eigenvalue of a symmetric 2 by 2 matrix; both max calls absorb
      // rounding below zero. Cameras on one straight line give about 0 however long the line is. A
      // spread of 10 m over a 150 m footprint gives 0.067, rated about 0.24 with the default LOW
      // and HIGH.
      const double lam = (tr - std::sqrt(std::max(tr * tr - 4.0 * det, 0.0))) / 2.0;
      ratio = std::sqrt(std::max(lam, 0.0)) / d;
    }
    double v = (ratio - s.LOW) / (s.HIGH - s.LOW);
    v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);  // NaN passes, as a clip does
    rp[k] = sup[k] ? (float)v : 0.0f;
  }
  // Blurring comes after the zeroing, so cells off support lower their neighbours and may
  // themselves end above zero; stats therefore needs the support mask again.
  cv::GaussianBlur(r, out.r, cv::Size(0, 0), 1.0);
  return out;
}

Stats stats(const cv::Mat& r, const cv::Mat& sup, double cell) {
  if (r.size() != sup.size()) throw ValueError("r and sup must have one shape");
  cv::Mat rf, sf;
  r.convertTo(rf, CV_64F);
  sup.convertTo(sf, CV_8U);
  size_t ok = 0, weak = 0;
  for (int y = 0; y < rf.rows; ++y)
    for (int x = 0; x < rf.cols; ++x) {
      if (!sf.at<std::uint8_t>(y, x)) continue;
      ++ok;
      if (rf.at<double>(y, x) < 0.5) ++weak;
    }
  Stats st;
  if (ok == 0) return st;
  st.low = (double)weak / (double)ok;
  st.area_ha = (double)ok * cell * cell / 10000.0;
  return st;
}

cv::Mat regularize(const Settings& s, const cv::Mat& Z, const cv::Mat& rel, double res) {
  if (Z.type() != CV_32F || rel.type() != CV_32F) throw TypeError("heights and r must be float32");
  const int H = Z.rows, W = Z.cols;
  if (res == 0.0) throw ZeroDivisionError("float division by zero");
  cv::Mat r;
  cv::resize(rel, r, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  // Smoothing runs on cells of about 2 m: res 0.5 gives k = 4, while res 5 rounds to 0 and is
  // raised to 1.
  const int k = (int)std::max(1.0, round_half_even(2.0 / res));
  const int h2 = std::max(2, H / k), w2 = std::max(2, W / k);
  cv::Mat Zs, rs;
  cv::resize(Z, Zs, cv::Size(w2, h2), 0, 0, cv::INTER_AREA);
  cv::resize(r, rs, cv::Size(w2, h2), 0, 0, cv::INTER_AREA);
  // The scale in reduced cells: 60 m at res 0.5 and k = 4 is 30.
  const double sig = s.SMOOTH_M / (res * (double)k);
  cv::Mat prod = Zs.mul(rs), num, den;
  // Dividing the blurred product by the blurred weights gives a weighted mean, so poorly rated
  // heights hardly shape the smooth surface.
  cv::GaussianBlur(prod, num, cv::Size(0, 0), sig);
  cv::GaussianBlur(rs, den, cv::Size(0, 0), sig);
  cv::Mat Zsm(h2, w2, CV_32F);
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) {
      const float dv = den.at<float>(y, x);
      // Without enough reliable ground nearby the cell keeps its own reduced height, so the
      // enlargement below does not blend in a meaningless quotient.
      Zsm.at<float>(y, x) =
          dv > 0.02f ? num.at<float>(y, x) / std::max(dv, 1e-6f) : Zs.at<float>(y, x);
    }
  cv::Mat Zf, Df;
  cv::resize(Zsm, Zf, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  cv::resize(den, Df, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  cv::Mat out(H, W, CV_32F);
  for (int y = 0; y < H; ++y) {
    const float* zp = Z.ptr<float>(y);
    const float* rp = r.ptr<float>(y);
    const float* sp = Zf.ptr<float>(y);
    const float* dp = Df.ptr<float>(y);
    float* op = out.ptr<float>(y);
    for (int x = 0; x < W; ++x) {
      // A rating of 0.3 keeps 30 % of the original height and takes 70 % from the smooth surface.
      const float w = dp[x] > 0.02f ? 1.0f - rp[x] : 0.0f;
      const float a = (1.0f - w) * zp[x];
      const float b = w * sp[x];
      op[x] = a + b;
    }
  }
  return out;
}

}  // namespace velmora::reliability
