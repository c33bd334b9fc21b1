// Bundle adjustment, control and resection on synthetic survey blocks built from known
// cameras: nadir photographs on a grid, ground points with relief, pixel noise.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <map>
#include <random>

#include "base/errors.hpp"
#include "photo/fennik/bundle.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/resection.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

struct Block {
  std::vector<scene::Camera> cams;  // R0, C0 = the truth unless a test changes them
  std::vector<Eigen::Matrix3d> Rt;
  std::vector<Eigen::Vector3d> Ct;
  std::vector<ImageFeatures> feats;
  std::vector<Track> tracks;
  Points3 X;  // true points
  Eigen::Matrix3d Ktrue;
  std::vector<std::vector<double>> kp;  // per camera u, v pairs while building

  // Appends an observation of world point P in camera i (true model + noise); returns
  // the keypoint index or -1 when the point is not in the frame.
  int observe(int i, const Eigen::Vector3d& P, double noise, std::mt19937& rng) {
    Eigen::Vector3d Xc = Rt[i].transpose() * (P - Ct[i]);
    if (Xc.z() <= 1.0) return -1;
    std::normal_distribution<double> nd(0.0, noise);
    double u = Ktrue(0, 0) * Xc.x() / Xc.z() + Ktrue(0, 2) + nd(rng);
    double v = Ktrue(1, 1) * Xc.y() / Xc.z() + Ktrue(1, 2) + nd(rng);
    if (u < 0 || u > 1000 || v < 0 || v > 800) return -1;
    kp[i].push_back(u);
    kp[i].push_back(v);
    return (int)kp[i].size() / 2 - 1;
  }
  void finish() {
    feats.resize(cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
      feats[i].present = true;
      feats[i].pts = cv::Mat((int)kp[i].size() / 2, 2, CV_64F);
      std::copy(kp[i].begin(), kp[i].end(), feats[i].pts.ptr<double>());
    }
  }
};

Eigen::Matrix3d small_rot(double ax, double ay, double az) {
  return rodrigues(Eigen::Vector3d(ax, ay, az));
}

// nx x ny cameras 30 m apart at 100 m over points with 10 m of relief.
Block make_block(int nx, int ny, int npts, double noise, unsigned seed, double fy = 1000.0,
                 double sf_true = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  Block b;
  b.Ktrue << 1000.0 * (1 + sf_true), 0, 500, 0, fy * (1 + sf_true), 400, 0, 0, 1;
  Eigen::Matrix3d nadir;
  nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;  // columns: right = east, down = south, view = down
  for (int iy = 0; iy < ny; ++iy)
    for (int ix = 0; ix < nx; ++ix) {
      scene::Camera c;
      c.path = "/flight/DJI_" + std::to_string(b.cams.size()) + ".JPG";
      c.K << 1000, 0, 500, 0, fy, 400, 0, 0, 1;
      Eigen::Matrix3d R = small_rot(0.02 * U(rng), 0.02 * U(rng), 0.05 * U(rng)) * nadir;
      Eigen::Vector3d C(30.0 * ix, 30.0 * iy, 100.0 + 2.0 * U(rng));
      c.R = R;
      c.C = C;
      c.sigma = 2.0;
      b.cams.push_back(c);
      b.Rt.push_back(R);
      b.Ct.push_back(C);
    }
  b.kp.resize(b.cams.size());
  std::vector<Eigen::Vector3d> pts;
  for (int p = 0; p < npts; ++p) {
    Eigen::Vector3d P(-20.0 + (30.0 * (nx - 1) + 40.0) * 0.5 * (U(rng) + 1.0),
                      -15.0 + (30.0 * (ny - 1) + 30.0) * 0.5 * (U(rng) + 1.0), 5.0 * U(rng));
    Track tr;
    for (int i = 0; i < (int)b.cams.size(); ++i) {
      int k = b.observe(i, P, noise, rng);
      if (k >= 0) tr.emplace_back(i, k);
    }
    if (tr.size() < 2) {
      for (auto& o : tr) {  // drop its keypoints again
        b.kp[o.first].pop_back();
        b.kp[o.first].pop_back();
      }
      continue;
    }
    b.tracks.push_back(tr);
    pts.push_back(P);
  }
  b.X.resize((Eigen::Index)pts.size(), 3);
  for (size_t p = 0; p < pts.size(); ++p) b.X.row((Eigen::Index)p) = pts[p].transpose();
  b.finish();
  return b;
}

double max_centre_error(const Block& b, const BundleResult& r) {
  double worst = 0.0;
  for (size_t i = 0; i < b.cams.size(); ++i) {
    Eigen::Vector3d C = b.cams[i].C + r.cam.row((Eigen::Index)i).tail<3>().transpose();
    worst = std::max(worst, (C - b.Ct[i]).norm());
  }
  return worst;
}

double max_rotation_error(const Block& b, const BundleResult& r) {
  double worst = 0.0;
  for (size_t i = 0; i < b.cams.size(); ++i) {
    Eigen::Matrix3d R = rodrigues(r.cam.row((Eigen::Index)i).head<3>().transpose()) * b.cams[i].R;
    Eigen::AngleAxisd d(R * b.Rt[i].transpose());
    worst = std::max(worst, std::abs(d.angle()));
  }
  return worst;
}

double rms(const Eigen::VectorXd& e) { return std::sqrt(e.squaredNorm() / (double)e.size()); }

}  // namespace

// ---------------------------------------------------------------- residual model

TEST(BundleModel, LayoutPriorsAndVerticalFocal) {
  Block b = make_block(3, 2, 40, 0.0, 1, /*fy=*/1010.0);
  BundleOptions opt;
  Eigen::VectorXd x;
  BaProblem P = make_problem(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt, &x);
  EXPECT_EQ(P.NG, 1);
  EXPECT_EQ(P.nb(), 6 * 6 + 1);
  EXPECT_EQ(x.size(), P.nb() + 3 * (Eigen::Index)b.tracks.size());
  Eigen::VectorXd r = P.fun_raw(x);
  ASSERT_EQ(r.size(), P.n_resid());
  // Noise-free points under the true cameras with fx != fy: zero residuals and priors.
  EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-8);

  // Point at zero depth: both entries are the fill value; behind the camera: finite.
  Eigen::VectorXd xz = x;
  const int i = P.obs_c[0];
  xz.segment<3>(P.point_col(P.obs_p[0])) = b.Ct[i];  // depth exactly 0
  Eigen::VectorXd rz = P.fun_raw(xz);
  EXPECT_EQ(rz[0], 1000.0);
  EXPECT_EQ(rz[1], 1000.0);
  xz.segment<3>(P.point_col(P.obs_p[0])) = b.Ct[i] + b.Rt[i].col(2) * -50.0;
  rz = P.fun_raw(xz);
  EXPECT_TRUE(std::isfinite(rz[0]) && rz[0] != 1000.0);

  // Weights touch only the reprojection rows.
  P.wsq.assign(P.wsq.size(), 0.5);
  Eigen::VectorXd xp = x;
  xp[3] = 0.7;  // camera 0 east shift
  xp[6 * P.nc] = 0.01;
  Eigen::VectorXd raw = P.fun_raw(xp), wt;
  P.fun(xp, wt);
  EXPECT_DOUBLE_EQ(wt[0], 0.5 * raw[0]);
  const long long pri = 2 * P.nobs;
  EXPECT_DOUBLE_EQ(wt[pri + 3 * P.nc + 0], 0.7 / 2.0);
  EXPECT_DOUBLE_EQ(wt[pri + 6 * P.nc], 0.01 / 0.004);
}

TEST(BundleModel, SparsityCoversTheJacobian) {
  Block b = make_block(3, 2, 30, 0.5, 2);
  ControlConstraints cc;
  cc.X.resize(1, 3);
  cc.X << 30, 15, 0;
  cc.obs = {{0, 500.0, 400.0, 0}, {1, 510.0, 390.0, 0}};
  HeightControl hc;
  hc.idx = {0, 3};
  hc.z = {0.0, 1.0};
  BundleOptions opt;
  opt.est_k = true;
  opt.drimble = &cc;
  opt.hctl = &hc;
  Eigen::VectorXd x;
  BaProblem P = make_problem(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt, &x);
  EXPECT_EQ(P.NGB, 5);
  EXPECT_EQ(P.NG, 6);
  EXPECT_EQ(P.SIG_DZ, 10.0);
  EXPECT_NEAR(P.wbase.back(), 1.0 / 1.5, 1e-15);
  JacobianPattern S = P.sparsity();
  ASSERT_EQ(S.rows, P.n_resid());
  std::vector<std::vector<char>> has(S.rows, std::vector<char>(S.cols, 0));
  for (long long i = 0; i < S.rows; ++i)
    for (long long e = S.indptr[i]; e < S.indptr[i + 1]; ++e) has[i][S.indices[e]] = 1;
  x.head(6 * P.nc).setConstant(1e-3);
  x[6 * P.nc + 1] = 0.01;
  Eigen::VectorXd f0 = P.fun_raw(x);
  for (long long j = 0; j < S.cols; ++j) {
    Eigen::VectorXd xj = x;
    xj[j] += 1e-6;
    Eigen::VectorXd fj = P.fun_raw(xj);
    for (long long i = 0; i < S.rows; ++i)
      if (fj[i] != f0[i]) {
        ASSERT_TRUE(has[i][j]) << "row " << i << " col " << j;
      }
  }
}

TEST(BundleModel, BaSubParsing) {
  EXPECT_EQ(parse_ba_sub(std::nullopt), (std::vector<long long>{6000, 10000, 20000}));
  EXPECT_EQ(parse_ba_sub(std::string("")), (std::vector<long long>{6000, 10000, 20000}));
  EXPECT_EQ(parse_ba_sub(std::string("3000, 5000,8000")),
            (std::vector<long long>{3000, 5000, 8000}));
  EXPECT_EQ(parse_ba_sub(std::string(" +1,-2 , 3,4")), (std::vector<long long>{1, -2, 3, 4}));
  // Each piece as Python's int() reads it (other scripts' digits, underscores), refused
  // with int()'s own text.
  EXPECT_EQ(parse_ba_sub(std::string("\xd9\xa1, 1_0,3")), (std::vector<long long>{1, 10, 3}));
  for (const char* bad : {"4000", "1,2", "1,,2,3", "1,2,3,", "a,b,c", "1.5,2,3"})
    EXPECT_THROW(parse_ba_sub(std::string(bad)), ValueError) << bad;
  struct Refusal {
    const char* text;
    const char* what;
  } refusals[] = {
      {"1,,2,3", "invalid literal for int() with base 10: ''"},
      {"1,it's,3", "invalid literal for int() with base 10: \"it's\""},
      {"1,2, x\t,3", "invalid literal for int() with base 10: ' x\\t'"},
      {"1,99999999999999999999,3", "VELMORA_BA_SUB: so qua lon: '99999999999999999999'"},
  };
  for (const Refusal& r : refusals) {
    try {
      parse_ba_sub(std::string(r.text));
      ADD_FAILURE() << r.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), r.what);
    }
  }
}

// ---------------------------------------------------------------- solves

class BundleSolve : public ::testing::TestWithParam<bool> {};

TEST_P(BundleSolve, ConvergesToTheTruthFromAPerturbedStart) {
  // fx != fy: the v residual must use fy, or the block bends to absorb it.
  Block b = make_block(5, 4, 600, 0.3, 3, /*fy=*/1006.0);
  std::mt19937 rng(11);
  std::normal_distribution<double> N(0.0, 1.0);
  Eigen::VectorXd p0(6 * b.cams.size());
  for (Eigen::Index q = 0; q < p0.size(); ++q) p0[q] = (q % 6 < 3 ? 0.004 : 0.4) * N(rng);
  Points3 X0 = b.X;
  for (Eigen::Index q = 0; q < X0.size(); ++q) X0.data()[q] += 0.5 * N(rng);
  for (auto& cam : b.cams) cam.sigma = 0.05;  // RTK
  BundleOptions opt;
  opt.exact = GetParam();
  opt.params0 = p0;
  std::vector<std::string> lines;
  opt.progress = [&](const std::string& s) { lines.push_back(s); };
  BundleResult r = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, X0, opt);
  EXPECT_NEAR(r.sf, 0.0, 2e-3);
  EXPECT_LT(max_centre_error(b, r), 0.15);
  EXPECT_LT(max_rotation_error(b, r), 1e-3);
  EXPECT_LT(rms(r.err), 0.3 * std::sqrt(2.0) * 1.2);
  double pe = 0.0;
  for (Eigen::Index p = 0; p < b.X.rows(); ++p)
    pe = std::max(pe, (r.pts.row(p) - b.X.row(p)).norm());
  EXPECT_LT(pe, 0.3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  BA: ", 0), 0u);
  EXPECT_NE(lines[0].find("; tieu cu "), std::string::npos) << lines[0];
}

TEST_P(BundleSolve, GpsPriorsPullTheBlockToPlaceAndScale) {
  Block b = make_block(5, 4, 500, 0.3, 4);
  // Start the whole block 8 % too large and shifted by several metres.
  Eigen::Vector3d c(60, 45, 50), sh(4.0, -3.0, 2.0);
  const double s = 1.08;
  Eigen::VectorXd p0 = Eigen::VectorXd::Zero(6 * b.cams.size());
  for (size_t i = 0; i < b.cams.size(); ++i)
    p0.segment<3>(6 * i + 3) = (s - 1.0) * (b.Ct[i] - c) + sh;
  Points3 X0 = b.X;
  for (Eigen::Index p = 0; p < X0.rows(); ++p)
    X0.row(p) = (s * (b.X.row(p).transpose() - c) + c + sh).transpose();
  for (auto& cam : b.cams) cam.sigma = 0.3;
  BundleOptions opt;
  opt.exact = GetParam();
  opt.params0 = p0;
  opt.loss = "linear";
  BundleResult r = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, X0, opt);
  EXPECT_LT(max_centre_error(b, r), 0.2);
  std::vector<double> pe;
  for (Eigen::Index p = 0; p < b.X.rows(); ++p) pe.push_back((r.pts.row(p) - b.X.row(p)).norm());
  EXPECT_LT(median_of(pe), 0.1);
}

TEST_P(BundleSolve, ControlPointsFixABlockWithBiasedGps) {
  Block b = make_block(5, 4, 500, 0.3, 5);
  // Plain GPS: metres of bias, and a sigma that says so.
  const Eigen::Vector3d bias(2.0, -1.5, 0.0);
  for (auto& cam : b.cams) {
    cam.C += bias;
    cam.sigma = 5.0;
  }
  // Five control points, marked where the true cameras see them.
  std::mt19937 rng(7);
  ControlConstraints cc;
  cc.X.resize(5, 3);
  cc.X << 10, 10, 1.0, 110, 10, -2.0, 10, 80, 0.5, 110, 80, 3.0, 60, 45, -1.0;
  for (int g = 0; g < 5; ++g)
    for (int i = 0; i < (int)b.cams.size(); ++i) {
      Eigen::Vector3d Xc = b.Rt[i].transpose() * (cc.X.row(g).transpose() - b.Ct[i]);
      double u = 1000.0 * Xc.x() / Xc.z() + 500, v = 1000.0 * Xc.y() / Xc.z() + 400;
      if (u > 0 && u < 1000 && v > 0 && v < 800) cc.obs.push_back({i, u, v, g});
    }
  Points3 X0 = b.X;
  for (Eigen::Index p = 0; p < X0.rows(); ++p) X0.row(p) += bias.transpose();
  BundleOptions opt;
  opt.exact = GetParam();
  opt.loss = "linear";
  std::vector<std::string> lines;
  opt.progress = [&](const std::string& s) { lines.push_back(s); };
  // The ground is what control fixes: with nadir views a camera shift trades against a
  // tilt, so the points are the measure.
  auto median_point_error = [&](const BundleResult& r) {
    std::vector<double> pe;
    for (Eigen::Index p = 0; p < b.X.rows(); ++p) pe.push_back((r.pts.row(p) - b.X.row(p)).norm());
    return median_of(pe);
  };
  BundleResult free_r = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, X0, opt);
  EXPECT_GT(median_point_error(free_r), 1.5);  // the bias stays without control
  EXPECT_FALSE(free_r.drimble);
  lines.clear();
  opt.drimble = &cc;
  BundleResult r = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, X0, opt);
  EXPECT_LT(median_point_error(r), 0.15);
  ASSERT_TRUE(r.drimble);
  EXPECT_EQ(r.pts.rows(), b.X.rows());
  EXPECT_EQ(r.err.size(), (Eigen::Index)r.obs_c.size());
  EXPECT_EQ((size_t)r.drimble->err_mark.size(), cc.obs.size());
  EXPECT_LT(r.drimble->shift.maxCoeff(), 0.1);
  EXPECT_LT(std::abs(r.drimble->dz), 0.2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("  DRIMBLE: 5 diem, " + std::to_string(cc.obs.size()) + " danh dau", 0),
            0u);
}

TEST_P(BundleSolve, HeightControlEstimatesTheShift) {
  Block b = make_block(4, 3, 300, 0.3, 6);
  HeightControl hc;
  for (int t = 0; t < 120; ++t) {
    hc.idx.push_back(t);
    hc.z.push_back(b.X(t, 2) - 2.5);  // the survey's datum sits 2.5 m lower
  }
  hc.sig = 0.05;
  BundleOptions opt;
  opt.exact = GetParam();
  opt.hctl = &hc;
  std::vector<std::string> lines;
  opt.progress = [&](const std::string& s) { lines.push_back(s); };
  BundleResult r = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt);
  ASSERT_TRUE(r.hctl);
  EXPECT_NEAR(r.hctl->dz, 2.5, 0.2);
  EXPECT_EQ(r.hctl->n, 120);
  EXPECT_LT(r.hctl->rmse, 0.1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("  Rang buoc do cao tu LiDAR: 120 diem, sai so con lai RMSE ", 0), 0u);
  EXPECT_NE(lines[0].find(" cm, lech he cao +2."), std::string::npos) << lines[0];
}

TEST_P(BundleSolve, CancelStopsInsideTheSolve) {
  Block b = make_block(4, 3, 200, 0.3, 8);
  int polls = 0;
  BundleOptions opt;
  opt.exact = GetParam();
  opt.poll_interval = 0.0;
  opt.cancel = [&] { return ++polls >= 3; };
  bool line = false;
  opt.progress = [&](const std::string&) { line = true; };
  EXPECT_THROW(bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt), Cancelled);
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(line);
}

INSTANTIATE_TEST_SUITE_P(Paths, BundleSolve, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Exact" : "TrustRegion"; });

TEST(BundleModel, ExactAndTrustRegionPathsAgree) {
  // Finite differences of fun_raw (exact path) and automatic derivatives of the same
  // model (trust-region path) must lead to the same minimum, lens terms included.
  Block b = make_block(4, 3, 300, 0.3, 13, /*fy=*/1004.0);
  BundleOptions opt;
  opt.loss = "linear";
  opt.est_k = true;
  opt.progress = [](const std::string&) {};
  opt.exact = true;
  BundleResult a = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt);
  opt.exact = false;
  BundleResult c = bundle_adjust(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt);
  EXPECT_LT((a.cam - c.cam).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_LT((a.pts - c.pts).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_NEAR(a.sf, c.sf, 1e-6);
  for (int q = 0; q < 4; ++q) EXPECT_NEAR(a.kk[q], c.kk[q], 1e-5);
}

TEST(BundleModel, CancelPollIsRateLimited) {
  Block b = make_block(2, 2, 20, 0.3, 9);
  int calls = 0;
  BundleOptions opt;
  opt.cancel = [&] {
    ++calls;
    return true;
  };
  Eigen::VectorXd x, r;
  BaProblem P = make_problem(BaSettings{}, b.cams, b.feats, b.tracks, b.X, opt, &x);
  for (int k = 0; k < 50; ++k) P.fun(x, r);  // within the first second: no poll
  EXPECT_EQ(calls, 0);
  P.t_chk -= std::chrono::milliseconds(1100);
  EXPECT_THROW(P.fun(x, r), Cancelled);
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------- resection

TEST(Resection, CameraParametersAreRowsOfSixPerCamera) {
  const std::vector<double> v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const CamParams p = cam_params(v, 2);
  ASSERT_EQ(p.rows(), 2);
  EXPECT_EQ(p(1, 0), 7.0);
  EXPECT_EQ(p(0, 5), 6.0);
  EXPECT_EQ(cam_params({}, 0).rows(), 0);
  for (size_t n : {1u, 3u}) {
    try {
      cam_params(v, n);
      ADD_FAILURE() << n;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "cam must hold one row of six values per camera");
    }
  }
}

TEST(Resection, CameraThirtyMetresOffIsResected) {
  Block b = make_block(5, 4, 800, 0.3, 10);
  const int w = 7;
  b.cams[w].C += Eigen::Vector3d(24.0, -18.0, 0.0);  // 30 m off
  CamParams cam = CamParams::Zero((Eigen::Index)b.cams.size(), 6);
  std::vector<long long> nobs(b.cams.size(), 200);
  nobs[w] = 3;
  std::vector<std::string> lines;
  std::map<int, Eigen::VectorXd> stats;
  std::vector<int> fixed = resect_weak(
      ResectSettings{}, b.cams, cam, 0.0, b.feats, b.tracks, nobs,
      [&](const std::string& s) { lines.push_back(s); }, 30,
      [&](int i, const Eigen::VectorXd& e) { stats[i] = e; });
  ASSERT_EQ(fixed, std::vector<int>{w});
  Eigen::Vector3d C = b.cams[w].C + cam.row(w).tail<3>().transpose();
  EXPECT_LT((C - b.Ct[w]).norm(), 0.1);
  Eigen::Matrix3d R = rodrigues(cam.row(w).head<3>().transpose()) * b.cams[w].R;
  EXPECT_LT(Eigen::AngleAxisd(R * b.Rt[w].transpose()).angle(), 1e-3);
  for (int i = 0; i < (int)b.cams.size(); ++i)
    if (i != w) {
      EXPECT_EQ(cam.row(i).norm(), 0.0);
    }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  Dinh vi lai anh DJI_7.JPG bang PnP: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" inlier, lech GPS 30.0 m"), std::string::npos) << lines[0];
  ASSERT_EQ(stats.count(w), 1u);
  EXPECT_LT(median_of(std::vector<double>(stats[w].data(), stats[w].data() + stats[w].size())),
            1.0);
}

TEST(Resection, PropagationAndReports) {
  Block b = make_block(4, 3, 400, 0.3, 12);
  CamParams cam = CamParams::Zero((Eigen::Index)b.cams.size(), 6);
  std::vector<long long> nobs(b.cams.size(), 100);
  // Camera 0 can only be solved once camera 1 ... no: make cameras 0..9 weak, leaving two
  // registered cameras: a first pass fixes what those two see, later passes the rest.
  for (int i = 0; i < 10; ++i) nobs[i] = 0;
  nobs[4] = 100;
  std::vector<std::string> lines;
  std::vector<int> fixed = resect_weak(
      ResectSettings{}, b.cams, cam, 0.0, b.feats, b.tracks, nobs,
      [&](const std::string& s) { lines.push_back(s); }, 30);
  EXPECT_FALSE(fixed.empty());
  bool propagated = false;
  for (const auto& l : lines) propagated |= l.find("(lan truyen vong 2)") != std::string::npos;
  EXPECT_TRUE(propagated);
  // No weak camera: nothing happens.
  std::vector<long long> all(b.cams.size(), 30);
  lines.clear();
  EXPECT_TRUE(resect_weak(
                  ResectSettings{}, b.cams, cam, 0.0, b.feats, b.tracks, all,
                  [&](const std::string& s) { lines.push_back(s); }, 30)
                  .empty());
  EXPECT_TRUE(lines.empty());
}
