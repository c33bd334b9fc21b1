#pragma once
// A synthetic survey block for the solve-step tests: nadir cameras on a grid 100 m over
// ground with about ten metres of relief, every ground point observed with pixel noise by
// every camera that frames it, optionally some observations replaced by gross outliers.
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "photo/fennik/run_state.hpp"

namespace velmora::fennik::testing {

struct Scene {
  RunState s;
  std::vector<Eigen::Matrix3d> Rt;            // true rotations
  std::vector<Eigen::Vector3d> Ct;            // true centres
  Points3 Xt;                                 // true point of each track of s.tracks0
  std::vector<std::pair<int, int>> outliers;  // (image, keypoint) replaced by junk
  std::vector<std::string> lines;
  std::vector<int> phases;
  std::vector<std::pair<std::int64_t, std::int64_t>> draws;  // (n, size) of every draw
  std::mt19937 gen{7};

  // Camera i's centre after the solve.
  Eigen::Vector3d centre(size_t i) const {
    return s.cams[i].C + s.cam.row((Eigen::Index)i).tail<3>().transpose();
  }
  // Distance of each solved centre from the truth after a similarity fit of all of them.
  std::vector<double> fit_errors() const {
    const size_t n = s.n_cams();
    Eigen::Matrix3Xd got(3, n), truth(3, n);
    for (size_t i = 0; i < n; ++i) {
      got.col((Eigen::Index)i) = centre(i);
      truth.col((Eigen::Index)i) = Ct[i];
    }
    const Eigen::Matrix4d T = Eigen::umeyama(got, truth, true);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i)
      out[i] = (T.topLeftCorner<3, 3>() * centre(i) + T.topRightCorner<3, 1>() - Ct[i]).norm();
    return out;
  }
  bool saw(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  size_t count_prefix(const std::string& prefix) const {
    return (size_t)std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

struct SceneSpec {
  int nx = 4, ny = 4;
  double spacing = 30.0;
  int npts = 1200;
  double noise = 0.3;         // px
  double outlier_frac = 0.0;  // share of observations replaced by junk
  double gps = 0.5;           // m of noise on the starting centres
  double sig = 2.0;           // position sigma of the priors
  unsigned seed = 1;
};

inline std::vector<SolveStage> test_stages(std::optional<long long> cap0 = std::nullopt) {
  return {{250.0, "linear", 40, cap0},
          {40.0, "huber", 40, std::nullopt},
          {8.0, "huber", 40, std::nullopt},
          {3.0, "huber", 40, std::nullopt}};
}

// Wires the host hooks of `sc.s` to the scene's recorders.
inline void wire(Scene& sc) {
  sc.s.progress = [&sc](const std::string& l) { sc.lines.push_back(l); };
  sc.s.bprog = sc.s.progress;
  sc.s.save_ba = [&sc](int ph) { sc.phases.push_back(ph); };
  sc.s.choice = [&sc](std::int64_t n, std::int64_t size) {
    sc.draws.emplace_back(n, size);
    std::vector<std::int64_t> v((size_t)n);
    std::iota(v.begin(), v.end(), 0);
    for (std::int64_t i = 0; i < size; ++i) {
      std::uniform_int_distribution<std::int64_t> d(i, n - 1);
      std::swap(v[(size_t)i], v[(size_t)d(sc.gen)]);
    }
    v.resize((size_t)size);
    return v;
  };
}

inline Scene make_scene(const SceneSpec& sp) {
  Scene sc;
  std::mt19937 rng(sp.seed);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  std::normal_distribution<double> N(0.0, 1.0);
  Eigen::Matrix3d nadir;
  nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;  // columns: right = east, down = south, view = down
  Eigen::Matrix3d K;
  K << 1000, 0, 500, 0, 1000, 375, 0, 0, 1;
  RunState& s = sc.s;
  for (int iy = 0; iy < sp.ny; ++iy)
    for (int ix = 0; ix < sp.nx; ++ix) {
      const Eigen::Matrix3d R =
          rodrigues(Eigen::Vector3d(0.02 * U(rng), 0.02 * U(rng), 0.05 * U(rng))) * nadir;
      const Eigen::Vector3d C(sp.spacing * ix, sp.spacing * iy, 100.0 + 2.0 * U(rng));
      scene::Camera c;
      c.path = "/flight/DJI_" + std::to_string(s.cams.size()) + ".JPG";
      c.width = 1000;
      c.height = 750;
      c.K = K;
      c.R = rodrigues(Eigen::Vector3d(0.003 * U(rng), 0.003 * U(rng), 0.01 * U(rng))) * R;
      c.C = C + sp.gps * Eigen::Vector3d(N(rng), N(rng), N(rng));
      c.sigma = sp.sig;
      s.cams.push_back(c);
      sc.Rt.push_back(R);
      sc.Ct.push_back(C);
    }
  const size_t n = s.cams.size();
  std::vector<std::vector<float>> kp(n);
  std::vector<Eigen::Vector3d> pts;
  std::normal_distribution<double> noise(0.0, sp.noise);
  const double ex = sp.spacing * (sp.nx - 1), ey = sp.spacing * (sp.ny - 1);
  for (int p = 0; p < sp.npts; ++p) {
    const Eigen::Vector3d P(-30.0 + (ex + 60.0) * 0.5 * (U(rng) + 1.0),
                            -25.0 + (ey + 50.0) * 0.5 * (U(rng) + 1.0),
                            6.0 * std::sin(0.1 * p) + 4.0 * U(rng));
    std::vector<std::pair<int, Eigen::Vector2d>> seen;
    for (size_t i = 0; i < n; ++i) {
      const Eigen::Vector3d Xc = sc.Rt[i].transpose() * (P - sc.Ct[i]);
      const double u = K(0, 0) * Xc.x() / Xc.z() + K(0, 2) + noise(rng);
      const double v = K(1, 1) * Xc.y() / Xc.z() + K(1, 2) + noise(rng);
      if (Xc.z() > 1.0 && u >= 0 && u < 1000 && v >= 0 && v < 750)
        seen.emplace_back((int)i, Eigen::Vector2d(u, v));
    }
    if (seen.size() < 2) continue;
    Track tr;
    for (auto& [i, uv] : seen) {
      const int k = (int)kp[(size_t)i].size() / 2;
      if (sp.outlier_frac > 0 && 0.5 * (U(rng) + 1.0) < sp.outlier_frac) {
        uv += Eigen::Vector2d(60.0 + 200.0 * (U(rng) + 1.0), 0.0) * (U(rng) < 0 ? -1.0 : 1.0);
        sc.outliers.emplace_back(i, k);
      }
      kp[(size_t)i].push_back((float)uv.x());
      kp[(size_t)i].push_back((float)uv.y());
      tr.emplace_back(i, k);
    }
    s.tracks0.push_back(tr);
    pts.push_back(P);
  }
  sc.Xt.resize((Eigen::Index)pts.size(), 3);
  for (size_t p = 0; p < pts.size(); ++p) sc.Xt.row((Eigen::Index)p) = pts[p].transpose();
  s.feats_raw.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ImageFeatures& f = s.feats_raw[i];
    f.present = true;
    f.pts = cv::Mat((int)kp[i].size() / 2, 2, CV_32F);
    std::copy(kp[i].begin(), kp[i].end(), f.pts.ptr<float>());
  }
  s.feats_u = s.feats_raw;
  s.tracks = s.tracks0;
  s.cam = CamParams::Zero((Eigen::Index)n, 6);
  s.stages = test_stages();
  wire(sc);
  return sc;
}

// Puts the model at the truth as a finished solve would leave it: cam corrections that
// carry every camera to its true pose, the true points, and the observation arrays of
// an error evaluation (camera of each observation, track of each observation).
inline void set_solved(Scene& sc, const std::vector<Track>& tracks, const Points3& X,
                       const std::vector<double>& err_each) {
  RunState& s = sc.s;
  for (size_t i = 0; i < s.cams.size(); ++i) {
    const Eigen::AngleAxisd aa(sc.Rt[i] * s.cams[i].R.transpose());
    s.cam.row((Eigen::Index)i).head<3>() = (aa.angle() * aa.axis()).transpose();
    s.cam.row((Eigen::Index)i).tail<3>() = (sc.Ct[i] - s.cams[i].C).transpose();
  }
  s.tracks = tracks;
  s.pts = X;
  s.err.clear();
  s.oc_last.clear();
  s.op.clear();
  size_t j = 0;
  for (size_t t = 0; t < tracks.size(); ++t)
    for (const Obs& o : tracks[t]) {
      s.err.push_back(err_each.empty() ? 0.3 : err_each[j % err_each.size()]);
      s.oc_last.push_back(o.first);
      s.op.push_back((std::int64_t)t);
      ++j;
    }
}

// What a stand-in solver gives back when it leaves the model where it is: the cameras
// `cam`, the start points and every observation of `tracks` at the error `e`.
inline BundleResult unmoved_solve(const CamParams& cam, const std::vector<Track>& tracks,
                                  const Points3& X0, double e) {
  BundleResult r;
  r.cam = cam;
  r.pts = X0;
  for (size_t t = 0; t < tracks.size(); ++t)
    for (const Obs& ob : tracks[t]) {
      r.obs_c.push_back(ob.first);
      r.obs_p.push_back((int)t);
    }
  r.err = Eigen::VectorXd::Constant((Eigen::Index)r.obs_c.size(), e);
  return r;
}

}  // namespace velmora::fennik::testing
