/*
 * Gives the tracks left in `rest` one more triangulation with the current cameras and appends
 * those that pass to the model. Candidates sharing no observation with the model are triangulated
 * and filtered by reprojection error, then by height and ray angle; two-view tracks branch off
 * after the height test and face a tighter error limit and a comparison with the model. Tracks and
 * point rows are masked and appended together, because row i must remain the point of track i.
 */
#include "photo/fennik/final_points.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/errors.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/two_view.hpp"

namespace velmora::fennik {

namespace {

// The image index fills the high 32 bits and the keypoint index the low ones: (2, 7) gives 2 *
// 2^32 + 7 = 8589934599. Going through uint32 keeps a sign extension of the second from
// overwriting the first.
std::uint64_t obs_key(const Obs& o) {
  return ((std::uint64_t)(std::uint32_t)o.first << 32) | (std::uint32_t)o.second;
}

// Keeps the tracks and rows where `keep` is true, in order.
void apply_mask(std::vector<Track>& tr, Points3& X, const Mask& keep) {
  std::vector<Track> t2;
  // Rows are sized by counting entries equal to 1 while the loop accepts any nonzero one, so a
  // mask must hold just 0 and 1.
  Points3 X2((Eigen::Index)std::count(keep.begin(), keep.end(), 1), 3);
  Eigen::Index r = 0;
  for (size_t i = 0; i < tr.size(); ++i)
    if (keep[i]) {
      t2.push_back(std::move(tr[i]));
      X2.row(r++) = X.row((Eigen::Index)i);
    }
  tr = std::move(t2);
  X = std::move(X2);
}

void append(std::vector<Track>& tracks, Points3& pts, std::vector<Track>&& tr, const Points3& X) {
  const Eigen::Index m = pts.rows();
  pts.conservativeResize(m + X.rows(), 3);
  pts.bottomRows(X.rows()) = X;
  for (Track& t : tr) tracks.push_back(std::move(t));
}

}  // namespace

FinalPoints final_retriangulation(RunState& s) {
  FinalPoints out;
  // This comes before the check for adjusted points, so a run with nothing to do returns quietly
  // even without them.
  if (!s.robust || s.rest.empty()) return out;
  if (!s.pts || !s.thr_a)
    throw RuntimeError("final re-triangulation: the model has no adjusted points");
  out.ran = true;
  const double thr_a = *s.thr_a;
  const double min_ang = s.settings.MIN_RAY_ANGLE;
  const bool two_view = s.settings.TWO_VIEW;

  // Membership is tested by observation, not by comparing whole tracks, since a track already in
  // the model may have lost some of its views.
  std::unordered_set<std::uint64_t> used;
  for (const Track& t : s.tracks)
    for (const Obs& o : t) used.insert(obs_key(o));
  std::vector<Track> cand;
  cand.reserve(s.rest.size());
  for (const Track& t : s.rest) {
    const bool in_model =
        std::any_of(t.begin(), t.end(), [&](const Obs& o) { return used.count(obs_key(o)) > 0; });
    if (in_model)
      ++out.skipped;
    else
      cand.push_back(t);
  }

  const PoseSet ps = current_poses(s);
  std::vector<double> fpx;
  for (const scene::Camera& c : s.cams) fpx.push_back(c.K(0, 0) * (1.0 + s.sf));
  std::vector<cv::Mat> hold;
  const Keypoints kv = keypoint_views_of(s.feats_u, hold);

  std::vector<Track> tr_r, tr_2;
  Points3 X_r(0, 3), X_2(0, 3);
  if (!cand.empty()) {
    const Triangulated tri = triangulate_tracks(cand, kv, ps.K, ps.pose, s.sf, s.settings.SANE_FAR);
    const ObsErrors oe = obs_errors(cand, tri.X, kv, ps.K, ps.pose, s.sf);
    // The limit is looser here than for two-view points later: with thr_a = 1.5 an observation may
    // be off by up to 2.25 pixels.
    Filtered fr = filter_tracks(cand, tri.X, tri.ok, oe, thr_a * 1.5);
    tr_r = std::move(fr.tracks);
    X_r = std::move(fr.X);
  }
  if (!tr_r.empty()) {
    std::vector<double> z(s.pts->col(2).data(), s.pts->col(2).data() + s.pts->rows());
    if (z.empty()) throw RuntimeError("final re-triangulation: the model has no adjusted points");
    std::vector<double> z2 = z;
    // Percentiles keep a few stray points from stretching the band. With zlo = 100 and zhi = 180,
    // heights strictly between 85 and 195 pass.
    const double zlo = np_percentile(z, 0.5), zhi = np_percentile(z2, 99.5);
    Mask inz(tr_r.size()), n3(tr_r.size()), keep(tr_r.size());
    for (size_t i = 0; i < tr_r.size(); ++i) {
      const double zi = X_r((Eigen::Index)i, 2);
      inz[i] = zi > zlo - 15.0 && zi < zhi + 15.0;
      n3[i] = tr_r[i].size() >= 3;
      keep[i] = n3[i] && inz[i];
    }
    if (two_view) {
      Mask two(tr_r.size());
      for (size_t i = 0; i < tr_r.size(); ++i) two[i] = inz[i] && !n3[i];
      // Copied before tr_r is masked below, because apply_mask moves the kept tracks out and
      // discards the rest.
      tr_2 = tr_r;
      X_2 = X_r;
      apply_mask(tr_2, X_2, two);
    }
    apply_mask(tr_r, X_r, keep);
  }
  if (!tr_r.empty()) {
    const std::vector<double> ang = ray_angles(tr_r, X_r, ps.C);
    Mask keep(tr_r.size());
    for (size_t i = 0; i < tr_r.size(); ++i) keep[i] = ang[i] >= min_ang;
    apply_mask(tr_r, X_r, keep);
  }
  if (!tr_2.empty()) {
    // The errors are computed anew because filtering renumbered the tracks, so the indices in oe
    // no longer fit. The worst view decides: errors of 0.4 and 1.8 passed the 2.25 limit but fail
    // at thr_a = 1.5.
    const ObsErrors e2 = obs_errors(tr_2, X_2, kv, ps.K, ps.pose, s.sf);
    std::vector<double> emax(tr_2.size(), 0.0);
    for (size_t j = 0; j < e2.err.size(); ++j) {
      double& m = emax[(size_t)e2.ot[j]];
      m = std::max(m, e2.err[j]);
    }
    const std::vector<double> ang = ray_angles(tr_2, X_2, ps.C);
    Mask keep(tr_2.size());
    for (size_t i = 0; i < tr_2.size(); ++i) keep[i] = emax[i] <= thr_a && ang[i] >= min_ang;
    apply_mask(tr_2, X_2, keep);
    // Judged against the adjusted model before anything is appended; too small a model
    // (or no candidate left) accepts nothing and draws nothing.
    const Mask k2 = judge_two_view(tr_2, X_2, s.tracks, *s.pts, ps.C, fpx, s.choice);
    apply_mask(tr_2, X_2, k2);
  }
  Points3& pts = *s.pts;
  // Counted before the tracks are moved away. The multi-view points go in first, so the two-view
  // ones form the end of the model.
  out.added = tr_r.size();
  out.added2 = tr_2.size();
  if (!tr_r.empty()) append(s.tracks, pts, std::move(tr_r), X_r);
  if (!tr_2.empty()) append(s.tracks, pts, std::move(tr_2), X_2);

  // The count of `rest` includes the skipped tracks, and the total is read after appending; the
  // line is reported even when nothing was added.
  std::string line = "  Tam giac hoa lai: them " + std::to_string(out.added) + " diem tu " +
                     std::to_string(s.rest.size()) + " track chua dung";
  if (two_view) line += ", them " + std::to_string(out.added2) + " diem chi thay o 2 anh";
  line += " (tong " + std::to_string(pts.rows()) + " diem)";
  say(s.progress, line);
  return out;
}

}  // namespace velmora::fennik
