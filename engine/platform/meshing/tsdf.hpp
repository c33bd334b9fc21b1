#pragma once
// A truncated signed distance volume on sparse blocks of 8 x 8 x 8 voxels: depth maps
// (and, optionally, a DSM as weak vertical observations) are fused into it, and its zero
// surface is extracted by marching cubes. Voxel (gx, gy, gz) is the point
// (gx, gy, gz) x vox of the local frame; positive values lie in front of the surface.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/callbacks.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::meshing {

// One depth map with the pinhole camera of its own grid: camera coordinates are
// (P - C) as a row times Rcw; depth along the viewing axis, 0 or less meaning none.
struct DepthView {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  Eigen::Matrix3d Rcw = Eigen::Matrix3d::Identity();
  Eigen::Vector3d C = Eigen::Vector3d::Zero();
  cv::Mat depth;   // CV_32F
  cv::Mat weight;  // CV_32F of the depth's size, or empty (weight 1)
};

// A DSM grid: row 0 at the north edge y1, column 0 at the west edge x0.
struct DsmGrid {
  double x0 = 0, y1 = 0, res = 1;
  cv::Mat Z;        // CV_32F
  cv::Mat support;  // CV_8U, nonzero where supported
};

constexpr int kBlock = 8;
constexpr int kBlockVoxels = kBlock * kBlock * kBlock;

// How a map's voxels are fused: one at a time, or four at a time with AVX2 where the
// processor has it (the same bits as one at a time). `best` is the fastest it runs.
enum class FuseKernel { best, scalar, avx2 };

// Where a voxel's distance came from besides the depth maps.
constexpr std::uint8_t kFromDsm = 1, kFilled = 2;

struct Block {
  std::array<float, kBlockVoxels> t;  // truncated distance / truncation, in [-1, 1]
  std::array<float, kBlockVoxels> w;  // accumulated weight; 0: unobserved
  std::array<std::uint8_t, kBlockVoxels> from;  // kFromDsm | kFilled
  std::array<std::uint8_t, kBlockVoxels> maps;  // depth maps that observed it (at most 255)
  Block() {
    t.fill(0.f);
    w.fill(0.f);
    from.fill(0);
    maps.fill(0);
  }
};

class Volume {
 public:
  // A voxel carries a surface position only once the maps' weight in it reaches
  // `min_weight` and `min_maps` maps observed it (or the DSM or hole filling gave it its
  // distance): a stray depth seen by no other map, or a map of little weight alone, leaves
  // no surface.
  Volume(double vox, double trunc, double min_weight = 0.0, int min_maps = 1)
      : vox_(vox), trunc_(trunc), min_weight_((float)min_weight), min_maps_(min_maps) {}

  double vox() const { return vox_; }
  double trunc() const { return trunc_; }
  // Whether voxel a of the block is observed firmly enough to place the surface.
  bool firm(const Block& b, int a) const {
    return b.w[(size_t)a] > 0 &&
           ((b.w[(size_t)a] >= min_weight_ && b.maps[(size_t)a] >= min_maps_) || b.from[(size_t)a] != 0);
  }
  // A firm voxel of the truncation band.
  bool banded(const Block& b, int a) const { return firm(b, a) && std::abs(b.t[(size_t)a]) < 1.f; }
  size_t size() const { return blocks_.size(); }
  const Eigen::Vector3i& key(size_t b) const { return keys_[b]; }
  Block& block(size_t b) { return *blocks_[b]; }
  const Block& block(size_t b) const { return *blocks_[b]; }
  // -1 when the block is not allocated.
  long long find(const Eigen::Vector3i& k) const;
  size_t get_or_add(const Eigen::Vector3i& k);

  // Allocates the blocks of the truncation band of one depth map.
  void allocate(const DepthView& v, int workers);
  // allocate for each map in turn (the same blocks in the same order), the bands found
  // side by side.
  void allocate(const std::vector<DepthView>& views, int workers);
  // Allocates the band of one depth map and fuses the map into every allocated block in
  // its view (so that a voxel one map puts on a surface is also seen empty by the maps
  // that look through it): returns the number of voxel updates.
  long long integrate(const DepthView& v, int workers);
  // integrate without the allocation, for maps whose bands are allocated already.
  long long fuse(const DepthView& v, int workers, FuseKernel kernel = FuseKernel::best);
  // fuse for each map in turn (the same voxels to the bit), block by block: a block takes
  // all its maps while it is in the cache, and the threads meet a few times rather than
  // once a map. `cancel` is asked first and between 16 rounds of blocks (Cancelled is
  // thrown, leaving the volume part fused).
  long long fuse(const std::vector<DepthView>& views, int workers, const Cancel& cancel = {},
                 FuseKernel kernel = FuseKernel::best);
  // Fuses the DSM as vertical observations of weight `weight` over its supported cells.
  long long integrate_dsm(const DsmGrid& d, float weight, int workers);
  // Spreads the distance into voxels that are not firm (unobserved or weak) beside the
  // firm voxels of the truncation band, `reach` voxels deep (new blocks are added where
  // needed); filled voxels get weight `fill_weight`. Firm truncated voxels are left as
  // they are and feed nothing.
  // (The computation that the smoothing runs on the device; this is its reference.)
  void fill_holes(int reach, float fill_weight, int workers);
  // Adds the blocks around every block that holds a surface voxel: the room holes are
  // filled into.
  void prepare_fill();

  // The zero surface through cubes whose eight corners are firm and not truncated.
  Mesh extract(int workers) const;

 private:
  static std::uint64_t pack(const Eigen::Vector3i& k);
  // The blocks in a map's view that may take an update from it, in order.
  std::vector<std::uint32_t> view_blocks(const DepthView& v, int workers) const;
  // The sorted keys of the blocks of a map's truncation band.
  std::vector<std::uint64_t> band_keys(const DepthView& v, int workers) const;
  // Adds the blocks of these keys that are new, in this order.
  void add_keys(const std::vector<std::uint64_t>& keys, int workers);

  double vox_, trunc_;
  float min_weight_;
  int min_maps_;
  std::unordered_map<std::uint64_t, size_t> index_;
  std::vector<Eigen::Vector3i> keys_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace velmora::meshing
