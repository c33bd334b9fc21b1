#include "photo/fennik/driver.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/brasken/priority.hpp"
#include "photo/drimble/constraints.hpp"
#include "photo/fennik/attitude.hpp"
#include "photo/fennik/driver_budget.hpp"
#include "photo/fennik/driver_settings.hpp"
#include "photo/fennik/explain.hpp"
#include "photo/fennik/guided.hpp"
#include "photo/fennik/run_state.hpp"
#include "photo/fennik/sparse.hpp"
#include "photo/fennik/stages.hpp"
#include "photo/fennik/tracks.hpp"

namespace velmora::fennik {
namespace {

// A run without a checkpoint object: nothing reused, nothing stored.
class NoFeatureStore final : public FeatureStore {
 public:
  Location locate(size_t, const FeatureKey&) override { return nullptr; }
  std::optional<ImageFeatures> load(size_t, const Location&) override { return std::nullopt; }
  void save(const Location&, const ImageFeatures&) override {}
  bool reports() override { return false; }
  void partial(long long, long long) override {}
};

// The reconstruction's feature and match choices, which also key what it stores.
constexpr bool kRunSpread = false;
constexpr bool kRunRootSift = false;
// Rejected neighbour pairs matched again near their predicted epipolar lines: it only
// adds pairs that would otherwise be lost, as over forest canopy.
constexpr bool kRunGuided = true;

FeatureKey run_feature_key() {
  FeatureKey k;
  k.spread = kRunSpread;
  return k;
}
MatchParams run_match_params() {
  MatchParams p;
  p.root_sift = kRunRootSift;
  return p;
}

CamMeta cam_meta(const brasken::MetaRecord& m) {
  CamMeta c;
  c.path = m.path;
  c.lat = m.lat, c.lon = m.lon, c.alt = m.alt;
  c.yaw = m.yaw, c.pitch = m.pitch, c.roll = m.roll;
  c.w = (int)m.w, c.h = (int)m.h;
  c.dewarp = m.dewarp;
  if (!c.dewarp) c.f = m.f;
  c.pos_sigma = m.pos_sigma;
  return c;
}

FeatureMeta feature_meta(const brasken::MetaRecord& m) {
  FeatureMeta f;
  f.path = m.path;
  f.w = (int)m.w, f.h = (int)m.h;
  f.dewarp = m.dewarp;
  return f;
}

FpValue fp_stages(const std::vector<Stage>& stages) {
  std::vector<FpValue> out;
  for (const Stage& st : stages)
    out.push_back(
        FpValue::tuple({FpValue::real(st.thr), FpValue::text(st.loss), FpValue::integer(st.nfev),
                        st.cap ? FpValue::integer(*st.cap) : FpValue::none()}));
  return FpValue::list(std::move(out));
}

// Keypoints as float64, without descriptors: what every solve reads.
std::vector<ImageFeatures> solve_features(const std::vector<ImageFeatures>& feats) {
  std::vector<ImageFeatures> out(feats.size());
  for (size_t i = 0; i < feats.size(); ++i) {
    const ImageFeatures& f = feats[i];
    if (!f.present || f.pts.empty()) continue;
    cv::Mat p = f.pts.reshape(1, (int)(f.pts.total() * f.pts.channels() / 2));
    p.convertTo(out[i].pts, CV_64F);
    if (out[i].pts.cols > 2) out[i].pts = out[i].pts.colRange(0, 2).clone();
    out[i].present = true;
  }
  return out;
}

// One line for every photograph the reconstruction does not hold, in input order, with
// the reason, then the count of registered photographs among all that were given.
void report_left_out(const Progress& progress, const std::vector<InputFile>& files,
                     const std::vector<long long>& cam_of, const std::vector<ImageFeatures>& feats,
                     const std::vector<long long>& nobs, long long min_obs) {
  size_t registered = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const long long c = cam_of[i];
    std::string why;
    if (c < 0) {
      why = "khong co du lieu drone dung duoc (XMP cua DJI)";
    } else if ((size_t)c < nobs.size() && nobs[(size_t)c] >= min_obs) {
      ++registered;
      continue;
    } else if ((size_t)c < feats.size() && feats[(size_t)c].unreadable) {
      why = "khong giai ma duoc anh (tep hong hoac bi cat cut)";
    } else {
      const long long k = (size_t)c < nobs.size() ? nobs[(size_t)c] : 0;
      why = "khong dang ky duoc (" + std::to_string(k) + " quan sat, can it nhat " +
            std::to_string(min_obs) + ")";
    }
    report(progress, "  Bo qua " + files[i].text + ": " + why);
  }
  report(progress,
         "registered " + std::to_string(registered) + "/" + std::to_string(files.size()) + " anh");
}

FpValue attitude_signature(const std::vector<AttitudeFix>& fixes) {
  std::vector<FpValue> out;
  for (const AttitudeFix& f : fixes) {
    std::vector<FpValue> v{FpValue::text("R0"), FpValue::integer(f.cam)};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) v.push_back(FpValue::real(f.R0(r, c)));
    out.push_back(FpValue::list(std::move(v)));
  }
  return FpValue::list(std::move(out));
}

[[noreturn]] void not_yet(const std::string& what) {
  throw NotImplementedError("run_fennik: " + what + " is not available yet");
}

}  // namespace

Services engine_services(DriverHost& host, const DriverSettings& s) {
  Services v;
  // Whether this run's features and matches are the engine's own: only then can photographs
  // be extracted again and their pairs matched again in their place. A host that supplies
  // its own keeps what it gave.
  auto own = std::make_shared<std::pair<bool, bool>>(false, false);
  v.lower_priority = [cpus = s.cpu_count] { brasken::lower_priority(cpus); };
  v.read_meta = [bs = s.brasken](size_t, const InputFile& f) {
    std::optional<brasken::MetaRecord> m = brasken::read_meta(bs, f.fs);
    if (m) m->path = f.text;
    return m;
  };
  v.build_cams = [](const std::vector<brasken::MetaRecord>& metas) {
    std::vector<CamMeta> in;
    for (const auto& m : metas) in.push_back(cam_meta(m));
    scene::Reconstruction set = build_cams(in);
    for (size_t i = 0; i < set.cameras.size(); ++i) set.cameras[i].sigma = metas[i].pos_sigma;
    return set;
  };
  v.extract_features = [&host, own](const std::vector<scene::Camera>& cams,
                               const std::vector<brasken::MetaRecord>& metas) {
    std::vector<FeatureMeta> fm;
    std::vector<std::string> paths;
    for (size_t i = 0; i < metas.size(); ++i) {
      fm.push_back(feature_meta(metas[i]));
      paths.push_back(i < cams.size() ? cams[i].path : metas[i].path);
    }
    std::shared_ptr<FeatureStore> store;
    if (host.feature_store) store = host.feature_store(paths);
    if (!store) store = std::make_shared<NoFeatureStore>();
    const FeatureKey key = run_feature_key();
    std::vector<ImageFeatures> out = extract_features(fm, key, *store, host.progress);
    own->first = true;
    // Reused features may point into the store's memory: the run keeps its own copy.
    for (ImageFeatures& f : out) {
      f.pts = f.pts.clone();
      f.des = f.des.clone();
    }
    return out;
  };
  v.extract_dense = [own](const std::vector<scene::Camera>&,
                          const std::vector<brasken::MetaRecord>& metas,
                          const std::vector<int>& which) {
    if (!own->first || !own->second) return std::vector<ImageFeatures>();
    std::vector<FeatureMeta> fm;
    for (int c : which) fm.push_back(feature_meta(metas.at((size_t)c)));
    FeatureKey key = run_feature_key();
    key.contrast = kDenseContrast;
    // Not stored: the photographs are chosen from the matches, which a resumed run
    // finds again, and extracting a few photographs again costs little.
    NoFeatureStore none;
    return extract_features(fm, key, none, Progress());
  };
  v.candidate_pairs = [&host](const std::vector<scene::Camera>& cams) {
    std::shared_ptr<FootprintOracle> fp;
    if (host.footprints) fp = host.footprints(cams);
    return candidate_pairs(cams, kNeighbors, fp.get());
  };
  v.match_all = [&host, own, save_s = s.fennik.MATCH_SAVE_S](const std::vector<ImageFeatures>& feats,
                                                        const std::vector<Pair>& pairs,
                                                        const std::optional<std::string>& key) {
    std::shared_ptr<MatchStore> store;
    if (host.match_store) store = host.match_store(key);
    std::function<double()> interval = [save_s] { return save_s; };
    own->second = true;
    return match_all(feats, pairs, host.progress, store.get(), interval, run_match_params());
  };
  v.build_tracks = [](const PairMatches& matches, int n, const std::vector<ImageFeatures>& feats) {
    std::vector<long long> counts;
    for (const ImageFeatures& f : feats) counts.push_back(f.count());
    return build_tracks(matches, n, counts);
  };
  v.explain_failure = [fs = s.fennik, fp = s.footprint](
                          const std::vector<scene::Camera>& cams,
                          const std::vector<ImageFeatures>& feats, const std::vector<Pair>& pairs,
                          const PairMatches& matches) {
    std::vector<bool> has;
    for (const ImageFeatures& f : feats) has.push_back(f.present);
    std::vector<Pair> matched;
    for (const auto& m : matches) matched.push_back(m.first);
    return explain_failure(cams, has, pairs.size(), matched, fs, fp);
  };
  return v;
}

std::vector<FpValue> run_key_values(const std::string& mkey, long long max_points,
                                    const FpValue& seed, bool robust,
                                    const std::vector<Stage>& stages, bool est_d, const Settings& s,
                                    const FpValue& gsig, const FpValue& lidar_key) {
  std::vector<FpValue> sub;
  for (long long v : s.BA_SUB) sub.push_back(FpValue::integer(v));
  return {FpValue::text(mkey),
          FpValue::integer(max_points),
          seed,
          FpValue::boolean(robust),
          fp_stages(stages),
          FpValue::list(std::move(sub)),
          FpValue::boolean(s.BA_EXACT),
          FpValue::real(s.LSMR_TOL),
          FpValue::real(s.FOCAL_SIGMA),
          gsig,
          FpValue::boolean(s.RESCUE),
          FpValue::boolean(est_d),
          FpValue::real(s.FOCAL_SIGMA_CAL),
          FpValue::text("dz1"),
          FpValue::text(sane_tag(s.SANE_FAR)),
          lidar_key};
}

FpValue control_signature(const ControlConstraints& prep, const std::vector<std::string>& names) {
  std::vector<FpValue> nm, xs, obs;
  for (const std::string& s : names) nm.push_back(FpValue::text(s));
  // Rounded as numpy rounds: scaled, to the nearest integer with halves to even, back.
  auto r4 = [](double v) { return std::nearbyint(v * 10000.0) / 10000.0; };
  for (Eigen::Index i = 0; i < prep.X.rows(); ++i)
    xs.push_back(FpValue::list({FpValue::real(r4(prep.X(i, 0))), FpValue::real(r4(prep.X(i, 1))),
                                FpValue::real(r4(prep.X(i, 2)))}));
  for (const ControlMark& m : prep.obs)
    obs.push_back(FpValue::list(
        {FpValue::real(m.img), FpValue::real(m.u), FpValue::real(m.v), FpValue::real(m.g)}));
  return FpValue::list(
      {FpValue::list(std::move(nm)), FpValue::list(std::move(xs)), FpValue::list(std::move(obs))});
}

std::optional<PreparedControl> prepare_control(DriverHost& host, const DriverSettings& s,
                                               const std::vector<scene::Camera>& cams,
                                               const std::vector<brasken::MetaRecord>& metas,
                                               const Eigen::Vector2d& origin, long long epsg) {
  std::optional<drimble::Constraints> c;
  try {
    if (!host.control_input) throw ValueError("no control-point input");
    ControlInput ci = host.control_input();
    drimble::BaInput in;
    for (size_t i = 0; i < cams.size(); ++i) {
      in.paths.push_back(cams[i].path);
      std::optional<brasken::MetaRecord> lens;
      if (i < metas.size() && metas[i].dewarp) lens = metas[i];
      in.metas.push_back(std::move(lens));
    }
    for (const auto& m : metas) in.alt_abs.push_back({m.alt, m.abs_alt});
    in.origin = {origin[0], origin[1]};
    in.epsg = epsg;
    in.crs_spec = ci.crs;
    drimble::TargetCrs target = host.target_crs;
    if (!target)
      target = [](const std::string&, double, double) { return std::optional<std::string>(); };
    c = drimble::prepare_ba(in, ci.points, ci.marks, s.drimble, target, host.progress);
    if (host.control_prepared) host.control_prepared(ci.points);
  } catch (const Cancelled&) {
    // A stop asked for while the points are prepared ends the run like any other stop.
    throw;
  } catch (const Error& e) {
    report(host.progress, std::string("  Khong dua duoc DRIMBLE vao giai chum (") + e.what() +
                              "); se chi khop cung sau Fennik");
    return std::nullopt;
  }
  if (!c) return std::nullopt;
  PreparedControl p;
  p.prep.X = c->X;
  for (const drimble::BaObs& o : c->obs) p.prep.obs.push_back({o.cam, o.u, o.v, o.point});
  p.prep.sxy = c->sxy, p.prep.sz = c->sz, p.prep.smark = c->smark;
  p.names = c->names;
  report(host.progress, "  DRIMBLE dua vao giai chum: " + std::to_string(p.names.size()) +
                            " diem, " + std::to_string(p.prep.obs.size()) + " danh dau");
  return p;
}

std::optional<BaCheckpoint> load_ba(CheckpointStore& store, const Settings& S,
                                    const std::string& key, size_t n_cams, Random* rng,
                                    NpzArchive* raw) {
  std::optional<NpzArchive> z = store.load(S.BA_CK);
  if (!z) return std::nullopt;
  std::optional<BaCheckpoint> c = ba_from_entries(*z, key, n_cams);
  // A state the generator would refuse makes the file unusable, found before any of it
  // is taken over.
  if (c && rng && !rng->accepts(c->rng)) return std::nullopt;
  if (c && raw) *raw = std::move(*z);
  return c;
}

void save_ba(CheckpointStore& store, const Settings& S, const BaCheckpoint& c) {
  store.save(S.BA_CK, ba_entries(c));
  store.partial("fennik", phase_units(c.phase, S.BA_STEPS), S.BA_STEPS);
}

Result run_fennik(const RunInput& in, DriverHost& host, const Services& svc,
                  const DriverSettings& ds, RunFacts* facts) {
  const Settings& S = ds.fennik;
  // A host without a height source cannot honour a LiDAR request: it stops before any
  // work rather than silently ignoring it.
  if (in.has_lidar && !host.lidar_select) not_yet("LiDAR height control input");
  if (in.max_points < 0) throw ValueError("max_points must not be negative");
  if (!host.random) throw ValueError("run_fennik needs the run's random generator");
  Random& rng = *host.random;
  CheckpointStore* ck = host.checkpoint;
  auto say = [&](const std::string& line) { report(host.progress, line); };

  // ---- set-up: metadata of the usable photographs, cameras
  svc.lower_priority();
  std::vector<brasken::MetaRecord> metas;
  // Per input file: its camera index, or -1 when it carries no usable drone metadata.
  std::vector<long long> cam_of(in.files.size(), -1);
  for (size_t i = 0; i < in.files.size(); ++i) {
    std::optional<brasken::MetaRecord> m = svc.read_meta(i, in.files[i]);
    if (m) {
      cam_of[i] = (long long)metas.size();
      metas.push_back(std::move(*m));
    }
  }
  if (metas.size() < 3) throw RuntimeError("Can it nhat 3 anh co du lieu DJI.");
  scene::Reconstruction set = svc.build_cams(metas);
  const std::vector<scene::Camera>& cams = set.cameras;
  const size_t n = cams.size();
  say(std::to_string(n) + " anh, EPSG:" + std::to_string(set.epsg) + ", tam ENU (" +
      py_format(set.origin[0], ".1f") + ", " + py_format(set.origin[1], ".1f") + ")");
  std::optional<PreparedControl> pc;
  if (in.has_control) pc = prepare_control(host, ds, cams, metas, set.origin, set.epsg);

  // ---- features, pairs, matches, tracks, the budget
  std::vector<ImageFeatures> feats = svc.extract_features(cams, metas);
  if (ck) ck->done("features");
  std::vector<Pair> pairs = svc.candidate_pairs(cams);
  say(std::to_string(pairs.size()) + " cap ung vien");
  std::optional<std::string> mkey;
  if (ck && ck->active()) {
    std::vector<FpValue> keys, plist;
    for (const scene::Camera& c : cams) keys.push_back(ck->file_key(c.path));
    for (const Pair& p : pairs)
      plist.push_back(FpValue::list({FpValue::integer(p.first), FpValue::integer(p.second)}));
    // Stored matches belong to the features and the match choices they were made with.
    mkey = ck->digest({FpValue::list(std::move(keys)), FpValue::list(std::move(plist)),
                       FpValue::text(feature_key_text(run_feature_key())),
                       FpValue::text(match_key_text(run_match_params()) +
                                     (kRunGuided ? " guided" : ""))});
  }
  PairMatches matches = svc.match_all(feats, pairs, mkey);
  // Neighbours rejected on their own features get the guided pass; it is repeatable, so a
  // resumed run gives the same pairs without storing them.
  if (kRunGuided) matches = guided_second_pass(cams, feats, pairs, matches, run_match_params());
  // Photographs of poor texture whose promised pairs failed: features again at the lower
  // contrast threshold and their pairs matched again. A flight whose pairs hold is not
  // touched.
  std::vector<int> dense;
  if (svc.extract_dense) {
    const std::vector<int> sparse = sparse_photos(cams, feats, pairs, matches);
    if (!sparse.empty()) {
      dense = rescue_sparse(
          cams, sparse,
          [&](const std::vector<int>& which) { return svc.extract_dense(cams, metas, which); },
          [&](const std::vector<ImageFeatures>& f, const std::vector<Pair>& todo) {
            return svc.match_all(f, todo, std::nullopt);
          },
          kRunGuided, run_match_params(), pairs, feats, matches);
      if (!dense.empty())
        say("  Trich lai dac trung cua " + std::to_string(dense.size()) + "/" +
            std::to_string(sparse.size()) + " anh it chi tiet (nguong tuong phan " +
            py_format(kDenseContrast, "g") + ")");
    }
  }
  say(std::to_string(matches.size()) + "/" + std::to_string(pairs.size()) + " cap khop duoc");
  // The recorded attitudes against what the matches show; a wrong heading would start
  // the solve with cameras looking the wrong way.
  const std::vector<AttitudeFix> fixes = check_attitudes(cams, feats, matches, S.ATTITUDE_TOL);
  for (const AttitudeFix& f : fixes) {
    set.cameras[(size_t)f.cam].R = f.R0;
    say("  Sua huong ban dau cua " + cams[(size_t)f.cam].path + ": metadata lech " +
        py_format(f.deg, ".1f") + " do so voi anh (" + std::to_string(f.pairs) + " cap)");
  }
  if (!fixes.empty()) {
    const size_t had = matches.size();
    std::vector<int> moved;
    for (const AttitudeFix& f : fixes) moved.push_back(f.cam);
    rematch_corrected(
        cams, moved, feats, svc.candidate_pairs,
        [&](const std::vector<Pair>& extra) { return svc.match_all(feats, extra, std::nullopt); },
        kRunGuided, run_match_params(), pairs, matches);
    if (matches.size() != had)
      say("  Sau khi sua huong: " + std::to_string(matches.size()) + "/" +
          std::to_string(pairs.size()) + " cap khop duoc");
  }
  std::vector<Track> all = svc.build_tracks(matches, (int)n, feats);
  say(std::to_string(all.size()) + " track (>=2 anh)");
  std::vector<long long> lens;
  for (const Track& t : all) lens.push_back((long long)t.size());
  const BudgetCut cut = budget_cut(lens, rng.uniform((std::int64_t)all.size()), in.max_points);

  // ---- solve settings and the run fingerprint
  RunState s;
  s.cams = cams;
  s.feats_raw = solve_features(feats);
  for (size_t i : cut.keep) s.tracks0.push_back(all[i]);
  for (size_t i : cut.rest) s.rest.push_back(all[i]);
  std::vector<CamCalib> cc;
  for (const auto& m : metas)
    cc.push_back({m.calibrated, m.dewarp.has_value(), m.dist_unknown, m.lens_corrected});
  const CalFlags fl = cal_flags(cc, S.FOCAL_SIGMA_CAL);
  const std::vector<Stage> stages = build_stages(S.BA_SUB);
  for (const Stage& st : stages) {
    SolveStage x;
    x.thr = st.thr;
    x.loss = st.loss;
    x.nfev = (int)st.nfev;
    x.cap = st.cap;
    s.stages.push_back(std::move(x));
  }
  s.robust = in.robust;
  s.est_d = fl.est_d;
  s.sig_f = fl.sig_f;
  // Without lens data the principal point is as unknown as the distortion around it.
  bool any_pp = false;
  if (fl.est_d) {
    for (const auto& m : metas) {
      s.pp_free.push_back(!m.dewarp && !m.lens_corrected);
      any_pp = any_pp || s.pp_free.back();
    }
    if (!any_pp) s.pp_free.clear();
  }
  s.use_lidar = in.has_lidar && !pc;
  if (pc) s.prep = pc->prep;
  if (in.has_lidar && pc) say("  Co DRIMBLE: bo qua diem khong che tu LiDAR (DRIMBLE uu tien)");
  s.settings = S;
  std::optional<std::string> bkey;
  if (mkey && !in.seed_fingerprinted) throw TypeError("digest: the seed has no fingerprint");
  if (mkey) {
    FpValue gsig = pc ? control_signature(pc->prep, pc->names) : FpValue::none();
    std::vector<FpValue> kv =
        run_key_values(*mkey, in.max_points, in.seed, in.robust, stages, fl.est_d, S, gsig,
                       s.use_lidar ? in.lidar_key : FpValue::none());
    // Corrected starting rotations steer the whole solve; a flight without any keeps
    // the key it always had.
    if (!fixes.empty()) kv.push_back(attitude_signature(fixes));
    // So do features extracted again for photographs of poor texture.
    if (!dense.empty()) {
      std::vector<FpValue> d{FpValue::text("dense"), FpValue::real(kDenseContrast)};
      for (int c : dense) d.push_back(FpValue::integer(c));
      kv.push_back(FpValue::list(std::move(d)));
    }
    if (any_pp) kv.push_back(FpValue::text("pp"));
    bkey = ck->digest(kv);
  }

  // ---- the checkpoint: a usable stored solve is taken over and its phases skipped
  s.cam = CamParams::Zero((Eigen::Index)n, 6);
  s.sf = 0.0;
  s.k = {0.0, 0.0};
  s.tracks = s.tracks0;
  s.n_ba = 0;
  std::optional<BaCheckpoint> st;
  if (bkey) st = load_ba(*ck, S, *bkey, n, &rng);
  // Past the last stage a LiDAR run needs its stored selection: without it the rest of
  // the run would lose the height control and the lift.
  std::optional<LidarControl> ctl;
  if (st && s.use_lidar && st->phase >= kStages - 1) {
    if (!st->lidar_ctl)
      st.reset();
    else if (!st->lidar_ctl->empty() && !(ctl = ctl_from_json(*st->lidar_ctl)))
      st.reset();
  }
  if (st) {
    s.ctl = ctl.has_value();
    if (ctl && st->lidar_dz) {
      HeightControlSummary h;
      h.dz = *st->lidar_dz;
      s.last_hctl = h;
    }
    s.done_ph = st->phase;
    s.cam = st->cam;
    s.sf = st->sf;
    s.k = st->k;
    if (st->pp) s.pp = {(*st->pp)[0], (*st->pp)[1]};
    s.tracks = st->tracks;
    rng.restore(st->rng);
    if (st->pts) {
      s.pts = Points3(*st->pts);
      s.err = st->err;
      s.oc_last.assign(st->oc.begin(), st->oc.end());
      s.op.assign(st->op.begin(), st->op.end());
    }
    s.n_ba = st->n_ba ? *st->n_ba : (long long)s.tracks.size();
    s.thr_a = st->thr_a;
    for (const PnpFigure& p : st->pnp) s.pnp.push_back({p.cam, p.n, p.e});
    // The control fit of the stored solve stands until a later solve with control points.
    if (s.prep && st->drimble_shift) {
      ControlFitSummary g;
      g.shift = Eigen::Map<const Eigen::VectorXd>(st->drimble_shift->data(),
                                                  (Eigen::Index)st->drimble_shift->size());
      g.dz = st->drimble_dz.value_or(0.0);
      s.last_drimble = std::move(g);
    }
    say(resume_line(s.done_ph, S.BA_STEPS, s.tracks.size()));
  }
  if ((size_t)s.cam.rows() != n) throw ValueError("cam must hold one row per camera");
  s.feats_u = s.feats_raw;
  // Undistorted as an uninterrupted run would have them.
  if (s.est_d && s.done_ph >= 1) refresh_features(s);

  // ---- the solve
  bool halt = false;
  s.progress = host.progress;
  // A stop asked for by a progress line of a bundle adjustment waits until the running
  // phase is finished and saved.
  s.bprog = [&host, &halt](const std::string& line) {
    try {
      report(host.progress, line);
    } catch (const Cancelled&) {
      halt = true;
    }
  };
  s.cancel = host.cancel;
  s.choice = [&rng](std::int64_t m, std::int64_t size) { return rng.choice(m, size); };
  s.save_ba = [&](int phase) {
    if (bkey) {
      BaCheckpoint c;
      c.key = *bkey;
      c.phase = phase;
      c.cam = s.cam;
      c.sf = s.sf;
      c.k = s.k;
      if (!s.pp_free.empty()) c.pp = std::vector<double>{s.pp[0], s.pp[1]};
      c.tracks = s.tracks;
      c.rng = rng.state();
      if (s.pts) {
        c.pts = PointRows(*s.pts);
        c.err = s.err;
        c.oc.assign(s.oc_last.begin(), s.oc_last.end());
        c.op.assign(s.op.begin(), s.op.end());
      }
      c.n_ba = s.n_ba;
      c.thr_a = s.thr_a;
      c.has_pnp = true;
      for (const RescuePnp& p : s.pnp) c.pnp.push_back({p.cam, p.n, p.e});
      if (s.prep && s.last_drimble) {
        c.drimble_shift =
            std::vector<double>(s.last_drimble->shift.data(),
                                s.last_drimble->shift.data() + s.last_drimble->shift.size());
        c.drimble_dz = s.last_drimble->dz;
      }
      if (s.use_lidar && phase >= kStages - 1) {
        c.lidar_ctl = ctl ? ctl_to_json(*ctl) : std::string();
        if (ctl && s.last_hctl) c.lidar_dz = s.last_hctl->dz;
      }
      save_ba(*ck, S, c);
    }
    if (halt) throw Cancelled();
  };
  s.explain_failure = [&] { return svc.explain_failure(cams, feats, pairs, matches); };
  if (s.use_lidar) {
    s.lidar_select = [&](const std::vector<Track>& trs, const Points3& X) {
      std::vector<std::pair<double, double>> alt_abs;
      for (const auto& m : metas) alt_abs.push_back({m.alt, m.abs_alt});
      const double datum = drimble::datum_offset(alt_abs);
      std::vector<double> rows((size_t)X.rows() * 3);
      for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (int c = 0; c < 3; ++c) rows[(size_t)i * 3 + c] = X(i, c);
      HeightSelection sel;
      try {
        sel = host.lidar_select(rows, (long long)X.rows(), datum, set.origin, set.epsg);
      } catch (const Cancelled&) {
        throw;
      } catch (const Error& e) {
        say(std::string("  Khong chon duoc diem khong che tu LiDAR (") + e.what() +
            "); giai chum nhu thuong");
        return false;
      }
      ctl = lidar_control(sel, trs, host.lidar_sig, datum, host.progress);
      return ctl.has_value();
    };
    s.lidar_hctl = [&](const std::vector<Track>& trs) {
      return lidar_hctl(ctl ? &*ctl : nullptr, trs, s.bprog);
    };
  }
  solve_model(s);
  if (const auto w = focal_drift_line(s.sf, s.sig_f)) say(*w);
  if (facts) {
    facts->last_drimble = s.last_drimble;
    facts->last_hctl = s.last_hctl;
  }

  // ---- the result record
  ResultInput r;
  r.cams = cams_now(s);
  r.cam = s.cam;
  r.sf = s.sf;
  r.k = s.k;
  if (s.pts)
    r.pts = PointRows(*s.pts);
  else
    r.pts = PointRows(0, 3);
  for (const Track& t : s.tracks) r.track_lens.push_back((long long)t.size());
  r.err = s.err;
  r.oc.assign(s.oc_last.begin(), s.oc_last.end());
  for (const RescuePnp& p : s.pnp) r.pnp.push_back({p.cam, p.n, p.e});
  r.reg_min_obs = S.REG_MIN_OBS;
  if (pc) {
    r.prep_names = pc->names;
    if (s.last_drimble) {
      ControlFit g;
      g.shift.assign(s.last_drimble->shift.data(),
                     s.last_drimble->shift.data() + s.last_drimble->shift.size());
      g.dz = s.last_drimble->dz;
      r.gba = std::move(g);
    }
  }
  r.zshift = 0.0;
  if (ctl) {
    // The shift of this run's own controlled solves only: none of them, no shift.
    std::optional<double> dz;
    if (s.last_hctl) dz = s.last_hctl->dz;
    std::vector<double> rows(r.pts.data(), r.pts.data() + r.pts.size());
    LidarReport lc = lidar_report(*ctl, s.tracks, rows, (long long)r.pts.rows(), dz,
                                  host.lidar_check, host.progress);
    r.zshift = lc.z_shift;
    r.lidar_json = lidar_json(lc.report);
  }
  r.n_ba = s.n_ba;
  r.thr_a = s.thr_a;
  r.uncal = fl.uncal;
  r.origin = set.origin;
  r.epsg = set.epsg;
  Result rec = build_result(r);
  // The solved centres against the recorded positions: a block pulled far from precise
  // records points at a wrong recorded focal or lens, or at wrong records.
  std::vector<double> sig;
  for (const scene::Camera& c : rec.scene.cameras) sig.push_back(c.sigma);
  if (const auto w = centre_agreement_line(centre_agreement(rec.dC, sig, rec.nobs, S.REG_MIN_OBS)))
    say(*w);
  report_left_out(host.progress, in.files, cam_of, feats, rec.nobs, S.REG_MIN_OBS);
  return rec;
}

}  // namespace velmora::fennik
