/*
 * Removes observations and points that disagree with the last solve, then decides whether the loss
 * justifies solving once more. The stored errors set a pixel threshold, the solved camera centres
 * set a plausibility mask over the points, and both feed one filter plan. The filtered tracks
 * enter the run state only together with a new solve; otherwise the old tracks and model stay.
 */
#include "photo/fennik/outliers.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/fennik/filters.hpp"

namespace velmora::fennik {

double adaptive_threshold(std::vector<double> err) {
  // The median length of a 2-D error with independent normal components is sqrt(2 ln 2)
  // times their common sigma.
  const double s_est = np_median(err) / 1.1774;
  // A median of 0.5 px gives 1.49 px; 0.2 px gives 0.59, raised to 1; 1.5 px gives 4.46, cut to 3.
  const double t = 3.5 * s_est;
  // std::clamp has no defined result for NaN, so it must not get that far.
  if (std::isnan(t)) return t;
  return std::clamp(t, 1.0, 3.0);
}

void adaptive_filter(RunState& s) {
  const int P = (int)s.stages.size();
  if (!s.robust || s.done_ph >= P) return;
  // The three arrays run in parallel, one entry per observation, and the plan below reads them
  // with a single length.
  if (!s.pts || s.err.size() != s.op.size() || s.err.size() != s.oc_last.size())
    throw RuntimeError("adaptive filter: the model has no complete solve to filter");
  const Points3& pts = *s.pts;
  const double thr_a = adaptive_threshold(s.err);
  s.thr_a = thr_a;

  const size_t n = s.n_cams();
  Points3 C((Eigen::Index)n, 3);
  // The solve stores each centre as an offset in columns 3 to 5, so the start centre is added
  // back.
  for (size_t i = 0; i < n; ++i)
    C.row((Eigen::Index)i) =
        (s.cams[i].C + s.cam.row((Eigen::Index)i).segment<3>(3).transpose()).transpose();
  const Mask sane = sane_points(pts, C, nullptr, s.settings.SANE_FAR);
  size_t n_bad = 0;
  for (auto v : sane) n_bad += v ? 0 : 1;

  // The solve's point index names the track and its camera index the image.
  const FilterPlan plan = filter_plan(s.tracks, sane.data(), sane.size(), s.err.data(), s.op.data(),
                                      s.oc_last.data(), s.err.size(), thr_a);
  Filtered f2 = apply_plan(s.tracks, pts, plan);

  if (!sane.empty() && n_bad > 0)
    say(s.progress,
        "  Bo " + std::to_string(n_bad) +
            " diem nam ngoai khung hop ly quanh camera (dung tu it anh, tia gan song song)");

  const size_t n2 = f2.tracks.size(), n1 = s.tracks.size();
  // With 1000 tracks, 999 left is not below 999 and solves only if a point was implausible; 998
  // left always solves.
  const bool resolve = n2 >= 50 && n2 < n1 && ((double)n2 < 0.999 * (double)n1 || n_bad > 0);
  if (resolve) {
    const size_t n_obs0 = s.err.size();
    BundleOptions opt = base_options(s);
    opt.max_nfev = 30;
    opt.loss_scale = 1.0;
    opt.est_k = s.est_d;
    opt.exact = exact_wanted(s);
    if (s.prep) opt.drimble = &*s.prep;
    // opt keeps a bare pointer to this value, so it must outlive run_bundle.
    std::optional<HeightControl> hc = height_control_for(s, f2.tracks);
    if (hc) opt.hctl = &*hc;
    take_solve(s, run_bundle(s, f2.tracks, f2.X, opt));
    if (s.est_d) refresh_features(s);
    // Moved last, because the solve and the height control are built from f2.tracks.
    s.tracks = std::move(f2.tracks);
    say(s.bprog ? s.bprog : s.progress,
        "  Loc ngoai le thich nghi (nguong " + py_format(thr_a, ".2f") + "px): bo " +
            std::to_string((long long)n_obs0 - (long long)s.err.size()) + " quan sat, giai lai");
  }
  // Reached without a re-solve too, so the phase counts as done either way.
  if (s.save_ba) s.save_ba(P);
}

}  // namespace velmora::fennik
