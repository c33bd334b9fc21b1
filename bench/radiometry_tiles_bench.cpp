// Megapixels per second of the colour correction and the multiband blend on padded
// tiles, each against the bare OpenCV work it is built on: `apply` against one multiply
// pass over the tile, `multiband` against the pyrDown/pyrUp chain of its blocks. Prints
// one JSON record. Usage: radiometry_tiles_bench [side] [blocks] [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "photo/radiometry/blend.hpp"
#include "photo/radiometry/correct.hpp"

namespace rm = velmora::radiometry;

namespace {

template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 1120;
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 6;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const int levels = 4;
  cv::setNumThreads(1);  // tile workers run one tile each

  std::mt19937 g(1);
  std::vector<cv::Mat> imgs, wts;
  for (int b = 0; b < blocks; ++b) {
    cv::Mat img(side, side, CV_32FC3), w(side, side, CV_32F);
    cv::randu(img, 20.0f, 230.0f);
    cv::GaussianBlur(img, img, cv::Size(0, 0), 3.0);
    w.setTo(0.0f);
    // each block covers a band of the tile with a soft edge, the rest has no data
    const int c0 = b * side / (blocks + 1), c1 = std::min(side, c0 + 2 * side / (blocks + 1));
    w(cv::Rect(c0, 0, c1 - c0, side)).setTo(1.0f);
    cv::GaussianBlur(w, w, cv::Size(0, 0), 8.0);
    imgs.push_back(img);
    wts.push_back(w);
  }
  cv::Mat rr(side, side, CV_32FC3);
  cv::randu(rr, -1.0f, 1.0f);
  rm::Settings s;
  rm::Correction c;
  c.gain = {1.1, 0.95, 1.02};
  c.vignette = true;
  c.a = -0.3;
  c.b = -0.05;
  c.plane = std::array<double, 2>{0.05, -0.03};
  c.gamma = 0.92;

  const double mp = (double)side * side / 1e6;
  cv::Mat sink;
  const double t_apply = best_seconds(repeats, [&] { sink = rm::apply(imgs[0], rr, c, s); });
  const cv::Scalar gains(1.1, 0.95, 1.02);
  const double t_mul = best_seconds(repeats, [&] { cv::multiply(imgs[0], gains, sink); });

  const double t_mb = best_seconds(repeats, [&] {
    auto r = rm::multiband(imgs, wts, levels);
    sink = r.first;
  });
  const double t_pyr = best_seconds(repeats, [&] {
    for (int b = 0; b < blocks; ++b) {
      cv::Mat gp = imgs[b], gw = wts[b];
      for (int k = 0; k < levels; ++k) {
        cv::Mat dn, dw, up;
        cv::pyrDown(gp, dn);
        cv::pyrDown(gw, dw);
        cv::pyrUp(dn, up, gp.size());
        gp = dn;
        gw = dw;
      }
    }
  });
  std::printf(
      "{\"side\": %d, \"blocks\": %d, \"apply_mps\": %.1f, \"multiply_mps\": %.1f, "
      "\"apply_ratio\": %.2f, "
      "\"multiband_mps\": %.1f, \"pyramid_mps\": %.1f, \"multiband_ratio\": %.2f}\n",
      side, blocks, mp / t_apply, mp / t_mul, t_apply / t_mul, mp / t_mb, mp / t_pyr, t_mb / t_pyr);
  return 0;
}
