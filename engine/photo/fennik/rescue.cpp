/*
 * Repairs a solved model in place: a round counts observations per camera from oc_last, has the
 * under-observed cameras resected straight into s.cam, and solves again with tracks drawn from
 * tracks0 and rest. The snapshot is taken after the resection and before the first solve, so
 * undoing a round drops the solve but leaves the new poses. During the solves s.cams carries
 * loosened sigmas, and the run's own cameras return before the result is judged. An accepted round
 * leads on to the next; a rejected one ends the rescue, and its PnP errors may still earn entries
 * in s.pnp.
 */
#include "photo/fennik/rescue.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/resection.hpp"
#include "photo/fennik/two_view.hpp"

namespace velmora::fennik {

namespace {

// Everything a rejected re-solve must give back, the solve summaries included: a
// rejected solve must not leave its control-point or height-control figures behind.
struct Backup {
  CamParams cam;
  double sf;
  std::optional<Points3> pts;
  std::vector<double> err;
  std::vector<std::int64_t> oc_last, op;
  std::vector<double> k;
  std::array<double, 2> pp;
  std::vector<Track> tracks;
  std::vector<ImageFeatures> feats_u;
  std::optional<ControlFitSummary> last_drimble;
  std::optional<HeightControlSummary> last_hctl;
};

Backup backup_of(const RunState& s) {
  return {s.cam, s.sf, s.pts,    s.err,     s.oc_last,      s.op,
          s.k,   s.pp, s.tracks, s.feats_u, s.last_drimble, s.last_hctl};
}

// Moves the members out of `b`, so a backup serves for one restore.
void restore(RunState& s, Backup&& b) {
  s.cam = std::move(b.cam);
  s.sf = b.sf;
  s.pts = std::move(b.pts);
  s.err = std::move(b.err);
  s.oc_last = std::move(b.oc_last);
  s.op = std::move(b.op);
  s.k = std::move(b.k);
  s.pp = b.pp;
  s.tracks = std::move(b.tracks);
  s.feats_u = std::move(b.feats_u);
  s.last_drimble = std::move(b.last_drimble);
  s.last_hctl = std::move(b.last_hctl);
}

// numpy's median of err[i] over the observations whose camera is not weak (all when
// `weak` is null).
double median_outside(const std::vector<double>& err, const std::vector<std::int64_t>& oc,
                      const std::set<int>* weak, size_t* n_sel) {
  std::vector<double> v;
  for (size_t i = 0; i < err.size() && i < oc.size(); ++i)
    if (!weak || !weak->count((int)oc[i])) v.push_back(err[i]);
  // Lets the caller tell a median of real errors from one over an empty selection.
  if (n_sel) *n_sel = v.size();
  return np_median(v);
}

ResectSettings resect_settings(const RunState& s) { return ResectSettings(s.settings); }

// A camera whose position correction is far beyond its GPS sigma (a PnP resection moved
// it tens of metres, in this cycle or in an accepted earlier one) has a GPS position that
// is shown wrong: a re-solve that kept pulling it to that position with an RTK sigma of
// centimetres would drag it straight back and lose its observations again. Its prior is
// widened to the distance, so the photographs decide where it is.
std::vector<scene::Camera> cams_for_resolve(const RunState& s) {
  std::vector<scene::Camera> out = s.cams;
  for (size_t i = 0; i < out.size(); ++i) {
    const double d = s.cam.row((Eigen::Index)i).segment<3>(3).norm();
    // Both limits must be passed. With sigma 0.02 and d = 40, 40 > 0.4 and sigma becomes 40; with
    // sigma 3 the limit is 60 and it stays 3; with sigma 0.02 and d = 0.8 the 1.0 floor keeps it.
    if (d > 1.0 && d > 20.0 * out[i].sigma) out[i].sigma = d;
  }
  return out;
}

// Puts `cams` in the state for the lifetime of the guard, the run's own back afterwards.
class CamsSwap {
 public:
  // `cams` arrives by value, so a list computed from s.cams is finished before own_ empties
  // s.cams.
  CamsSwap(RunState& s, std::vector<scene::Camera> cams) : s_(s), own_(std::move(s.cams)) {
    s_.cams = std::move(cams);
  }
  // Also runs when a solve throws, so the loosened sigmas do not outlive the re-solve.
  ~CamsSwap() { s_.cams = std::move(own_); }
  CamsSwap(const CamsSwap&) = delete;
  CamsSwap& operator=(const CamsSwap&) = delete;

 private:
  RunState& s_;
  std::vector<scene::Camera> own_;
};

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Which resections count as retained on the restored model: a resection is kept when
// its inlier error is no worse than PnP achieves on ordinary well-registered cameras.
void retain_resections(RunState& s, const std::vector<Track>& tracks_all,
                       const std::vector<int>& fixed, const std::map<int, Eigen::VectorXd>& st_pnp,
                       double thr_a) {
  const long long reg = s.settings.REG_MIN_OBS;
  const size_t n = s.n_cams();
  // Reads the restored oc_last, in which the resected cameras still count as weak and so cannot
  // serve as references.
  const std::vector<long long> nb = obs_per_camera(s.oc_last, n);
  std::vector<char> good(n, 0);
  std::vector<int> good_idx;
  for (size_t i = 0; i < n; ++i)
    if (nb[i] >= reg) {
      good[i] = 1;
      good_idx.push_back((int)i);
    }
  const std::vector<Pose> pose = poses_from_params(s.cams, s.cam);
  // At most 20 reference cameras, to bound the number of PnP runs.
  const std::int64_t m = std::min<std::int64_t>((std::int64_t)good_idx.size(), 20);
  std::vector<std::int64_t> pick;
  if (s.choice)
    pick = s.choice((std::int64_t)good_idx.size(), m);
  else if (m > 0)
    throw RuntimeError("the run has no random generator");
  const ResectSettings rs = resect_settings(s);
  std::vector<double> ec;
  for (std::int64_t pi : pick) {
    if (pi < 0 || pi >= (std::int64_t)good_idx.size())
      throw IndexError("the generator drew an index out of range");
    const int q = good_idx[(size_t)pi];
    std::vector<char> g2 = good;
    // Leave-one-out: q is resected from points of the other good cameras, as a weak camera would
    // be.
    g2[(size_t)q] = 0;
    const PnpResult r = pnp_one(rs, cams_now(s), pose, s.sf, s.feats_u, tracks_all, g2, q);
    if (!r.ok) continue;
    std::vector<double> in;
    for (Eigen::Index j = 0; j < r.e.size(); ++j)
      if (r.e[j] <= thr_a) in.push_back(r.e[j]);
    if ((long long)in.size() >= reg) ec.push_back(np_median(in));
  }
  // With fewer than five references the limit is 0.0, so a median of, say, 0.6 px is turned down
  // and practically nothing is retained.
  const double lim = ec.size() >= 5 ? np_percentile(ec, 95.0) : 0.0;
  for (int w : fixed) {
    auto it = st_pnp.find(w);
    if (it == st_pnp.end()) continue;
    std::vector<double> in;
    for (Eigen::Index j = 0; j < it->second.size(); ++j)
      if (it->second[j] <= thr_a) in.push_back(it->second[j]);
    const long long cnt = (long long)in.size();
    if (cnt < reg) continue;
    const double med = np_median(in);
    // Written as a negation so that a NaN median is turned down too.
    if (!(med <= lim)) continue;
    // Updates an existing entry instead of adding a second one for the same camera.
    auto e =
        std::find_if(s.pnp.begin(), s.pnp.end(), [w](const RescuePnp& p) { return p.cam == w; });
    if (e != s.pnp.end()) {
      e->n = cnt;
      e->e = med;
    } else {
      s.pnp.push_back({w, cnt, med});
    }
  }
  say(s.bprog ? s.bprog : s.progress,
      "  Giu vi tri PnP cho " + std::to_string(s.pnp.size()) + "/" + std::to_string(fixed.size()) +
          " anh dinh vi lai (du >= " + std::to_string(reg) +
          " diem khop <= " + py_format(thr_a, ".2f") + "px, sai so <= " + py_format(lim, ".2f") +
          "px), khong giai chum lai mo hinh");
}

}  // namespace

void weak_camera_rescue(RunState& s) {
  if (!s.robust) return;
  const int P = (int)s.stages.size();
  // First round still to run. With four stages, done_ph 4 gives 0, 5 gives 1, and 6 or 7 gives 2
  // or 3, which returns at once.
  const int r0 = s.done_ph < P + 1 ? 0 : s.done_ph - P;
  if (r0 >= 2) return;
  if (!s.thr_a) throw RuntimeError("weak-camera rescue: the adaptive threshold is not set");
  const double thr_a = *s.thr_a;
  const long long reg = s.settings.REG_MIN_OBS;
  const size_t n = s.n_cams();
  const Progress& bp = s.bprog ? s.bprog : s.progress;
  auto save = [&](int ph) {
    if (s.save_ba) s.save_ba(ph);
  };

  for (int round = r0; round < 2; ++round) {
    // Counted afresh in each round, since an accepted solve replaces oc_last.
    const std::vector<long long> nob = obs_per_camera(s.oc_last, n);
    std::set<int> weak;
    for (size_t i = 0; i < n; ++i)
      if (nob[i] < reg) weak.insert((int)i);
    if (weak.empty()) {
      save(P + 3);
      return;
    }

    // Starts from tracks0, not s.tracks, so tracks the filters dropped can come back now that the
    // poses have changed.
    std::vector<Track> tracks_all = s.tracks0;
    if (s.settings.RESCUE)
      for (const Track& t : s.rest)
        for (const Obs& o : t)
          if (weak.count(o.first)) {
            tracks_all.push_back(t);
            // One weak camera is enough; going on would add the same track again for a second one.
            break;
          }
    std::map<int, Eigen::VectorXd> st_pnp;
    // Writes the new poses into s.cam and hands the per-point errors to st_pnp, which
    // retain_resections needs if the round is rejected.
    const std::vector<int> fixed =
        resect_weak(resect_settings(s), cams_now(s), s.cam, s.sf, s.feats_u, tracks_all, nob,
                    s.progress, reg, [&](int w, const Eigen::VectorXd& e) { st_pnp[w] = e; });
    if (fixed.empty()) {
      save(P + 3);
      return;
    }

    // Must follow resect_weak: a backup taken earlier would bring the displaced poses back on
    // rejection.
    Backup bak = backup_of(s);
    std::vector<Track> tr3 = tracks_all;
    std::optional<CamsSwap> loose;
    // Needs the resected s.cam, because the widening is measured from its new offsets.
    loose.emplace(s, cams_for_resolve(s));
    struct Step {
      double thr;
      bool last;
    };
    // Thresholds tighten from 40 px to 8 px to thr_a, so that a rough pose does not lose its
    // observations before a solve has improved it. Each step triangulates with the poses of the
    // previous solve, and tr3 carries over, so what one step filters out does not return in the
    // next.
    for (const Step st : {Step{40.0, false}, Step{8.0, false}, Step{thr_a, true}}) {
      const PoseSet ps = current_poses(s);
      std::vector<cv::Mat> hold;
      const Keypoints kv = keypoint_views_of(s.feats_u, hold);
      const Triangulated tri =
          triangulate_tracks(tr3, kv, ps.K, ps.pose, s.sf, s.settings.SANE_FAR);
      const ObsErrors oe = obs_errors(tr3, tri.X, kv, ps.K, ps.pose, s.sf);
      Filtered f3 = filter_tracks(tr3, tri.X, tri.ok, oe, st.thr);
      tr3 = std::move(f3.tracks);
      // Leaving here always ends in rejection, because the acceptance test asks for the same 50
      // tracks.
      if (tr3.size() < 50) break;
      BundleOptions opt = base_options(s);
      opt.max_nfev = st.last ? 30 : 40;
      opt.loss_scale = st.last ? 1.0 : 1.5;
      opt.est_k = s.est_d;
      // Declared outside the `if` because opt.hctl points into it until run_bundle returns.
      std::optional<HeightControl> hc;
      if (st.last) {
        opt.exact = exact_wanted(s);
        if (s.prep) opt.drimble = &*s.prep;
        hc = height_control_for(s, tr3);
        if (hc) opt.hctl = &*hc;
      }
      take_solve(s, run_bundle(s, tr3, f3.X, opt));
      if (s.est_d) refresh_features(s);
    }

    // The run's own cameras must be back before retain_resections or the next round reads s.cams.
    loose.reset();
    const std::vector<long long> nob2 = obs_per_camera(s.oc_last, n);
    bool better = false;
    if (s.settings.RESCUE) {
      size_t n_old = 0;
      // The weak cameras are left out because their errors would blur the comparison; the question
      // is whether the others suffered. n_old counts the observations behind m_new. An old median
      // of 0.50 px allows a new one up to 0.60 px.
      const double m_new = median_outside(s.err, s.oc_last, &weak, &n_old);
      const double m_old = median_outside(bak.err, bak.oc_last, &weak, nullptr);
      better = n_old > 0 && m_new <= 1.2 * m_old;  // NaN compares false: not better
    } else {
      better = median_outside(s.err, s.oc_last, nullptr, nullptr) <=
               1.2 * median_outside(bak.err, bak.oc_last, nullptr, nullptr);
    }

    if (tr3.size() >= 50 && better) {
      // s.tracks changes only on acceptance; until then the filtered set lives in tr3.
      s.tracks = std::move(tr3);
      std::string list;
      for (size_t i = 0; i < n; ++i)
        if (nob[i] < reg) {
          if (!list.empty()) list += ", ";
          list += file_name(s.cams[i].path) + " " + std::to_string(nob2[i]);
        }
      say(bp, "  Giai lai sau khi dinh vi lai: " + std::to_string(s.tracks.size()) +
                  " diem; quan sat cua anh da dinh vi lai: " + list);
      // Round 0 saves P + 1 and round 1 saves P + 2, the values from which r0 is worked out on
      // resuming.
      save(P + 1 + round);
      continue;
    }

    restore(s, std::move(bak));
    say(bp, "  Giai lai sau khi dinh vi lai khong tot hon; giu ket qua cu");
    // Must come after restore, since it reads oc_last, cam and feats_u of the model that stays.
    if (s.settings.RESCUE) retain_resections(s, tracks_all, fixed, st_pnp, thr_a);
    save(P + 3);
    return;
  }
}

}  // namespace velmora::fennik
