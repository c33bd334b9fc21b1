#pragma once
// The 2.5D grid mesh of a DSM: one vertex per block of k x k cells at the mean height of
// its supported cells, two upward triangles per quad of four qualifying blocks.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/meshing/mesh.hpp"

namespace velmora::pendrake {

// A DSM grid: row 0 at the north edge y1, column 0 at the west edge x0, cells of res
// metres. Z float32; support any nonzero value meaning supported (float32).
struct Dsm {
  double x0 = 0, y1 = 0, res = 1;
  cv::Mat Z;        // CV_32F
  cv::Mat support;  // CV_32F
};

// The vertex test: X, Y (CV_64F) and Z (CV_32F) of the block grid; returns a CV_8U mask
// of the same size (nonzero: keep).
using KeepFn = std::function<cv::Mat(const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z)>;

struct GridMesh {
  meshing::Verts V;
  meshing::Faces F;
  std::vector<float> vsup;
};

// k = target_res / res rounded half to even, at least 1.
int block_factor(double target_res, double res);

// ValueError "DSM qua nho" when the reduction leaves fewer than 2 x 2 blocks, "DSM khong
// co o nao ho tro" when no quad qualifies. A cell whose height is not finite counts as
// unsupported. rim_m none or <= 0: no rim cut.
GridMesh grid_mesh(const Dsm& dsm, double target_res, const KeepFn& keep,
                   std::optional<double> rim_m, double rim_slope, double min_block_support);

}  // namespace velmora::pendrake
