#pragma once
// Seam lines: which photograph supplies each cell of a coarse seam grid. Labels are
// chosen by sweeps of alpha-expansion moves (one s-t minimum cut each), then turned into
// feathered blending weights, a GeoJSON of the regions, or forced labels from a user's
// edited copy of that file.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::seams {

struct Settings {
  long long Q = 8;               // cost -> capacity scale
  long long INF = 100000000;     // capacity standing for an infinite cost
  double CAP_DIFF = 80.0;        // colour difference where a photograph has no data
  double SEAM_LEN = 2.0;         // fixed cost of every seam step
  bool CONS = false;             // callers compute the consensus penalty first
  double CONS_SCALE = 40.0;      // deviation above the dead zone giving the full penalty
  double CONS_DEAD = 25.0;       // deviation up to which the penalty stays 0
  double CONS_LAM = 24.0;        // weight of a layer's penalty in its data cost
  long long CONS_MIN_VIEWS = 3;  // fewest covering photographs for a majority colour
  void Check() const;
};

// One photograph on the seam grid, cut to its box. Views of the caller's arrays.
struct Layer {
  int r0 = 0, c0 = 0, h = 0, wd = 0;
  cv::Mat rgb;  // CV_32FC3, h x wd
  cv::Mat w;    // CV_32F, h x wd; > 0 where the photograph has data
  cv::Mat pen;  // CV_32F, h x wd, or empty when the layer has no consensus penalty
};

// ValueError unless rgb (3 channels), w and pen (one channel, when present) are 2-D and
// cover the layer's box (h x wd).
void check_layer(const Layer& l);

// Extra seam cost per grid cell: float32 or float64, summed in its own precision.
using HCost = cv::Mat;  // empty = none

// ---------------------------------------------------------------- optimiser
cv::Mat initial_labels(const std::vector<Layer>& layers, int H, int W);
cv::Mat apply_fixed(const cv::Mat& fixed, const std::vector<Layer>& layers);

struct OptimizeHooks {
  std::function<void(double)> progress;  // may be empty
  std::function<bool()> cancel;          // may be empty
};
// Returns the label grid (int32, -1 = no photograph). `fixed` int32 or empty.
cv::Mat optimize(const std::vector<Layer>& layers, int H, int W, double lam, long long sweeps,
                 const OptimizeHooks& hooks, const HCost& hcost, const cv::Mat& fixed,
                 const Settings& s);

// ---------------------------------------------------------------- expansion move
// One move of layer `alpha` on `lab` (int32, updated in place); returns the cells changed.
long long expand(const std::vector<Layer>& layers, cv::Mat& lab, int alpha, double lam,
                 const HCost& hc, const cv::Mat& fixed, const Settings& s);

// Colour of photograph lab[k] at grid cell (ys[k], xs[k]); ok[k] false (colour 0) where it
// has no data there.
void gather(const std::vector<Layer>& layers, const int32_t* lab, const int64_t* ys,
            const int64_t* xs, size_t n, float* out, uint8_t* ok);
void cdiff(const float* a, const uint8_t* oka, const float* b, const uint8_t* okb, size_t n,
           float cap_diff, float* out);
// The same over whole arrays of samples: ValueError "lab, ys and xs differ in length"
// unless each holds one value per sample.
struct Samples {
  std::vector<float> rgb;  // 3 per sample
  std::vector<uint8_t> ok;
};
Samples gather(const std::vector<Layer>& layers, std::span<const int32_t> lab,
               std::span<const int64_t> ys, std::span<const int64_t> xs);
// ValueError "the samples differ in length" unless a and b hold three values per sample
// of oka and okb.
std::vector<float> cdiff(std::span<const float> a, std::span<const uint8_t> oka,
                         std::span<const float> b, std::span<const uint8_t> okb, float cap_diff);

// The pieces of one move, exposed for checking the cut against an independent pricing.
struct MoveGraph {
  long long n_s = 0, n_nodes = 0;
  std::vector<long long> glob_y, glob_x;
  std::vector<int32_t> lp;
  std::vector<int64_t> cap_src, cap_snk;  // terminal capacities per cell node
  // Inner edges, each u -> v and v -> u with the same (clipped) capacity. Node ids as
  // in the move: cells 0..n_s-1, source n_s, sink n_s+1, auxiliary nodes from n_s+2.
  std::vector<int64_t> edge_u, edge_v, edge_cap;
  std::vector<int64_t> aux_snk_node, aux_snk_cap;  // aux -> sink links
};
// Builds the graph of a move; false when the move exits early (nothing to cut).
bool build_move(const std::vector<Layer>& layers, const cv::Mat& lab, int alpha, double lam,
                const HCost& hc, const cv::Mat& fixed, const Settings& s, MoveGraph& g);
// Cell nodes on the sink side of the minimum cut whose source side is the residual
// reachability from the source.
std::vector<uint8_t> cut_sink_side(const MoveGraph& g);

// ---------------------------------------------------------------- consensus penalty
struct ConsensusResult {
  double share = 0.0;        // covered / max(total, 1)
  std::vector<cv::Mat> pen;  // per layer; empty Mat = none
};
// `ground`: CV_8U H x W or empty.
ConsensusResult consensus_penalty(const std::vector<Layer>& layers, int H, int W, double scale,
                                  long long min_views, long long block, const cv::Mat& ground,
                                  const Settings& s);
// The same for a caller's values: the settings' CONS_SCALE and CONS_MIN_VIEWS where none
// is given, and ValueError kGroundMismatch for a ground of another size.
inline constexpr const char* kGroundMismatch = "ground must cover the grid";
ConsensusResult consensus_penalty(const std::vector<Layer>& layers, int H, int W,
                                  std::optional<double> scale, std::optional<long long> min_views,
                                  long long block, const cv::Mat& ground, const Settings& s);

// ---------------------------------------------------------------- soft weights
struct Box {
  long long r0 = 0, c0 = 0, h = 0, wd = 0;
};
struct WeightWindow {
  long long r0 = 0, c0 = 0;
  cv::Mat weights;  // CV_32F
};
std::vector<WeightWindow> label_weights(const cv::Mat& lab, const std::vector<Box>& boxes,
                                        double sigma);

// ---------------------------------------------------------------- GeoJSON and edits
long long export_geojson(const cv::Mat& lab, const std::vector<std::string>& names, double x0,
                         double y1, double cell, int epsg, const std::string& path);

// A JSON value of a feature property as the reader saw it, kept for its text form.
struct EditResult {
  cv::Mat fixed;  // int32 H x W, -1 = free
  long long regions = 0;
  std::vector<std::string> unknown;
};
EditResult read_edit(const std::string& path, const std::vector<std::string>& names, double x0,
                     double y1, double cell, int H, int W, long long epsg);

// nullopt: nothing to keep (no edit). Otherwise the path to use as the edit.
std::optional<std::string> keep_edit(const std::optional<std::string>& edit,
                                     const std::optional<std::string>& out_geojson);

}  // namespace velmora::seams
