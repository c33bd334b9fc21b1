/*
 * Measures and corrects height grids. The ground model yields heights above ground, which the seam
 * statistics then compare with a limit. Smoothing and pit removal first turn metres into odd
 * window sizes in a plan, run a wide median on a reduced grid to keep it cheap, and enlarge the
 * result to the input size before using it. Corrected heights go into new matrices. The texture
 * and water thresholds come from measured noise or brightness and fall back to the fixed settings
 * when the measurement is absent or switched off.
 */
#include "photo/lumarch/repair/repair.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/errors.hpp"
#include "base/grid.hpp"
#include "base/stats.hpp"

namespace velmora::lumarch {

// Setting the lowest bit makes the width odd, so the window has a centre cell: 60 m over 0.5 m
// cells gives 120, then 121.
int ground_window(double ground_m, double cell) {
  return (int)std::max<long long>(3, round_half_even_int(ground_m / cell) | 1);
}

cv::Mat height_above_ground(const cv::Mat& Z, const cv::Mat& valid, double cell, double ground_m) {
  const int k = ground_window(ground_m, cell);
  cv::Mat filled = Z.clone();
  // The opening's erosion takes the window minimum, so a cell raised to 10000 loses to a valid
  // height beside it. Only a window without valid cells keeps the fill, which the dilation then
  // spreads to neighbouring cells.
  filled.setTo(10000.0f, valid == 0);
  cv::Mat zg = grid::grey_opening(filled, k);
  // The fill survived where a whole window lay outside `valid`: no ground there.
  Z.copyTo(zg, zg > 9000.0f);
  // The box mean spans about a quarter of the ground window, again odd: k = 121 gives 30, then 31.
  const int sm = std::max(3, (k / 4) | 1);
  zg = grid::uniform_filter(zg, sm, grid::Border::Reflect);
  cv::Mat out(Z.rows, Z.cols, CV_32F);
  for (int r = 0; r < Z.rows; ++r) {
    const float* z = Z.ptr<float>(r);
    const float* g = zg.ptr<float>(r);
    const uint8_t* v = valid.ptr<uint8_t>(r);
    float* o = out.ptr<float>(r);
    for (int c = 0; c < Z.cols; ++c) {
      // The box mean can lift the ground above a low cell, so the difference may be negative and
      // is clamped to 0 on the next line.
      const float d = z[c] - g[c];
      o[c] = v[c] ? (d < 0.0f ? 0.0f : d) : 0.0f;  // NaN stays NaN, as numpy's maximum
    }
  }
  return out;
}

SeamHeight seam_height_stats(const cv::Mat& lab, const cv::Mat& hag, const cv::Mat& valid,
                             double h) {
  const int R = lab.rows, C = lab.cols;
  // Marks the cells on both sides of a label change. Looking only right and down still meets each
  // 4-neighbour pair once, and a pair with a negative label on either side is no seam.
  cv::Mat b = cv::Mat::zeros(R, C, CV_8U);
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const int a = lab.at<int>(r, c);
      if (a < 0) continue;
      if (c + 1 < C) {
        const int e = lab.at<int>(r, c + 1);
        if (e >= 0 && e != a) b.at<uint8_t>(r, c) = b.at<uint8_t>(r, c + 1) = 1;
      }
      if (r + 1 < R) {
        const int e = lab.at<int>(r + 1, c);
        if (e >= 0 && e != a) b.at<uint8_t>(r, c) = b.at<uint8_t>(r + 1, c) = 1;
      }
    }
  long long nb = 0, nbh = 0, nh = 0, nv = 0;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      if (!valid.at<uint8_t>(r, c)) continue;
      ++nv;
      // A NaN height compares false, so the cell counts as valid but not high.
      const bool high = hag.at<float>(r, c) >= h;
      nh += high;
      if (b.at<uint8_t>(r, c)) {
        ++nb;
        nbh += high;
      }
    }
  // The floor of 1 in the denominators gives a share of 0 instead of a division by zero when there
  // are no seam cells or no valid cells.
  return {(double)nbh / (double)std::max(nb, 1LL), (double)nh / (double)std::max(nv, 1LL)};
}

double dsm_quality(const Dsm& d, const Eigen::Ref<const Points>& X) {
  const size_t n = (size_t)X.rows();
  std::vector<float> xx(n), yy(n), z(n);
  std::vector<uint8_t> sup(n);
  for (size_t i = 0; i < n; ++i) {
    xx[i] = (float)X((Eigen::Index)i, 0);
    yy[i] = (float)X((Eigen::Index)i, 1);
  }
  sample_dsm<float>(d, std::span<const float>(xx), std::span<const float>(yy), z.data(),
                    sup.data());
  // Points on unsupported cells or with a non-finite sample are dropped, so holes in the surface
  // do not count as disagreement.
  std::vector<double> diff;
  for (size_t i = 0; i < n; ++i)
    if (sup[i] && std::isfinite(z[i]))
      diff.push_back(std::abs((double)z[i] - X((Eigen::Index)i, 2)));
  if (diff.size() < 50) return 0.0;
  return median(std::span<const double>(diff));
}

// With med_m 10, sig_m 2 and res 0.1: k = 101, f = 101 / 6-fold steps of 15 = 6, side = 16 | 1 =
// 17 and sigma = 20. The 17 reduced cells span 102 input cells, close to k.
SmoothPlan smooth_plan(double med_m, double sig_m, double res) {
  SmoothPlan p;
  p.k = (int)std::max<long long>(3, round_half_even_int(med_m / res) | 1);
  p.f = std::max(1, p.k / 15);
  p.side = std::max(3, (p.k / p.f) | 1);
  p.sigma = std::max(0.5, sig_m / res);
  return p;
}

cv::Mat smooth_surface(const cv::Mat& Z, double res, double med_m, double sig_m) {
  const SmoothPlan p = smooth_plan(med_m, sig_m, res);
  const int W = Z.cols, H = Z.rows;
  cv::Mat work;
  // The floor of 1 keeps a grid narrower than f from shrinking to zero cells.
  if (p.f > 1)
    cv::resize(Z, work, cv::Size(std::max(1, W / p.f), std::max(1, H / p.f)), 0, 0, cv::INTER_AREA);
  else
    work = Z;
  cv::Mat w32;
  work.convertTo(w32, CV_32F);
  cv::Mat med = grid::median_filter(w32, p.side, grid::Border::Nearest);
  if (p.f > 1) {
    cv::Mat big;
    // The target size is given outright because W / f truncates, so enlarging by the factor f
    // could miss the input's shape.
    cv::resize(med, big, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
    med = big;
  }
  cv::Mat out;
  // A zero kernel size makes OpenCV derive the kernel from sigma, which stays in input cells as
  // the grid is back at full size.
  cv::GaussianBlur(med, out, cv::Size(0, 0), p.sigma, p.sigma);
  return out;
}

// With the default settings a noise of 0.5 gives 6.8 * 0.5 = 3.4, against the fixed 3.0.
double lowtex_sd(const Settings& s, const Adaptive& a, std::optional<double> noise) {
  if (a.on && a.lowtex && noise && std::isfinite(*noise) && *noise > 0.0)
    return s.LOWTEX_SNR * *noise;
  return s.LOWTEX_SD;
}

double water_threshold(const Settings& s, const Adaptive& a, std::optional<double> scene_v,
                       std::span<const double> region_v, std::span<const double> region_area) {
  if (!a.on || !scene_v || !std::isfinite(*scene_v)) return s.WATER_V;
  // NaN stands for "no split" and survives with fewer than two regions. With a scene brightness of
  // 150, a split at 80 gives 80, one at 170 gives 150, and no split gives 150.
  double thr = std::numeric_limits<double>::quiet_NaN();
  if (region_v.size() >= 2) thr = adaptive::otsu(region_v, 256, region_area, true).threshold;
  return std::isfinite(thr) ? std::min(thr, *scene_v) : *scene_v;
}

std::optional<double> fennik_noise(const Adaptive& a, const std::vector<std::string>& paths) {
  if (!(a.on && a.lowtex)) return std::nullopt;
  return adaptive::dataset_noise(paths, 5, a.noise);
}

double water_threshold(const Settings& s, const Adaptive& a, std::optional<double> scene_v,
                       size_t n, const RegionValues& regions) {
  // Repeats the other overload's guards so that `regions` is not called when its values could not
  // matter. Empty spans then lead to WATER_V or the scene brightness.
  if (!a.on || !scene_v || !std::isfinite(*scene_v) || n < 2)
    return water_threshold(s, a, scene_v, std::span<const double>(), std::span<const double>());
  // The two vectors live in this binding, which keeps the spans made from them valid during the
  // call.
  const auto [v, w] = regions();
  return water_threshold(s, a, scene_v, v, w);
}

std::optional<double> fennik_noise(const Adaptive& a,
                                   const std::function<std::vector<std::string>()>& paths) {
  // The switches are tested here too, because `paths()` is evaluated before the other overload
  // could test them.
  if (!(a.on && a.lowtex)) return std::nullopt;
  return fennik_noise(a, paths());
}

// For res 0.1 and near_m 12: f = 5 makes 0.5 m cells, k = 10 | 1 = 11 of those, and reach = 120
// cells of the full grid.
PitPlan pit_plan(double res, double near_m) {
  if (res == 0.0) throw ZeroDivisionError("float division by zero");
  PitPlan p;
  p.f = (int)std::max<long long>(1, round_half_even_int(0.5 / res));
  p.k = (int)std::max<long long>(3, round_half_even_int(5.0 / (res * p.f)) | 1);
  p.reach = (int)std::max<long long>(1, round_half_even_int(near_m / res));
  return p;
}

PitResult remove_pits(const Dsm& d, double pit_m, double max_m2, const cv::Mat* near,
                      double near_m) {
  const PitPlan p = pit_plan(d.res, near_m);
  const cv::Mat& Z = d.Z;
  const int W = Z.cols, H = Z.rows;
  cv::Mat Zs = Z;
  if (p.f > 1)
    cv::resize(Z, Zs, cv::Size(std::max(W / p.f, 1), std::max(H / p.f, 1)), 0, 0, cv::INTER_AREA);
  cv::Mat med = grid::median_filter(Zs, p.k, grid::Border::Reflect);
  if (p.f > 1) {
    cv::Mat big;
    cv::resize(med, big, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
    med = big;
  }
  const float thr = (float)pit_m;
  // A NaN in the height or the median makes the comparison false, so such a cell is not a pit.
  cv::Mat pit(H, W, CV_8U);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      pit.at<uint8_t>(r, c) =
          (med.at<float>(r, c) - Z.at<float>(r, c) > thr) && d.support.at<uint8_t>(r, c) > 0;
  if (near) {
    cv::Mat reach = grid::binary_dilation(*near != 0, p.reach);
    pit &= reach;
  }
  cv::Mat lab;
  const int n = grid::label4(pit, lab);
  PitResult out;
  if (n == 0) return out;
  // Set even when every component turns out too large; Z is then an unchanged copy and count 0.
  // Without any pit cell Z stays empty.
  out.found = true;
  std::vector<long long> cells((size_t)n + 1, 0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) ++cells[(size_t)lab.at<int>(r, c)];
  // Entry 0 is the background and stays 0, so looking up an unlabelled cell below never selects
  // it. With res 0.5 and max_m2 25, a component of 100 cells still passes.
  std::vector<uint8_t> small((size_t)n + 1, 0);
  for (int i = 1; i <= n; ++i) {
    small[(size_t)i] = (double)cells[(size_t)i] * d.res * d.res <= max_m2;
    out.count += small[(size_t)i];
  }
  cv::Mat m(H, W, CV_8U);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) m.at<uint8_t>(r, c) = small[(size_t)lab.at<int>(r, c)];
  // The ring is added after the size test, so it does not count towards a pit's area.
  m = grid::binary_dilation(m, 1);
  out.Z = Z.clone();
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const float v = med.at<float>(r, c);
      if (m.at<uint8_t>(r, c) && d.support.at<uint8_t>(r, c) > 0 && std::isfinite(v))
        out.Z.at<float>(r, c) = v;
    }
  return out;
}

}  // namespace velmora::lumarch
