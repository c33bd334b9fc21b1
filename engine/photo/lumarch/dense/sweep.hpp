#pragma once
// The dense height sweep: per tile a cost volume over height levels around a prior
// surface, semi-global aggregation, the cheapest level with a sub-level refinement and
// a confidence test; then filling, filtering and the renderable mask.
#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/footprints.hpp"
#include "photo/lumarch/dense/gray.hpp"
#include "photo/lumarch/dense/scheduler.hpp"
#include "photo/lumarch/settings.hpp"
#include "photo/lumarch/dense/views.hpp"

namespace velmora::lumarch {

// What the sweep asks of its host.
struct DenseHost {
  virtual ~DenseHost() = default;
  // The grey set for the target ground pixel, prepared on the first call; later calls
  // give the same set.
  virtual const std::vector<const GrayEntry*>& gray(double target) = 0;
  virtual bool has_gray() = 0;
  virtual std::vector<std::array<double, 2>> image_sizes() = 0;
  virtual FootprintSwitches footprint() = 0;
  // The outside engine module (nothing when absent); asked once per sweep.
  virtual GpuProvider* gpu(const std::vector<double>& levels) = 0;
  virtual void record_c2f(double out_frac, bool used) = 0;
};

struct DenseInput {
  scene::Cameras cams;
  std::vector<double> X;  // m x 3 points, row-major
};

// The read-only state every tile shares.
struct SweepRun {
  const scene::Cameras* cams = nullptr;
  const Settings* s = nullptr;
  std::vector<double> levels;
  std::vector<const GrayEntry*> gray;
  std::vector<std::array<double, 2>> wh;
  std::vector<std::array<double, 4>> vbox;
  cv::Mat prior;  // float32
  cv::Mat Z;      // float32, written by tiles
  cv::Mat conf;   // uint8, written by tiles
  double x0 = 0, y1 = 0, res = 0;
  int rows = 0, cols = 0;
};

// Fills vol (nl, h, w) for the views by the level projection; cost per Settings.
void fast_levels(const SweepRun& run, const std::vector<int>& views, const std::vector<double>& XX,
                 const std::vector<double>& YY, const std::vector<double>& pz, float* vol, int h,
                 int w);
namespace detail {
// fast_levels with the AVX2 kernels allowed or not (same bits either way).
void fast_levels_with(const SweepRun& run, const std::vector<int>& views,
                      const std::vector<double>& XX, const std::vector<double>& YY,
                      const std::vector<double>& pz, float* vol, int h, int w, bool avx2);
}  // namespace detail
// One tile: views, cost volume (engine, fast_levels or direct sampling), aggregation,
// height choice and the inner block's write.
void do_tile(SweepRun& run, long long r0, long long c0, TileEngine* engine);

// scipy's median filter of a square window with its 'reflect' border.
cv::Mat median_reflect(const cv::Mat& Z32, int size);
namespace detail {
// The same by a selection in every cell's window copy (any values, NaN included).
cv::Mat median_reflect_select(const cv::Mat& Z32, int size);
// The sliding window with the AVX2 counts allowed or not.
cv::Mat median_reflect_sliding(const cv::Mat& Z32, int size, bool avx2);
}  // namespace detail
// 8 / res rounded half to even, made odd, at least 3.
int prior_window(double res);

struct DenseResult {
  Dsm dsm;
  cv::Mat conf;  // uint8 0/1
};

// The sweep over dsm0 (Z float32, support uint8). `coarse` marks the nested coarse run.
DenseResult dense_dsm(const DenseInput& in, const Dsm& dsm0, DenseHost& host, const Settings& s,
                      const Progress& progress, bool coarse);

// The coarse pass: the same sweep on a grid about C2F_RES coarse with the coarse range
// and step passed in that run's settings, enlarged back; one summary line. Heights of
// another type are taken as float32 first.
Dsm coarse_prior(const DenseInput& in, const Dsm& dsm0, DenseHost& host, const Settings& s,
                 const Progress& progress);

}  // namespace velmora::lumarch
