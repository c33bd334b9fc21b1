#include "photo/lumarch/dense/gray.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "base/cpus.hpp"
#include "base/pool.hpp"

namespace velmora::lumarch {

int gray_reduction(double gsd, double target) {
  int k = 1;
  for (int kk : {2, 4, 8})
    if (kk * gsd <= 1.5 * target) k = kk;
  return k;
}

namespace {
template <class T>
double central_sum(const cv::Mat& img, int r0, int r1, int c0, int c1) {
  double s = 0;
  for (int r = r0; r < r1; ++r) {
    const T* p = img.ptr<T>(r);
    for (int c = c0; c < c1; ++c) s += (double)p[c];
  }
  return s;
}
}  // namespace

double central_mean(const cv::Mat& img) {
  const int h = img.rows, w = img.cols;
  const int r0 = (int)(0.2 * h), r1 = (int)(0.8 * h), c0 = (int)(0.2 * w), c1 = (int)(0.8 * w);
  if (r1 <= r0 || c1 <= c0) return std::nan("");
  const double s = img.depth() == CV_8U ? central_sum<uint8_t>(img, r0, r1, c0, c1)
                                        : central_sum<float>(img, r0, r1, c0, c1);
  return s / ((double)(r1 - r0) * (double)(c1 - c0));
}

cv::Mat normalise_gray(const cv::Mat& a, GrayScratch& w) {
  cv::GaussianBlur(a, w.mu, cv::Size(0, 0), 3.0, 3.0);
  // The residual goes straight into the output, which is then divided in place; its
  // square into the scratch image blurred for the variance.
  cv::Mat g(a.size(), CV_32F);
  w.d2.create(a.size(), CV_32F);
  for (int r = 0; r < a.rows; ++r) {
    const float* ar = a.ptr<float>(r);
    const float* mr = w.mu.ptr<float>(r);
    float* dr = g.ptr<float>(r);
    float* sr = w.d2.ptr<float>(r);
    int c = 0;
#if CV_SIMD
    for (; c + cv::v_float32::nlanes <= a.cols; c += cv::v_float32::nlanes) {
      const cv::v_float32 d = cv::vx_load(ar + c) - cv::vx_load(mr + c);
      cv::v_store(dr + c, d);
      cv::v_store(sr + c, d * d);
    }
#endif
    for (; c < a.cols; ++c) {
      const float d = ar[c] - mr[c];
      dr[c] = d;
      sr[c] = d * d;
    }
  }
  cv::GaussianBlur(w.d2, w.var, cv::Size(0, 0), 3.0, 3.0);
  for (int r = 0; r < a.rows; ++r) {
    const float* vr = w.var.ptr<float>(r);
    float* o = g.ptr<float>(r);
    int c = 0;
#if CV_SIMD
    // max(v, 0) takes 0 for a NaN as std::max(0, v) does; sqrt and division are
    // correctly rounded in both forms.
    const cv::v_float32 zero = cv::vx_setzero_f32(), four = cv::vx_setall_f32(4.0f);
    for (; c + cv::v_float32::nlanes <= a.cols; c += cv::v_float32::nlanes) {
      const cv::v_float32 s = cv::v_sqrt(cv::v_max(cv::vx_load(vr + c), zero)) + four;
      cv::v_store(o + c, cv::vx_load(o + c) / s);
    }
#endif
    for (; c < a.cols; ++c) o[c] = o[c] / (std::sqrt(std::max(0.0f, vr[c])) + 4.0f);
  }
  return g;
}

cv::Mat normalise_gray(const cv::Mat& a) {
  GrayScratch w;
  return normalise_gray(a, w);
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
  std::vector<One> done(n);
  // Working images are kept between photographs: fresh ones would be faulted in anew for
  // every photograph. A worker takes a set for one photograph and gives it back.
  std::mutex scratch_mu;
  std::vector<std::unique_ptr<GrayScratch>> scratch;
  auto take = [&] {
    std::lock_guard<std::mutex> lk(scratch_mu);
    if (scratch.empty()) return std::make_unique<GrayScratch>();
    auto w = std::move(scratch.back());
    scratch.pop_back();
    return w;
  };
  auto give = [&](std::unique_ptr<GrayScratch> w) {
    std::lock_guard<std::mutex> lk(scratch_mu);
    scratch.push_back(std::move(w));
  };
  // Decoding and normalising run on a pool; a failure is kept with its camera and the
  // first one in camera order is raised once all have ended.
  parallel_for(n, workers, [&](size_t i) {
    try {
      const double gsd = std::max(cz[i] - ground, 1.0) / f[i];
      const int k = gray_reduction(gsd, target);
      cv::Mat img;
      try {
        img = cv::imread(paths[i], reduced_flag(k));
      } catch (const cv::Exception&) {
        img.release();
      }
      if (img.empty()) return;
      auto w = take();
      if (dewarp[i]) {
        auto maps = host.dewarp_maps(i, img.cols, img.rows);
        cv::remap(img, w->u, maps.first, maps.second, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        img = w->u;
      } else {
        img = host.radial(i, img);
      }
      // 8-bit values convert exactly, so their mean is taken before the conversion.
      const bool u8 = img.depth() == CV_8U;
      if (u8) done[i].mean = central_mean(img);
      img.convertTo(w->a, CV_32F);
      if (!u8) done[i].mean = central_mean(w->a);
      GrayEntry e;
      e.g = normalise_gray(w->a, *w);
      e.sc = (double)w->a.cols / host.full_width(i);
      give(std::move(w));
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

GraySet prepare_gray(const std::vector<std::string>& paths, std::span<const double> C,
                     std::span<const double> f, const std::function<double()>& ground,
                     double target, GrayHost& host) {
  std::vector<double> cz;
  for (size_t i = 2; i < C.size(); i += 3) cz.push_back(C[i]);
  if (cz.size() < paths.size() || f.size() < paths.size())
    throw ValueError("the record's C and f do not cover its photographs");
  const double zg = ground();
  const int workers = std::min(6, usable_cpus());
  return prepare_gray(paths, cz, f, zg, target, host, workers);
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
    m.push_back(img.empty() ? 0.0 : central_mean(img));
  }
  return m;
}

}  // namespace velmora::lumarch
