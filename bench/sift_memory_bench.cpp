// The memory one SIFT detection of the feature pools adds: each photograph is detected by
// brasken's feature code (half-resolution grey decode, reduced to SIDE, SIFT with every
// NFEAT strongest keypoints described, 0: all) on this thread, and the peak resident memory it adds
// (VmHWM after it, less VmRSS before, the peak being reset first) is printed with its
// figure in bytes a pixel of SIDE squared.
//
//   sift_memory_bench SIDE NFEAT PHOTO [PHOTO ...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo/brasken/features.hpp"

namespace {

long long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return -1;
}

bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return (bool)f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SIDE NFEAT PHOTO [PHOTO ...]\n", argv[0]);
    return 2;
  }
  const long long side = std::atoll(argv[1]);
  const int nfeat = std::atoi(argv[2]);
  velmora::brasken::Settings s;
  s.FEATURE_SIDE = side;
  // Each photograph in a process of its own, so that no memory an earlier detection freed
  // (and the allocator kept) hides part of this one's peak. A small detection first starts
  // OpenCV's threads and the allocator's arenas.
  for (int k = 3; k < argc; ++k) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      int st = 0;
      waitpid(pid, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
      continue;
    }
    {
      cv::Mat warm(256, 256, CV_8U);
      cv::randu(warm, 0, 255);
      std::vector<cv::KeyPoint> kp;
      cv::Mat des;
      cv::SIFT::create(nfeat)->detectAndCompute(warm, cv::noArray(), kp, des);
    }
    const cv::Mat probe = cv::imread(argv[k], cv::IMREAD_REDUCED_GRAYSCALE_2);
    velmora::brasken::MetaRecord m;
    m.path = argv[k];
    m.w = probe.cols * 2;
    m.h = probe.rows * 2;
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create(nfeat);
    if (!reset_peak()) {
      std::fprintf(stderr, "cannot reset the peak (/proc/self/clear_refs)\n");
      _exit(1);
    }
    const long long before = status_kb("VmRSS");
    double mean = 0.0;
    const auto f = velmora::brasken::compute_features(s, m, sift.get(), 0, &mean);
    const long long peak = status_kb("VmHWM");
    const double added = (double)(peak - before) * 1024.0;
    std::printf("%s %lldx%lld side %lld: %zu keypoints, %.0f MB added, %.1f bytes a side^2 pixel\n",
                argv[k], m.w, m.h, side, f ? f->pts.size() : (size_t)0, added / 1e6,
                added / ((double)side * (double)side));
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}
