#pragma once
// The LiDAR prior of the depth step: a cloud (LAS, or LAZ through the host's decoder) turned
// into a highest-point grid in the reconstruction's local frame, rendered into a view as a
// depth and normal plane (a z-buffer of the grid's triangles), used to widen a depth range,
// to seed PatchMatch where its start is empty, costly or off, and to fill pixels the filters
// removed when the cloud agrees with the photographs.
#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dense/sorvil/view.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::skarrel {

using Fact = nlohmann::ordered_json;

struct Settings {
  double CELL = 0.5;          // m: grid cell without a caller's cell
  double MARGIN = 20.0;       // m around the cameras' plan box
  double MERGE_COST = 0.5;    // a start pixel costlier than this takes the LiDAR plane
  double MERGE_REL = 0.05;    // ... as does one this far off the LiDAR depth (relative)
  double FILL_REL = 0.02;     // the fill runs only when the NMAD is at most this share of depth
  long long MIN_COMMON = 200; // pixels where both measure, for the fill's statistics
  long long BLOCK = 1 << 18;  // records per read
};

using LazBlocks =
    std::function<lidar::BlockSource(const std::string& path, uint64_t block, size_t rec)>;

struct Surface {
  double x0 = 0, y1 = 0, cell = 0.5;  // west and north edges, local metres
  int W = 0, H = 0;
  std::vector<float> z;  // H x W local heights (rows running south), NaN without points
  Fact info = Fact::object();
};

// The surface of the cloud at `path` in the record's frame: plan coordinates to `epsg`
// less `origin`, heights less the offset `dz` (or, without it, the median of grid minus the
// sparse points' heights, with its NMAD and count in `info`). `crs` overrides the file's.
Surface read_surface(const std::string& path, const std::optional<std::string>& crs, long long epsg,
                     const std::array<double, 2>& origin, const std::vector<double>& cams,
                     const std::vector<double>& sparse, std::optional<double> cell,
                     std::optional<double> dz, const Settings& s, const LazBlocks& laz = {});

// Depth (camera z, 0 without data) and normal (camera frame, towards the camera) planes of
// a view. Safe to call from several threads at once.
std::pair<cv::Mat, cv::Mat> render(const Surface& g, const sorvil::View& v);

// The depth range widened to the LiDAR depths' 1st to 99th percentile (with 5 % margin).
std::pair<double, double> depth_span(const cv::Mat& ldepth, double lo, double hi);

// The start planes with the LiDAR plane wherever the base is empty, costly or off by more
// than MERGE_REL; `used` counts those pixels.
struct Merge {
  cv::Mat depth, normal;
  long long used = 0;
};
Merge merge_init(const cv::Mat& d, const cv::Mat& n, const cv::Mat& c, const cv::Mat& ld,
                 const cv::Mat& ln, const Settings& s);

// The fill of one set of maps: per reference the LiDAR depth (shifted by the median
// difference) where the filters removed the pixel, when the NMAD of LiDAR minus image depth
// over the kept pixels is at most FILL_REL of the median depth.
struct FillInput {
  int r = 0;
  cv::Mat depth;  // CV_32F
  cv::Mat mask;   // CV_8U
  const sorvil::View* view = nullptr;
};
struct FillOutput {
  std::vector<std::pair<int, cv::Mat>> depth, mask, filled;
  Fact stats = Fact::object();
};
FillOutput fill(const std::vector<FillInput>& maps, const Surface& g, const Settings& s);

}  // namespace velmora::skarrel
