// Radial undistortion on the cache's hit path against a bare cv::remap with the same maps:
// what the cache lookup and the wrapper cost per photograph.
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>

#include "photo/lumarch/images.hpp"

using namespace velmora::lumarch;

int main() {
  const int W = 4000, H = 3000, reps = 10;
  for (int scale : {1, 4}) {
    const int w = W / scale, h = H / scale;
    cv::Mat img(h, w, CV_8UC3);
    cv::randu(img, 0, 255);
    UndistortCache cache(6);
    auto full = [] { return 4000.0; };
    radial_undistort(img, 2010.5, 1490.25, 2900.0, -0.08, 0.01, full, cache);  // fills the cache
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i)
      radial_undistort(img, 2010.5, 1490.25, 2900.0, -0.08, 0.01, full, cache);
    auto t1 = std::chrono::steady_clock::now();
    auto maps = cache.find(undist_key(w, h, 2010.5, 1490.25, 2900.0, -0.08, 0.01));
    cv::Mat out;
    for (int i = 0; i < reps; ++i)
      cv::remap(img, out, maps->map_x, maps->map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    auto t2 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count() / reps;
    const double b = std::chrono::duration<double>(t2 - t1).count() / reps;
    std::printf("radial_undistort %dx%d: hit %.1f ms, bare remap %.1f ms (%.2fx)\n", w, h, a * 1e3,
                b * 1e3, a / b);
  }
  return 0;
}
