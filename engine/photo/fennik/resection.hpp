#pragma once
// Re-locating cameras that fell out of the adjustment (a GPS position far off loses all
// observations to the error filter): robust PnP against points triangulated from the
// registered cameras only, in passes so that a camera fixed earlier helps the next.
#include <Eigen/Core>

#include <functional>
#include <optional>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// The module constants the resection reads (fields of fennik's Settings).
// The module settings the resection reads (defaults: fennik's Settings).
struct ResectSettings {
  explicit ResectSettings(const Settings& s = Settings{})
      : RESCUE_PASSES(s.RESCUE_PASSES), SANE_FAR(s.SANE_FAR) {}
  long long RESCUE_PASSES;
  double SANE_FAR;
};

struct PnpResult {
  bool ok = false;                               // rv and tv hold a pose
  Eigen::Vector3d rv = Eigen::Vector3d::Zero();  // PnP convention: x_cam = Rot(rv) X + tv
  Eigen::Vector3d tv = Eigen::Vector3d::Zero();
  long long n_in = 0;  // RANSAC inliers
  Eigen::VectorXd e;   // per common point, pixels (when ok)
  long long n_c = 0;   // common points
};

// Resects image `w` from every track that also sees at least two registered images.
PnpResult pnp_one(const ResectSettings& s, const std::vector<scene::Camera>& cams,
                  const std::vector<Pose>& pose, double sf, const std::vector<ImageFeatures>& feats,
                  const std::vector<Track>& tracks_all, const std::vector<char>& good, int w);

// The parameters of `n_cams` cameras from their values, one row of six per camera;
// ValueError for any other count.
CamParams cam_params(const std::vector<double>& values, size_t n_cams);

// Called for every fixed camera right after its row of `cam` was written.
using OnFixed = std::function<void(int w, const Eigen::VectorXd& errors)>;

// Resects every camera with fewer than `min_obs` observations, in up to RESCUE_PASSES
// passes; writes the fixed rows of `cam` and returns the fixed cameras in fixing order.
std::vector<int> resect_weak(const ResectSettings& s, const std::vector<scene::Camera>& cams,
                             CamParams& cam, double sf, const std::vector<ImageFeatures>& feats,
                             const std::vector<Track>& tracks_all,
                             const std::vector<long long>& nobs, const Progress& progress,
                             long long min_obs, const OnFixed& on_fixed = {});

}  // namespace velmora::fennik
