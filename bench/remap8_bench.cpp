// The bilinear remap of an 8-bit colour photograph (2000 x 1500 unless told) against cv::remap: a
// lens dewarp through fixed-point maps and a perspective view through float maps, as the
// orthophoto's decode and tile sampling use them. Wall and processor milliseconds a call;
// cv::remap with OpenCV's own threads and with one thread, ours on the calling thread and
// on OpenCV's threads.
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "base/remap8.hpp"

namespace {

double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

void timed(const char* what, int reps, const std::function<void()>& f) {
  f();
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpu_now();
  for (int i = 0; i < reps; ++i) f();
  const double c1 = cpu_now();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("  %-34s wall %7.2f ms  cpu %7.2f ms\n", what, 1e3 * wall / reps,
              1e3 * (c1 - c0) / reps);
}

}  // namespace

int main(int argc, char** argv) {
  // Another size: remap8_bench W H.
  const int W = argc > 2 ? std::atoi(argv[1]) : 2000, H = argc > 2 ? std::atoi(argv[2]) : 1500;
  const int reps = std::max(5, (int)(6e7 / ((double)W * H)));
  cv::Mat img(H, W, CV_8UC3);
  cv::randu(img, 0, 256);
  const cv::Matx33d K(0.725 * W, 0, 0.5016 * W, 0, 0.725 * W, 0.4993 * H, 0, 0, 1);
  const cv::Vec<double, 5> dist(-0.12, 0.03, 0.0004, -0.0002, 0.0);
  cv::Mat f1, f2;
  cv::initUndistortRectifyMap(K, dist, cv::noArray(), K, img.size(), CV_16SC2, f1, f2);
  // A tilted view of the photograph, a little wider than it: some cells fall outside.
  cv::Mat mx(H, W, CV_32FC1), my(H, W, CV_32FC1);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const double w = 1.0 + 0.00004 * c - 0.00002 * r;
      mx.at<float>(r, c) = (float)((1.03 * c + 0.05 * r - 20.0) / w) - 0.5f;
      my.at<float>(r, c) = (float)((-0.04 * c + 1.02 * r - 10.0) / w) - 0.5f;
    }
  // A tile's view: the photograph turned by 40 degrees and read at 1.9 photo pixels a cell,
  // as the orthophoto's tiles sample it (the corners fall outside).
  cv::Mat tx(H / 2, W / 2, CV_32FC1), ty(H / 2, W / 2, CV_32FC1);
  const double ca = 1.9 * std::cos(0.7), sa = 1.9 * std::sin(0.7);
  for (int r = 0; r < tx.rows; ++r)
    for (int c = 0; c < tx.cols; ++c) {
      const double u = c - 0.5 * tx.cols, v = r - 0.5 * tx.rows;
      tx.at<float>(r, c) = (float)(0.5 * W + ca * u - sa * v);
      ty.at<float>(r, c) = (float)(0.5 * H + sa * u + ca * v);
    }
  const int threads = cv::getNumThreads();
  struct Case {
    const char* name;
    const cv::Mat *m1, *m2;
  } cases[] = {{"dewarp, fixed maps", &f1, &f2},
               {"perspective, float maps", &mx, &my},
               {"turned view, float maps", &tx, &ty}};
  cv::Mat out;
  for (const Case& k : cases) {
    std::printf("%s (%d x %d from %d x %d)\n", k.name, k.m1->cols, k.m1->rows, W, H);
    cv::setNumThreads(threads);
    timed("cv::remap, OpenCV threads", reps,
          [&] { cv::remap(img, out, *k.m1, *k.m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT); });
    cv::setNumThreads(1);
    timed("cv::remap, one thread", reps,
          [&] { cv::remap(img, out, *k.m1, *k.m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT); });
    cv::setNumThreads(threads);
    timed("remap_linear, portable loop", reps,
          [&] { velmora::remap_linear(img, out, *k.m1, *k.m2, false, false); });
    timed("remap_linear, AVX2", reps, [&] { velmora::remap_linear(img, out, *k.m1, *k.m2); });
    timed("remap_linear, AVX2, OpenCV threads", reps,
          [&] { velmora::remap_linear(img, out, *k.m1, *k.m2, true); });
  }
  std::printf("OpenCV threads: %d\n", threads);
  return 0;
}
