// run_fennik on a synthetic block through stand-in services and an in-memory host: the
// order of the steps, the budget's draw, the run fingerprint, the stop held back until
// the running phase is saved, and a resumed run that ends where an uninterrupted one does.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "base/errors.hpp"
#include "photo/fennik/driver.hpp"
#include "photo/fennik/solve_scene_test.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

std::string text_of(const FpValue& v) {
  using K = FpValue::Kind;
  std::ostringstream o;
  switch (v.kind) {
    case K::None:
      return "N";
    case K::Bool:
      return v.b ? "T" : "F";
    case K::Int:
      o << "i" << v.i;
      return o.str();
    case K::Float:
      o.precision(17);
      o << "f" << v.f;
      return o.str();
    case K::Text:
      return "s" + v.s;
    case K::List:
    case K::Tuple:
      o << (v.kind == K::List ? "[" : "(");
      for (const FpValue& x : v.items) o << text_of(x) << ",";
      o << (v.kind == K::List ? "]" : ")");
      return o.str();
  }
  return "?";
}

class MemStore final : public CheckpointStore {
 public:
  bool active() override { return true; }
  std::optional<NpzArchive> load(const std::string& name) override {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void save(const std::string& name, const NpzArchive& z) override { files[name] = z; }
  void partial(const std::string& stage, long long done, long long) override {
    marks.push_back(stage + ":" + std::to_string(done));
  }
  void done(const std::string& stage, const std::optional<std::string>&) override {
    marks.push_back(stage + ":done");
  }
  std::string digest(const std::vector<FpValue>& values) override {
    digests.push_back(values);
    return text_of(FpValue::list(values));
  }
  FpValue file_key(const std::string& path) override { return FpValue::text(path); }

  std::map<std::string, NpzArchive> files;
  std::vector<std::string> marks;
  std::vector<std::vector<FpValue>> digests;
};

class StdRandom final : public Random {
 public:
  std::vector<std::int64_t> choice(std::int64_t n, std::int64_t size) override {
    calls.push_back("choice " + std::to_string(n));
    std::vector<std::int64_t> v((size_t)n);
    std::iota(v.begin(), v.end(), 0);
    for (std::int64_t i = 0; i < size; ++i)
      std::swap(v[(size_t)i],
                v[(size_t)std::uniform_int_distribution<std::int64_t>(i, n - 1)(gen)]);
    v.resize((size_t)size);
    return v;
  }
  std::vector<double> uniform(std::int64_t n) override {
    calls.push_back("uniform " + std::to_string(n));
    std::vector<double> v((size_t)n);
    for (double& x : v) x = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    return v;
  }
  std::string state() override {
    std::ostringstream o;
    o << gen;
    return o.str();
  }
  void restore(const std::string& s) override {
    std::istringstream i(s);
    i >> gen;
  }
  bool accepts(const std::string& s) override { return !s.empty(); }

  std::mt19937_64 gen{11};
  std::vector<std::string> calls;
};

// A flight of the synthetic block: every step hands over the scene's own records.
struct Flight {
  fennik::testing::Scene sc = fennik::testing::make_scene({});
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  size_t without_meta = 0;  // inputs from this index on carry no metadata (0: none)
  std::function<void(const std::string&)> on_line;

  RunInput input() const {
    RunInput in;
    for (const scene::Camera& c : sc.s.cams) in.files.push_back({c.path, c.path});
    in.max_points = 30000;
    in.seed = FpValue::integer(0);
    in.robust = false;
    return in;
  }
  Services services() {
    Services v;
    v.lower_priority = [this] { steps.push_back("prio"); };
    v.read_meta = [this](size_t i, const InputFile& f) -> std::optional<brasken::MetaRecord> {
      steps.push_back("meta " + std::to_string(i));
      if (without_meta && i >= without_meta) return std::nullopt;
      brasken::MetaRecord m;
      m.path = f.text;
      m.calibrated = true;
      return m;
    };
    v.build_cams = [this](const std::vector<brasken::MetaRecord>& metas) {
      steps.push_back("cams " + std::to_string(metas.size()));
      scene::Reconstruction set;
      set.cameras = sc.s.cams;
      set.origin = {500000.04, 1200000.06};
      set.epsg = 32648;
      return set;
    };
    v.extract_features = [this](const std::vector<scene::Camera>&,
                                const std::vector<brasken::MetaRecord>&) {
      steps.push_back("feats");
      return sc.s.feats_raw;
    };
    v.candidate_pairs = [this](const std::vector<scene::Camera>&) {
      steps.push_back("pairs");
      return std::vector<Pair>{{0, 1}, {1, 2}};
    };
    v.match_all = [this](const std::vector<ImageFeatures>&, const std::vector<Pair>& p,
                         const std::optional<std::string>& key) {
      steps.push_back(key ? "match keyed" : "match");
      return PairMatches{{p[0], MatchIdx(0, 2)}};
    };
    v.build_tracks = [this](const PairMatches&, int, const std::vector<ImageFeatures>&) {
      steps.push_back("tracks");
      return sc.s.tracks0;
    };
    v.explain_failure = [](auto&&...) { return std::string("\nwhy"); };
    return v;
  }
  DriverHost host(Random* rng, CheckpointStore* ck) {
    DriverHost h;
    h.progress = [this](const std::string& l) {
      lines.push_back(l);
      if (on_line) on_line(l);
    };
    h.random = rng;
    h.checkpoint = ck;
    return h;
  }
  DriverSettings settings() const {
    DriverSettings ds;
    ds.fennik.RESCUE = false;
    return ds;
  }
  Result run(Random* rng, CheckpointStore* ck, RunInput in) {
    DriverHost h = host(rng, ck);
    return run_fennik(in, h, services(), settings());
  }
  Result run(Random* rng, CheckpointStore* ck) { return run(rng, ck, input()); }
};

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST(DriverRun, StepsInOrderBudgetDrawFirstAndResult) {
  Flight fl;
  StdRandom rng;
  RunInput in = fl.input();
  in.max_points = 400;
  Result r = fl.run(&rng, nullptr, in);
  const size_t n = fl.sc.s.cams.size();
  ASSERT_GE(fl.steps.size(), n + 6);
  EXPECT_EQ(fl.steps[0], "prio");
  EXPECT_EQ(fl.steps[1], "meta 0");
  EXPECT_EQ(fl.steps[n + 1], "cams " + std::to_string(n));
  EXPECT_EQ(std::vector<std::string>(fl.steps.begin() + (long)n + 2, fl.steps.end()),
            (std::vector<std::string>{"feats", "pairs", "match", "tracks"}));
  EXPECT_EQ(fl.lines[0], std::to_string(n) + " anh, EPSG:32648, tam ENU (500000.0, 1200000.1)");
  EXPECT_EQ(fl.lines[1], "2 cap ung vien");
  EXPECT_EQ(fl.lines[2], "1/2 cap khop duoc");
  // The budget's noise is the generator's first draw, one value per track.
  ASSERT_FALSE(rng.calls.empty());
  EXPECT_EQ(rng.calls[0], "uniform " + std::to_string(fl.sc.s.tracks0.size()));
  EXPECT_EQ(r.n_tracks_ba, 400);
  ASSERT_EQ(r.scene.size(), n);
  EXPECT_EQ(r.scene.cameras[3].path, fl.sc.s.cams[3].path);
  EXPECT_EQ(r.scene.epsg, 32648);
  EXPECT_LT(r.err_med, 1.0);
}

TEST(DriverRun, RefusalsAndTooFewPhotographs) {
  Flight fl;
  StdRandom rng;
  fl.without_meta = 2;
  try {
    fl.run(&rng, nullptr);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Can it nhat 3 anh co du lieu DJI.");
  }
  EXPECT_EQ(fl.steps.back(),
            "meta " + std::to_string(fl.sc.s.cams.size() - 1));  // every input read once
  EXPECT_TRUE(fl.lines.empty());
  for (int which = 1; which < 3; ++which) {
    Flight f2;
    RunInput in = f2.input();
    if (which == 1) in.has_lidar = true;
    if (which == 2) in.max_points = -1;
    if (which < 2)
      EXPECT_THROW(f2.run(&rng, nullptr, in), NotImplementedError);
    else
      EXPECT_THROW(f2.run(&rng, nullptr, in), ValueError);
    EXPECT_TRUE(f2.steps.empty());  // before any work
  }
}

TEST(DriverRun, FingerprintCoversWhatSteersTheSolve) {
  Settings s;
  const std::vector<Stage> st = build_stages(s.BA_SUB);
  auto key = [&](const Settings& x, long long seed, bool robust, bool est_d) {
    return text_of(
        FpValue::list(run_key_values("m", 30000, FpValue::integer(seed), robust, st, est_d, x)));
  };
  const std::string base = key(s, 0, true, false);
  EXPECT_EQ(key(s, 0, true, false), base);
  EXPECT_NE(key(s, 1, true, false), base);
  EXPECT_NE(key(s, 0, false, false), base);
  EXPECT_NE(key(s, 0, true, true), base);
  Settings t = s;
  t.TWO_VIEW = !t.TWO_VIEW;
  t.RESCUE_PASSES = 3;
  EXPECT_EQ(key(t, 0, true, false), base);  // not part of the fingerprint
  for (int which = 0; which < 6; ++which) {
    Settings u = s;
    if (which == 0) u.FOCAL_SIGMA_CAL = 0.001;
    if (which == 1) u.BA_EXACT = false;
    if (which == 2) u.LSMR_TOL = 1e-5;
    if (which == 3) u.FOCAL_SIGMA = 0.01;
    if (which == 4) u.RESCUE = false;
    if (which == 5) u.SANE_FAR = 5.0;
    EXPECT_NE(key(u, 0, true, false), base) << which;
  }
}

TEST(DriverRun, UncalibratedPhotographsEstimateTheLens) {
  Flight fl;
  StdRandom rng;
  MemStore ck;
  Services svc = fl.services();
  auto inner = svc.read_meta;
  svc.read_meta = [inner](size_t i, const InputFile& f) {
    auto m = inner(i, f);
    if (i == 1) m->calibrated = false;  // neither calibrated nor with lens data
    return m;
  };
  DriverHost h = fl.host(&rng, &ck);
  Result r = run_fennik(fl.input(), h, svc, fl.settings());
  EXPECT_TRUE(r.uncalibrated);
  ASSERT_EQ(ck.digests.size(), 2u);  // the match key, then the run key
  EXPECT_TRUE(ck.digests[1][11].b);  // est_d
  EXPECT_EQ(fl.steps.back(), "tracks");
}

TEST(DriverRun, StopHeldUntilThePhaseIsSavedAndTheResumedRunEndsTheSame) {
  Flight whole;
  StdRandom rng0;
  MemStore ck0;
  const Result want = whole.run(&rng0, &ck0);

  // A stop raised by a bundle-adjustment line of stage 2 comes once stage 2 is saved.
  Flight fl;
  StdRandom rng;
  MemStore ck;
  int stage = 0;
  fl.on_line = [&](const std::string& l) {
    if (starts(l, "giai doan ")) ++stage;
    if (stage == 2 && starts(l, "  BA:")) throw Cancelled();
  };
  EXPECT_THROW(fl.run(&rng, &ck), Cancelled);
  ASSERT_EQ(ck.digests.size(), 2u);
  std::optional<BaCheckpoint> c =
      load_ba(ck, Settings{}, text_of(FpValue::list(ck.digests[1])), 0, &rng);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->phase, 1);
  EXPECT_EQ(ck.marks.back(), "fennik:2");

  // Resumed: the finished phases are skipped and the result is the uninterrupted one.
  Flight again;
  StdRandom rng2;
  rng2.gen.seed(999);  // the stored generator state takes over
  const Result got = again.run(&rng2, &ck);
  EXPECT_TRUE(std::any_of(again.lines.begin(), again.lines.end(),
                          [](const std::string& l) { return starts(l, "Chạy tiếp: "); }));
  for (size_t i = 0; i < want.scene.size(); ++i) {
    EXPECT_EQ(got.scene.cameras[i].C, want.scene.cameras[i].C);
    EXPECT_EQ(got.scene.cameras[i].R, want.scene.cameras[i].R);
  }
  EXPECT_EQ(got.scene.points, want.scene.points);
  EXPECT_EQ(got.err, want.err);
}

// The bundle record is stored and looked for under the settings' name, its phase counted in
// the settings' steps.
TEST(DriverRun, BundleCheckpointFollowsTheSettingsNameAndSteps) {
  Settings S;
  S.BA_CK = "other.npz";
  S.BA_STEPS = 3;
  BaCheckpoint c;
  c.key = "k";
  c.phase = 4;
  c.cam = CamParams::Zero(2, 6);
  c.rng = "{}";
  MemStore ck;
  save_ba(ck, S, c);
  ASSERT_EQ(ck.files.size(), 1u);
  EXPECT_EQ(ck.files.count("other.npz"), 1u);
  EXPECT_EQ(ck.marks, std::vector<std::string>{"fennik:3"});  // 5 of the default 6
  ASSERT_TRUE(load_ba(ck, S, "k", 2, nullptr));
  EXPECT_EQ(load_ba(ck, S, "k", 2, nullptr)->phase, 4);
  EXPECT_FALSE(load_ba(ck, Settings{}, "k", 2, nullptr));  // looked for under its own name
}

TEST(DriverRun, OtherErrorsAreNotHeldAndNoStoreStillStops) {
  {
    Flight fl;
    StdRandom rng;
    MemStore ck;
    fl.on_line = [](const std::string& l) {
      if (starts(l, "  BA:")) throw ZeroDivisionError("division by zero");
    };
    EXPECT_THROW(fl.run(&rng, &ck), ZeroDivisionError);
    EXPECT_TRUE(ck.files.empty());  // the phase was not saved
  }
  {
    Flight fl;
    StdRandom rng;
    fl.on_line = [](const std::string& l) {
      if (starts(l, "  BA:")) throw Cancelled();
    };
    EXPECT_THROW(fl.run(&rng, nullptr), Cancelled);
    EXPECT_FALSE(fl.lines.empty());
  }
}

TEST(DriverRun, ControlSignatureRoundsAsNumpyAndCoversEveryMark) {
  ControlConstraints p;
  p.X.resize(1, 3);
  p.X << 1.23456, 0.00025, -0.00015;
  p.obs = {{2, 10.5, 20.25, 0}};
  const std::string a = text_of(control_signature(p, {"G1"}));
  ControlConstraints q = p;
  q.X(0, 0) = 1.234561;  // vanishes in the rounding
  EXPECT_EQ(text_of(control_signature(q, {"G1"})), a);
  const FpValue s = control_signature(p, {"G1"});
  EXPECT_EQ(s.items[1].items[0].items[0].f, 1.2346);
  EXPECT_EQ(s.items[1].items[0].items[1].f, 0.0002);  // the half to the even neighbour
  EXPECT_EQ(s.items[2].items[0].items[0].kind, FpValue::Kind::Float);
  q = p;
  q.X(0, 1) += 0.01;  // a point moved by 1 cm
  EXPECT_NE(text_of(control_signature(q, {"G1"})), a);
  q = p;
  q.obs[0].u += 0.5;  // a moved mark
  EXPECT_NE(text_of(control_signature(q, {"G1"})), a);
}
