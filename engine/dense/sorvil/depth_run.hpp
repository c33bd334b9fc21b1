#pragma once
// The depth step of the dense pipeline: working views, source choice, a half-resolution
// PatchMatch pass that seeds the full-resolution one, every usable OpenCL device at once
// (one worker thread per engine on one shared queue of references), edge-preserving
// smoothing, the two-way check, the geometric filter, an optional LiDAR seed and fill, and
// the grey release. The host brings what it may replace through `DepthServices`.
#include <opencv2/core.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/engine.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/sorvil/settings.hpp"
#include "dense/sorvil/sources.hpp"
#include "dense/sorvil/view.hpp"

namespace velmora::sorvil {

inline constexpr const char* kNoDevice =
    "Dam may diem day can GPU ho tro OpenCL (Intel, AMD hoac Nvidia). May nay khong co hoac "
    "chua cai driver.";

// What a worker needs of one device's engine.
class DepthMapper {
 public:
  virtual ~DepthMapper() = default;
  virtual DepthMap depth_map(int ref, const std::vector<int>& srcs, double dmin, double dmax,
                             long long iters, const DepthInit* init) = 0;
};

// One device as the run sees it: its name (as the driver reports it) and how to build an
// engine on a view set (may throw: the device is then skipped).
struct DepthDevice {
  std::string name;
  std::function<std::unique_ptr<DepthMapper>(const std::vector<std::pair<int, View>>& views,
                                             long long wstep)>
      build;
};
// The device through the OpenCL engine.
DepthDevice engine_device(const gpu::Device& d, const Settings& s);

// A LiDAR surface's rendering of one view: a depth plane (0 where the surface has no
// data) and a normal plane (h, w, 3), both float32.
struct LidarView {
  cv::Mat depth, normal;
};
struct LidarMerge {
  cv::Mat depth, normal;
  long long used = 0;
};
// What the fill gives back: new depths and masks per reference (keys of the maps it was
// given), the filled pixels (may be empty) and its statistics.
struct LidarFillResult {
  std::vector<std::pair<int, cv::Mat>> depth;  // CV_32F
  std::vector<std::pair<int, cv::Mat>> mask;   // CV_8U
  std::vector<std::pair<int, cv::Mat>> filled; // CV_8U
  Fact stats = Fact::object();
};
// The LiDAR prior surface of a run. render, depth_span and merge_init are called from
// several workers at once.
class LidarPrior {
 public:
  virtual ~LidarPrior() = default;
  virtual LidarView render(int ref, const View& v) = 0;
  virtual std::pair<double, double> depth_span(const cv::Mat& lidar_depth, double lo,
                                               double hi) = 0;
  virtual LidarMerge merge_init(const cv::Mat& d, const cv::Mat& n, const cv::Mat& c,
                                const LidarView& lid) = 0;
  // After the filters, with the views' guides in place of their greys.
  virtual LidarFillResult fill(const std::vector<int>& refs,
                               const std::vector<std::pair<int, cv::Mat>>& depth,
                               const std::vector<std::pair<int, cv::Mat>>& cost,
                               const std::vector<std::pair<int, cv::Mat>>& masks,
                               const std::vector<std::pair<int, View>>& views,
                               const Progress& progress) = 0;
  // The surface's facts, copied as "surface_" + key.
  virtual Fact info() = 0;
};

// The steps a host may replace, each with the engine's own by default (engine_depth_services).
struct DepthServices {
  // The OpenCL devices, in order.
  std::function<std::vector<DepthDevice>()> available;
  // The working views of `indices` at `res_m` (in order).
  std::function<std::vector<std::pair<int, View>>(const std::vector<long long>& indices,
                                                  double res_m, const Progress& progress)>
      load_views;
  // The depth range of a view (the caller's `drange`, or the sparse points' own).
  std::function<std::pair<double, double>(int key, const View& v)> depth_range;
  // Source lists of a reference handed in by the caller (nothing: chosen here). A key the
  // caller's mapping lacks raises its own lookup error.
  std::function<std::vector<int>(int key)> given_srcs;
  // The LiDAR surface of the run, asked once before the device check (none: no LiDAR).
  std::function<std::shared_ptr<LidarPrior>()> lidar;
  FootprintRules footprint;
};

// The engine's own services for a reconstruction's sparse points (depth range) and the
// OpenCL devices of the machine. `load_views` has no default: the caller brings its decoder.
DepthServices engine_depth_services(std::vector<double> X, const Settings& s);

struct DepthRequest {
  std::vector<double> X;      // sparse points (m x 3), for the median ground height
  long long n_photos = 0;     // photographs of the record
  double res_m = 0.2;
  long long iters = 6;
  std::optional<double> max_gb;
  // Views handed in (none: loaded for every photograph).
  std::optional<std::vector<std::pair<int, View>>> views;
  // Starting planes per reference at full size: depth (h, w) and normal (h, w, 3) float32.
  std::optional<std::map<int, std::pair<cv::Mat, cv::Mat>>> init_maps;
  long long wstep = 2;
  GeoFilter filt;
  bool keep_normals = false;
};

struct DepthMapsEntry {
  cv::Mat depth;   // CV_32F (h, w)
  cv::Mat normal;  // CV_32FC3 (h, w), or empty
  cv::Mat cost;    // CV_16U (h, w): IEEE half-precision bit patterns
};

struct DepthResult {
  std::vector<std::pair<int, View>> views;  // greys released, guides set
  bool srcs_chosen = false;                 // srcs_of was chosen here
  std::vector<std::pair<int, std::vector<int>>> srcs_of;
  std::vector<int> refs;
  std::vector<std::pair<int, DepthMapsEntry>> maps;
  std::vector<std::pair<int, cv::Mat>> masks;  // CV_8U 0/1
  std::vector<std::string> devices;
  double seconds = 0;
  double res_m = 0;
  double fennik_zg = 0;
  bool has_lidar = false;                       // a surface was given
  std::vector<std::pair<int, cv::Mat>> lidar;  // empty: none
  Fact lidar_info;                              // null when no surface
};

// The median of the heights (third column) of m x 3 points, numpy's median (NaN for none).
double median_height(const std::vector<double>& X);

// The whole depth step. Errors: RuntimeError (no device, too few views or references, no
// engine, cancelled, a worker's error), MemoryError (max_gb), and whatever the services raise.
DepthResult compute_depth(const DepthRequest& req, const DepthServices& sv, const Settings& s,
                          const Host& host);

// Costs as IEEE half precision (base/npz's rounding, to nearest even) and back.
cv::Mat to_half(const cv::Mat& f32);    // CV_32F -> CV_16U bits
cv::Mat from_half(const cv::Mat& bits);  // CV_16U bits -> CV_32F

}  // namespace velmora::sorvil
