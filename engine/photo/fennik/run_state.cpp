/*
 * Carries values between the shared solve state and the bundle adjustment. base_options seeds a
 * solve from the current state, run_bundle runs it and stores only its summaries, and take_solve
 * writes the solution back. take_solve changes sf, k and pp without touching feats_u, so
 * refresh_features has to follow before the undistorted keypoints are used again. The offset pp
 * stays apart from s.cams and is added on copies, so it is never counted twice.
 */
#include "photo/fennik/run_state.hpp"

#include "base/errors.hpp"

namespace velmora::fennik {

Keypoints keypoint_views_of(const std::vector<ImageFeatures>& feats, std::vector<cv::Mat>& hold) {
  Keypoints out;
  hold.clear();
  hold.reserve(feats.size());
  for (const ImageFeatures& f : feats) {
    cv::Mat m = f.pts;
    // An unusable entry still gets an empty view and an empty mat, so index i stays photograph i
    // in both lists.
    if (!f.present || m.empty() || m.cols < 2) {
      out.push_back(KeypointView{});
      hold.push_back(cv::Mat());
      continue;
    }
    if ((m.depth() != CV_64F && m.depth() != CV_32F) || m.channels() != 1) m.convertTo(m, CV_64F);
    // colRange keeps the old row step, so the clone packs a 120 x 3 mat into 120 x 2; the view
    // gets a pointer and a row count but no step.
    if (m.cols != 2) m = m.colRange(0, 2).clone();
    if (!m.isContinuous()) m = m.clone();
    hold.push_back(m);
    out.push_back(m.depth() == CV_64F ? KeypointView::of(m.ptr<double>(), m.rows)
                                      : KeypointView::of(m.ptr<float>(), m.rows));
  }
  return out;
}

PoseSet current_poses(const RunState& s) {
  PoseSet p;
  const std::vector<Pose> ps = poses_from_params(s.cams, s.cam);
  p.C.resize((Eigen::Index)ps.size(), 3);
  for (size_t i = 0; i < ps.size(); ++i) {
    Eigen::Matrix3d K = s.cams[i].K;
    // A pp_free that is empty or too short leaves K nominal. With cx = 500 and pp[0] = 3, a marked
    // camera gets 503.
    if (i < s.pp_free.size() && s.pp_free[i]) K(0, 2) += s.pp[0], K(1, 2) += s.pp[1];
    p.K.push_back(K);
    p.pose.R.push_back(ps[i].R);
    p.pose.C.push_back(ps[i].C);
    p.C.row((Eigen::Index)i) = ps[i].C.transpose();
  }
  return p;
}

BundleResult run_bundle(RunState& s, const std::vector<Track>& tracks, const Points3& X0,
                        const BundleOptions& opt) {
  BundleResult r;
  if (s.bundle) {
    r = s.bundle(s.cams, s.feats_raw, tracks, X0, opt);
  } else {
    r = bundle_adjust(BaSettings(s.settings), s.cams, s.feats_raw, tracks, X0, opt);
  }
  // A solve without a summary leaves the earlier one in place.
  if (r.drimble) s.last_drimble = r.drimble;
  if (r.hctl) s.last_hctl = r.hctl;
  return r;
}

// Leaves s.tracks alone: the caller must keep it equal to the solved list, or row j of pts no
// longer belongs to track j.
void take_solve(RunState& s, const BundleResult& r) {
  s.cam = r.cam;
  s.sf = r.sf;
  s.pts = r.pts;
  s.err.assign(r.err.data(), r.err.data() + r.err.size());
  s.oc_last.assign(r.obs_c.begin(), r.obs_c.end());
  s.op.assign(r.obs_p.begin(), r.obs_p.end());
  s.k.assign(r.kk.begin(), r.kk.end());
  s.pp = r.pp;
}

BundleOptions base_options(const RunState& s) {
  BundleOptions o;
  o.progress = s.bprog ? s.bprog : s.progress;
  o.params0 = Eigen::Map<const Eigen::VectorXd>(s.cam.data(), s.cam.size());
  o.sf0 = s.sf;
  o.k0 = s.k;
  o.pp_free = s.pp_free;
  o.pp0 = s.pp;
  o.sig_f = s.sig_f;
  o.cancel = s.cancel;
  return o;
}

bool exact_wanted(const RunState& s) { return s.settings.BA_EXACT || s.prep.has_value() || s.ctl; }

std::optional<HeightControl> height_control_for(const RunState& s,
                                                const std::vector<Track>& tracks) {
  if (!s.ctl || !s.lidar_hctl) return std::nullopt;
  return s.lidar_hctl(tracks);
}

std::vector<scene::Camera> cams_now(const RunState& s) {
  std::vector<scene::Camera> out = s.cams;
  for (size_t i = 0; i < out.size() && i < s.pp_free.size(); ++i)
    if (s.pp_free[i]) out[i].K(0, 2) += s.pp[0], out[i].K(1, 2) += s.pp[1];
  return out;
}

void refresh_features(RunState& s) {
  if (s.pp_free.empty()) {
    s.feats_u = undistorted_feats(s.feats_raw, s.cams, s.sf, s.k);
    return;
  }
  s.feats_u = undistorted_feats(s.feats_raw, cams_now(s), s.sf, s.k);
}

std::vector<long long> obs_per_camera(const std::vector<std::int64_t>& oc, size_t n) {
  std::vector<long long> c(n, 0);
  for (std::int64_t i : oc) {
    // Checked before the increment, which would otherwise write outside c. For n = 3, indices 0,
    // 2, 2 give counts 1, 0, 2.
    if (i < 0 || (size_t)i >= n)
      throw IndexError("camera index " + std::to_string(i) + " is out of range");
    ++c[(size_t)i];
  }
  return c;
}

void say(const Progress& p, const std::string& line) {
  if (p) p(line);
}

}  // namespace velmora::fennik
