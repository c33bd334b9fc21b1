/*
 * Finds the pose of a camera from 3D points that other cameras agree on. pnp_one changes none of
 * its inputs: it triangulates the tracks shared with registered cameras, runs RANSAC PnP and
 * refines the result. resect_weak calls it for each under-observed camera, converts a successful
 * pose into offsets from the recorded camera, and writes them to `cam`. It also updates its own
 * pose list and `good` flags at once, so a camera fixed now supplies points for those tried after
 * it.
 */
#include "photo/fennik/resection.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/errors.hpp"
#include "photo/fennik/bundle.hpp"
#include "photo/fennik/run_state.hpp"
#include "photo/fennik/triangulation.hpp"

namespace velmora::fennik {

namespace {

// Minimum for the shared tracks, for the points left after triangulation and for the RANSAC
// inliers. With 40 shared tracks of which 28 triangulate, n_c is 28 and PnP is not tried.
constexpr long long kMinCommon = 30;

}  // namespace

PnpResult pnp_one(const ResectSettings& s, const std::vector<scene::Camera>& cams,
                  const std::vector<Pose>& pose, double sf, const std::vector<ImageFeatures>& feats,
                  const std::vector<Track>& tracks_all, const std::vector<char>& good, int w) {
  PnpResult res;
  if (w < 0 || (size_t)w >= cams.size() || (size_t)w >= feats.size())
    throw IndexError("image index " + std::to_string(w) + " is out of range");
  std::vector<Track> sub;
  std::vector<Eigen::Vector2d> uv;
  for (const Track& tr : tracks_all) {
    int kw = -1;
    Track reg;
    for (const Obs& o : tr) {
      if (o.first == w) {
        // Keeps the first keypoint when a track holds image w more than once.
        if (kw < 0) kw = o.second;
      } else if (o.first >= 0 && (size_t)o.first < good.size() && good[o.first]) {
        reg.push_back(o);
      }
    }
    // Triangulation needs two rays, and without a keypoint in w the point says nothing about its
    // pose.
    if (kw < 0 || reg.size() < 2) continue;
    // sub and uv grow together, so index t means the same track in both.
    sub.push_back(std::move(reg));
    uv.push_back(keypoint(feats[w], kw));
  }
  if ((long long)sub.size() < kMinCommon) {
    res.n_c = (long long)sub.size();
    return res;
  }
  std::vector<cv::Mat> hold;
  const Keypoints kv = keypoint_views_of(feats, hold);
  std::vector<Eigen::Matrix3d> Ks;
  PoseList pl;
  for (const scene::Camera& c : cams) Ks.push_back(c.K);
  for (const Pose& p : pose) {
    pl.R.push_back(p.R);
    pl.C.push_back(p.C);
  }
  // No observation of w is in `sub`, so its wrong pose in `pl` cannot affect the points.
  const Triangulated tri = triangulate_tracks(sub, kv, Ks, pl, sf, s.SANE_FAR);
  const Points3& X = tri.X;
  const Mask& ok = tri.ok;
  std::vector<cv::Point3d> obj;
  std::vector<cv::Point2d> img;
  for (size_t t = 0; t < sub.size(); ++t)
    if (ok[t]) {
      obj.emplace_back(X((Eigen::Index)t, 0), X((Eigen::Index)t, 1), X((Eigen::Index)t, 2));
      img.emplace_back(uv[t][0], uv[t][1]);
    }
  // From here n_c counts triangulated points, no longer shared tracks.
  res.n_c = (long long)obj.size();
  if (res.n_c < kMinCommon) return res;
  const Eigen::Matrix3d Ke = scaled_K(cams[w].K, sf);
  cv::Mat K;
  cv::eigen2cv(Ke, K);
  cv::Mat rv, tv, inl;
  // No initial guess is used, so the displaced pose has no influence. The inlier limit is a wide
  // 64 px, with up to 5000 iterations at 0.999 confidence. No distortion is passed, so the
  // keypoints must already be free of it.
  bool success = cv::solvePnPRansac(obj, img, K, cv::noArray(), rv, tv, false, 5000, 64.0f, 0.999,
                                    inl, cv::SOLVEPNP_SQPNP);
  if (!success || inl.empty() || (long long)inl.total() < kMinCommon) {
    // Set on failure too, because resect_weak reports the count.
    res.n_in = inl.empty() ? 0 : (long long)inl.total();
    return res;
  }
  cv::Mat inl32;
  // One channel and one row per inlier, so that at<int>(r) below reads the r-th index.
  inl.reshape(1, (int)inl.total()).convertTo(inl32, CV_32S);
  std::vector<cv::Point3d> obj_in;
  std::vector<cv::Point2d> img_in;
  for (int r = 0; r < inl32.rows; ++r) {
    obj_in.push_back(obj[(size_t)inl32.at<int>(r)]);
    img_in.push_back(img[(size_t)inl32.at<int>(r)]);
  }
  // Starts from the RANSAC pose and uses its inliers only, so outliers do not pull on the
  // least-squares fit.
  cv::solvePnPRefineLM(obj_in, img_in, K, cv::noArray(), rv, tv);
  std::vector<cv::Point2d> proj;
  // Errors cover all triangulated points, not just the inliers, so a caller can apply a tighter
  // limit: a 50 px point may be a RANSAC inlier yet fail a threshold of 1.5 px.
  cv::projectPoints(obj, rv, tv, K, cv::noArray(), proj);
  res.e.resize((Eigen::Index)obj.size());
  for (size_t t = 0; t < obj.size(); ++t)
    res.e[(Eigen::Index)t] = std::hypot(proj[t].x - img[t].x, proj[t].y - img[t].y);
  cv::Mat rvd, tvd;
  rv.convertTo(rvd, CV_64F);
  tv.convertTo(tvd, CV_64F);
  for (int a = 0; a < 3; ++a) {
    res.rv[a] = rvd.at<double>(a);
    res.tv[a] = tvd.at<double>(a);
  }
  res.n_in = (long long)inl.total();
  res.ok = true;
  return res;
}

CamParams cam_params(const std::vector<double>& values, size_t n_cams) {
  if (values.size() != 6 * n_cams)
    throw ValueError("cam must hold one row of six values per camera");
  // Returned by value, so the result does not refer to `values`. For 16 cameras 96 values are
  // expected.
  return Eigen::Map<const CamParams>(values.data(), (Eigen::Index)n_cams, 6);
}

std::vector<int> resect_weak(const ResectSettings& s, const std::vector<scene::Camera>& cams,
                             CamParams& cam, double sf, const std::vector<ImageFeatures>& feats,
                             const std::vector<Track>& tracks_all,
                             const std::vector<long long>& nobs, const Progress& progress,
                             long long min_obs, const OnFixed& on_fixed) {
  const size_t n = cams.size();
  if (nobs.size() < n) throw ValueError("nobs has fewer entries than there are cameras");
  std::vector<int> weak;
  for (size_t i = 0; i < n; ++i)
    if (nobs[i] < min_obs) weak.push_back((int)i);
  std::vector<int> fixed;
  if (weak.empty()) return fixed;
  // Working copy that follows the fixes, while `cams` keeps the recorded poses as the reference
  // for the offsets.
  std::vector<Pose> pose = poses_from_params(cams, cam);
  std::vector<char> good(n, 0);
  for (size_t i = 0; i < n; ++i) good[i] = nobs[i] >= min_obs;
  std::vector<int> pending = weak;
  // A camera that fails stays pending. If it shares 20 points with the registered cameras and a
  // neighbour is fixed later in this pass, the next pass may find the 30 it needs.
  for (long long pass = 0; pass < s.RESCUE_PASSES; ++pass) {
    std::vector<int> fresh;
    for (int w : pending) {
      PnpResult r = pnp_one(s, cams, pose, sf, feats, tracks_all, good, w);
      const std::string head = "  Dinh vi lai anh ";
      if (r.n_c < kMinCommon) {
        // Failures are reported in the first pass only, so retries do not repeat the message.
        if (pass == 0)
          report(progress, head + std::to_string(w) + ": chi " + std::to_string(r.n_c) +
                               " diem 3D chung, bo qua");
        continue;
      }
      if (!r.ok) {
        if (pass == 0)
          report(progress, head + std::to_string(w) + ": PnP khong hoi tu (" +
                               std::to_string(r.n_in) + " inlier), bo qua");
        continue;
      }
      cv::Mat rvm(3, 1, CV_64F), Rcv;
      for (int a = 0; a < 3; ++a) rvm.at<double>(a) = r.rv[a];
      cv::Rodrigues(rvm, Rcv);
      Eigen::Matrix3d Rc;
      cv::cv2eigen(Rcv, Rc);
      // PnP gives x_cam = Rc X + t. Inverting it gives the camera-to-world rotation Rc^T and the
      // centre -Rc^T t, the form kept in `pose`.
      const Eigen::Matrix3d R = Rc.transpose();
      const Eigen::Vector3d C = -Rc.transpose() * r.tv;
      cv::Mat Rrel, wv;
      // The stored rotation is the increment applied on the left of the recorded one, R = Rrel *
      // cams[w].R, written as a rotation vector.
      cv::eigen2cv(Eigen::Matrix3d(R * cams[w].R.transpose()), Rrel);
      cv::Rodrigues(Rrel, wv);
      for (int a = 0; a < 3; ++a) cam(w, a) = wv.at<double>(a);
      for (int a = 0; a < 3; ++a) cam(w, 3 + a) = C[a] - cams[w].C[a];
      pose[w] = {R, C};
      good[w] = 1;
      fresh.push_back(w);
      fixed.push_back(w);
      // Called after cam, pose and good are updated. r.e ends with this iteration, so a callback
      // that needs the errors later must copy them.
      if (on_fixed) on_fixed(w, r.e);
      // Distance between the resected and the recorded position: an offset of (-32, 24, 0) prints
      // as 40.0.
      const double d = cam.row(w).tail<3>().norm();
      char dbuf[64];
      std::snprintf(dbuf, sizeof dbuf, "%.1f", d);
      std::string line = head + std::filesystem::path(cams[w].path).filename().string() +
                         " bang PnP: " + std::to_string(r.n_in) + "/" + std::to_string(r.n_c) +
                         " inlier, lech GPS " + dbuf + " m";
      if (pass > 0) line += " (lan truyen vong " + std::to_string(pass + 1) + ")";
      report(progress, line);
    }
    // Without a new fix, pose and good are unchanged and another pass would work on the same
    // input.
    if (fresh.empty()) break;
    std::vector<int> rest;
    for (int w : pending)
      if (std::find(fresh.begin(), fresh.end(), w) == fresh.end()) rest.push_back(w);
    pending.swap(rest);
    if (pending.empty()) break;
  }
  return fixed;
}

}  // namespace velmora::fennik
