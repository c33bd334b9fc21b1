/*
 * Loads photographs as reduced grayscale, removes lens distortion through the host and evens out
 * local brightness and contrast. prepare_gray picks a decoding size per image with gray_reduction,
 * takes the brightness with central_mean and only then applies normalise_gray, which would
 * otherwise remove that brightness. image_means is a shorter route that decodes at one eighth size
 * and returns brightness alone.
 */
#include "photo/lumarch/gray.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/pool.hpp"

namespace velmora::lumarch {

int gray_reduction(double gsd, double target) {
  int k = 1;
  // The largest factor within 1.5 times the target wins. With gsd 0.03 and target 0.1 the limit is
  // 0.15: 2 gives 0.06, 4 gives 0.12 and 8 gives 0.24, so the result is 4.
  for (int kk : {2, 4, 8})
    if (kk * gsd <= 1.5 * target) k = kk;
  return k;
}

double central_mean(const cv::Mat& img) {
  const int h = img.rows, w = img.cols;
  // The middle 60% each way is averaged, rows and columns 20 to 79 of a 100 by 100 image. An image
  // too small to have such a middle gives NaN.
  const int r0 = (int)(0.2 * h), r1 = (int)(0.8 * h), c0 = (int)(0.2 * w), c1 = (int)(0.8 * w);
  if (r1 <= r0 || c1 <= c0) return std::nan("");
  double s = 0;
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c)
      s += img.depth() == CV_8U ? (double)img.at<uint8_t>(r, c) : (double)img.at<float>(r, c);
  return s / ((double)(r1 - r0) * (double)(c1 - c0));
}

cv::Mat normalise_gray(const cv::Mat& a) {
  cv::Mat mu, d, var;
  cv::GaussianBlur(a, mu, cv::Size(0, 0), 3.0, 3.0);
  cv::subtract(a, mu, d);
  cv::Mat d2 = d.mul(d);
  cv::GaussianBlur(d2, var, cv::Size(0, 0), 3.0, 3.0);
  cv::Mat g(a.size(), CV_32F);
  for (int r = 0; r < a.rows; ++r) {
    const float* dr = d.ptr<float>(r);
    const float* vr = var.ptr<float>(r);
    float* o = g.ptr<float>(r);
    // The local mean is removed and the rest divided by the local deviation. The added 4 keeps
    // noise in flat areas from being blown up: a difference of 10 with deviation 16 gives 0.5. The
    // max guards the root against a negative variance.
    for (int c = 0; c < a.cols; ++c) o[c] = dr[c] / (std::sqrt(std::max(0.0f, vr[c])) + 4.0f);
  }
  return g;
}

namespace {
int reduced_flag(int k) {
  switch (k) {
    case 2:
      return cv::IMREAD_REDUCED_GRAYSCALE_2;
    case 4:
      return cv::IMREAD_REDUCED_GRAYSCALE_4;
    case 8:
      return cv::IMREAD_REDUCED_GRAYSCALE_8;
    default:
      return cv::IMREAD_GRAYSCALE;
  }
}
}  // namespace

GraySet prepare_gray(const std::vector<std::string>& paths, std::span<const double> cz,
                     std::span<const double> f, double ground, double target, GrayHost& host,
                     int workers) {
  const size_t n = paths.size();
  // Metadata first, in camera order, so its first error is the one raised.
  std::vector<char> dewarp(n);
  for (size_t i = 0; i < n; ++i) dewarp[i] = host.has_dewarp(i);
  struct One {
    std::optional<GrayEntry> e;
    double mean = 0.0;
    std::exception_ptr err;
  };
  // Each task writes only to its own slot, so the workers need no lock and the results keep camera
  // order.
  std::vector<One> done(n);
  // Decoding and normalising run on a pool; a failure is kept with its camera and the
  // first one in camera order is raised once all have ended.
  parallel_for(n, workers, [&](size_t i) {
    try {
      // The height above ground is held to at least 1, so a camera at or below ground level still
      // gets a positive pixel size.
      const double gsd = std::max(cz[i] - ground, 1.0) / f[i];
      const int k = gray_reduction(gsd, target);
      cv::Mat img;
      try {
        img = cv::imread(paths[i], reduced_flag(k));
      } catch (const cv::Exception&) {
        img.release();
      }
      // An unreadable image is no error: its entry stays empty and its mean 0, and the slot still
      // counts, so indices match the paths.
      if (img.empty()) return;
      if (dewarp[i]) {
        auto maps = host.dewarp_maps(i, img.cols, img.rows);
        cv::Mat u;
        cv::remap(img, u, maps.first, maps.second, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        img = u;
      } else {
        img = host.radial(i, img);
      }
      cv::Mat a;
      img.convertTo(a, CV_32F);
      done[i].mean = central_mean(a);
      GrayEntry e;
      e.g = normalise_gray(a);
      // The ratio of working width to full width, for example 1000 / 4000 = 0.25.
      e.sc = (double)a.cols / host.full_width(i);
      done[i].e = std::move(e);
    } catch (...) {
      done[i].err = std::current_exception();
    }
  });
  GraySet out;
  for (auto& d : done) {
    if (d.err) std::rethrow_exception(d.err);
    out.gray.push_back(std::move(d.e));
    out.means.push_back(d.mean);
  }
  return out;
}

std::vector<double> image_means(const std::vector<std::string>& paths) {
  std::vector<double> m;
  for (const auto& p : paths) {
    cv::Mat img;
    try {
      img = cv::imread(p, cv::IMREAD_REDUCED_GRAYSCALE_8);
    } catch (const cv::Exception&) {
      img.release();
    }
    // An unreadable image gives 0, so there is one value per path; a readable one that is too
    // small gives NaN from central_mean.
    m.push_back(img.empty() ? 0.0 : central_mean(img));
  }
  return m;
}

}  // namespace velmora::lumarch
