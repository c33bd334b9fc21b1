/*
 * Gives each surface cell a texture and a brightness taken from its most vertical usable
 * photograph. The entry point derives a ground height, camera radii and the surface's height
 * range, gets view boxes for them, and checks the array sizes before the main loop indexes them.
 * That loop handles one photograph at a time and shares a grid of the best view tangent so far, so
 * a photograph overwrites only cells it sees more steeply.
 */
#include "photo/lumarch/repair/texture.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/stats.hpp"

namespace velmora::lumarch {

// Half the image diagonal in pixels times height over focal length: a 600 x 800 image with f 1000
// at 109 m gives 0.5 * 1000 * 109 / 1000 = 54.5 m.
std::vector<double> texture_radii(const scene::Cameras& cs,
                                  const std::vector<std::array<double, 2>>& wh, double zmin) {
  std::vector<double> rad(cs.size());
  for (size_t i = 0; i < cs.size(); ++i)
    rad[i] = 0.5 * std::hypot(wh[i][0], wh[i][1]) * (cs[i].C(2) - zmin) / cs[i].f;
  return rad;
}

int texture_reduction(double gsd, double res) {
  int k = 1;
  // The factors ascend, so the last one that fits wins: gsd 0.1 and res 0.5 accept 0.2 and 0.4 but
  // not 0.8, giving 4.
  for (int kk : {2, 4, 8})
    if (kk * gsd <= res) k = kk;
  return k;
}

TextureMap texture_map(const scene::Cameras& cs, const std::vector<std::string>& paths,
                       const std::vector<std::array<double, 2>>& wh, double zmin, const Dsm& d,
                       const std::vector<std::array<double, 4>>& vbox) {
  const cv::Mat& Z = d.Z;
  const int H = Z.rows, W = Z.cols;
  const double res = d.res;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  TextureMap out;
  out.tex = cv::Mat(H, W, CV_32F, cv::Scalar(nan));
  out.bright = cv::Mat(H, W, CV_32F, cv::Scalar(nan));
  // Starting at infinity lets the first qualifying photograph win a cell.
  cv::Mat best(H, W, CV_32F, cv::Scalar(std::numeric_limits<float>::infinity()));
  std::vector<double> xs((size_t)W), ys((size_t)H);
  // Coordinates of the cell centres; x grows with the column while y falls with the row.
  for (int c = 0; c < W; ++c) xs[(size_t)c] = d.x0 + (c + 0.5) * res;
  for (int r = 0; r < H; ++r) ys[(size_t)r] = d.y1 - (r + 0.5) * res;
  for (size_t i = 0; i < paths.size() && i < cs.size(); ++i) {
    const double gsd = (cs[i].C(2) - zmin) / cs[i].f;
    const int k = texture_reduction(gsd, res);
    const int flag = k == 1   ? cv::IMREAD_COLOR
                     : k == 2 ? cv::IMREAD_REDUCED_COLOR_2
                     : k == 4 ? cv::IMREAD_REDUCED_COLOR_4
                              : cv::IMREAD_REDUCED_COLOR_8;
    cv::Mat img;
    // A photograph that fails to decode is skipped, so its cells stay open to the others.
    try {
      img = cv::imread(paths[i], flag);
    } catch (const cv::Exception&) {
      continue;
    }
    if (img.empty() || img.channels() != 3) continue;
    // Scale from full-size pixels to decoded ones: 150 decoded columns of a 600 pixel width give
    // 0.25.
    const double sc = (double)img.cols / wh[i][0];
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    cv::Mat vmax;
    cv::max(ch[0], ch[1], vmax);
    cv::max(vmax, ch[2], vmax);
    vmax.convertTo(vmax, CV_32F);
    cv::Mat grey, a;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(a, CV_32F);
    img.release();
    // Cell size in decoded pixels, used as the blur's sigma with a floor of 1: res 0.5, gsd 0.1
    // and k 4 give 1.25.
    const double ratio = res / (gsd * k);
    const double s_ = ratio > 1.0 ? ratio : 1.0;
    cv::Mat mu, m2, sd;
    cv::GaussianBlur(a, mu, cv::Size(0, 0), s_, s_);
    cv::GaussianBlur(a.mul(a), m2, cv::Size(0, 0), s_, s_);
    // Variance as the mean of squares minus the squared mean. Rounding can leave it slightly
    // negative in flat areas, so it is clamped before the root, which would give NaN.
    sd = m2 - mu.mul(mu);
    sd = cv::max(sd, 0.0f);
    cv::sqrt(sd, sd);
    const auto& bx = vbox[i];
    // The box holds x min, x max, y min, y max. Left insertion gives half-open column and row
    // ranges, so a centre exactly on the upper x edge is left out.
    const int c0 = (int)(std::lower_bound(xs.begin(), xs.end(), bx[0]) - xs.begin());
    const int c1 = (int)(std::lower_bound(xs.begin(), xs.end(), bx[1]) - xs.begin());
    // -ys increases: left insertion of -y_max and -y_min.
    auto ins = [&](double v) {
      int lo = 0, hi = H;
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (-ys[(size_t)mid] < v)
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo;
    };
    const int r0 = ins(-bx[3]), r1 = ins(-bx[2]);
    if (c1 <= c0 || r1 <= r0) continue;
    const int h = r1 - r0, w = c1 - c0;
    cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F), okm(h, w, CV_8U), tnm(h, w, CV_32F);
    const Eigen::Matrix3d& R = cs[i].R;
    const Eigen::Vector3d& C = cs[i].C;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const Eigen::Vector3d P(xs[(size_t)(c0 + c)] - C(0), ys[(size_t)(r0 + r)] - C(1),
                                (double)Z.at<float>(r0 + r, c0 + c) - C(2));
        // The transposed rotation takes the world offset into the camera's frame, where X(2) is
        // the depth.
        const Eigen::Vector3d X = R.transpose() * P;
        const double u = cs[i].f * X(0) / X(2) + cs[i].cx();
        const double v = cs[i].f * X(1) / X(2) + cs[i].cy();
        okm.at<uint8_t>(r, c) = X(2) > 1 && 0.03 * wh[i][0] < u && u < 0.97 * wh[i][0] &&
                                0.03 * wh[i][1] < v && v < 0.97 * wh[i][1];
        // Horizontal over vertical distance to the camera, 0 straight below it. The floor of 1
        // avoids dividing by zero or a negative number for cells level with the camera or above
        // it.
        tnm.at<float>(r, c) = (float)(std::hypot(P(0), P(1)) / std::max(-P(2), 1.0));
        // remap puts the first pixel's centre at 0, half a pixel from the image edge, hence the
        // shift: u = 300 at scale 0.25 gives 74.5.
        const double fx = u * sc - 0.5, fy = v * sc - 0.5;
        // A NaN height has already failed the comparisons behind `okm`; the -9 merely gives remap
        // a position outside the image.
        mx.at<float>(r, c) = std::isnan(fx) ? -9.0f : (float)fx;
        my.at<float>(r, c) = std::isnan(fy) ? -9.0f : (float)fy;
      }
    cv::Mat val, vv;
    cv::remap(sd, val, mx, my, cv::INTER_LINEAR);
    cv::remap(vmax, vv, mx, my, cv::INTER_LINEAR);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        float& b = best.at<float>(r0 + r, c0 + c);
        const float t = tnm.at<float>(r, c);
        // The strict comparison keeps the earlier photograph on ties, and its negated form also
        // rejects a NaN tangent.
        if (!okm.at<uint8_t>(r, c) || !(t < b)) continue;
        b = t;
        out.tex.at<float>(r0 + r, c0 + c) = val.at<float>(r, c);
        out.bright.at<float>(r0 + r, c0 + c) = vv.at<float>(r, c);
      }
  }
  return out;
}

std::pair<double, double> finite_range(const cv::Mat& Z) {
  float lo = NAN, hi = NAN;
  for (int r = 0; r < Z.rows; ++r) {
    const float* z = Z.ptr<float>(r);
    for (int c = 0; c < Z.cols; ++c) {
      if (std::isnan(z[c])) continue;
      // Comparisons with the NaN seed are false, so the first number has to be taken through the
      // isnan test.
      if (std::isnan(lo) || z[c] < lo) lo = z[c];
      if (std::isnan(hi) || z[c] > hi) hi = z[c];
    }
  }
  return {(double)lo, (double)hi};
}

TextureMap record_texture_map(const scene::Cameras& cs, const std::vector<std::string>& paths,
                              const std::vector<std::array<double, 2>>& wh,
                              const std::vector<double>& point_z, const Dsm& d,
                              const ViewBoxes& boxes) {
  const char* short_of = "texture_map: view boxes and image sizes must cover every camera";
  if (wh.size() < cs.size()) throw ValueError(short_of);  // before the radii read them
  // Using the 1st percentile instead of the minimum keeps a few stray low points from setting the
  // ground height.
  const double zmin = velmora::percentile(std::span<const double>(point_z), 1.0);
  const std::vector<double> rad = texture_radii(cs, wh, zmin);
  const auto [zlo, zhi] = finite_range(d.Z);
  const std::vector<std::array<double, 4>> vbox = boxes(rad, zlo, zhi);
  if (vbox.size() < cs.size()) throw ValueError(short_of);
  return texture_map(cs, paths, wh, zmin, d, vbox);
}

}  // namespace velmora::lumarch
