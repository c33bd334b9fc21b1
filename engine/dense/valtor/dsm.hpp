#pragma once
// A DSM straight from the kept depth pixels of a depth run: back-projected, held to a
// height window and to a coarse surface of the sparse points, splatted, gap-filled,
// median-filtered, and completed from a fallback surface (the sparse-point DSM, or a base
// DSM for the hybrid).
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/sorvil/view.hpp"
#include "dense/valtor/settings.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/settings.hpp"

namespace velmora::valtor {

// The steps of the sparse-point DSM a host may replace; each defaults to lumarch's engine.
struct DsmServices {
  // lumarch.build_dsm(X, support_m=1e9) and lumarch.build_dsm(X) with its own defaults.
  std::function<lumarch::Dsm(const lumarch::Points& X)> build_unlimited;
  std::function<lumarch::Dsm(const lumarch::Points& X)> build_default;
  // lumarch.sample_dsm(dsm, gx, gy): float32 heights and 0/1 support of n positions.
  std::function<void(const lumarch::Dsm& d, const float* gx, const float* gy, size_t n, float* z,
                     std::uint8_t* sup)>
      sample;
  // Told the result once all computing is done, before the hybrid line.
  std::function<void(double res, double sorvil_frac, double support_frac, bool hybrid)> done;
};

// lumarch's sparse DSM and sampling as the engine's own steps: the cell DSM_RES and the
// outlier cut OUTLIER_M of `lumarch` (its constants as they stand now), and the default
// support radius that lumarch's build_dsm binds when the module loads.
DsmServices engine_dsm_services(const lumarch::Settings& lumarch);

struct DepthImage {
  cv::Mat depth;  // CV_32F
  cv::Mat mask;   // CV_8U
  sorvil::View cam;
};

struct DsmRequest {
  double depth_res = 0;            // ground size of a depth pixel, metres
  std::optional<double> res;       // the caller's cell size, unlimited
  long long min_points = 5;
  std::optional<lumarch::Dsm> base;
};

struct DsmResult {
  double x0 = 0, y1 = 0, res = 0;
  cv::Mat Z;        // CV_32F, finite
  cv::Mat support;  // CV_8U 0/1
  double sorvil_frac = 0, support_frac = 0;
};

// Grids: `images` in run order; an image whose mask holds no pixel adds nothing. ValueError
// when a mask and its depth map differ in shape, before anything else; without finite
// sparse points; MemoryError
// naming the grid before a grid is allocated that free memory or the image library's
// sizes cannot hold.
DsmResult build_dsm(const lumarch::Points& X, const std::vector<DepthImage>& images,
                    const DsmRequest& req, const Settings& s, const DsmServices& sv,
                    const Progress& progress);

}  // namespace velmora::valtor
