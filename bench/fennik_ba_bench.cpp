// Seconds per bundle adjustment (Huber loss, the driver's staged call) on synthetic survey
// blocks, exact Schur path versus the trust-region path: cameras in parallel strips looking
// down (3000 px focal length, 4000 x 3000 images, 100 m, 20 m along and 40 m across),
// ground points seen by 2 to 10 of the cameras that cover them, 0.5 px noise, perturbed
// starts. Usage: fennik_ba_bench [cameras ...] [--pts-per-cam N] [--paths exact,tr]
#include <Eigen/Dense>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "photo/fennik/bundle.hpp"

namespace fk = velmora::fennik;

namespace {

// Builds one synthetic block per requested size and times a bundle_adjust call on it for the
// enabled paths. make_block keeps the true poses local, projects ground points through them to get
// the observations, and hands out a start that is off from that truth. Row p of X0 belongs to
// tracks[p], and a track entry pairs a camera index with a keypoint row of that camera. main
// passes the same Block to both paths and starts the clock after the options are filled, so
// generation stays out of the timing.
struct Block {
  std::vector<velmora::scene::Camera> cams;
  std::vector<fk::ImageFeatures> feats;
  std::vector<fk::Track> tracks;
  fk::Points3 X0;
  Eigen::VectorXd p0;
};

// One generator feeds the draws in sequence, so a seed repeats the block, and a draw added
// anywhere shifts the values after it.
Block make_block(int ncam, int pts_per_cam, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> n01(0, 1);
  std::uniform_real_distribution<double> u01(0, 1);
  const double along = 20.0, across = 40.0, H = 100.0, f = 3000.0;
  // 100 cameras give sqrt(40) = 6.3, so 6 strips of 17; the last strip then holds 15.
  const int strips = std::max(1, (int)std::lround(std::sqrt(ncam / 2.5)));
  const int per = (ncam + strips - 1) / strips;
  Eigen::Matrix3d nadir;
  // Flips y and z so the optical axis points down; the determinant stays 1, so this is a rotation
  // and not a mirror.
  nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  Block b;
  std::vector<Eigen::Matrix3d> Rt;
  std::vector<Eigen::Vector3d> Ct;
  for (int s = 0; s < strips && (int)b.cams.size() < ncam; ++s)
    for (int i = 0; i < per && (int)b.cams.size() < ncam; ++i) {
      velmora::scene::Camera c;
      c.K << f, 0, 2000, 0, f, 1500, 0, 0, 1;
      Eigen::Vector3d w(n01(g), n01(g), n01(g));
      Rt.push_back(fk::rodrigues(w * 0.02) * nadir);
      Ct.push_back(Eigen::Vector3d(s * across, i * along, H + 0.5 * n01(g)));
      c.R = Rt.back();
      // The stored centre is off by the spread that sigma states; the observations come from the
      // exact Ct.
      c.C = Ct.back() + Eigen::Vector3d(n01(g), n01(g), n01(g)) * 0.05;
      c.sigma = 0.05;
      b.cams.push_back(c);
    }
  const int nc = (int)b.cams.size();
  std::vector<std::vector<double>> kp(nc);
  const double wx = (strips - 1) * across, wy = (per - 1) * along;
  // The view count drawn below averages 6 when enough cameras cover a point, hence the division:
  // 100 cameras at 300 give 5000 candidates.
  const long long npts = (long long)nc * pts_per_cam / 6;
  std::vector<Eigen::Vector3d> pts;
  std::vector<int> cover;
  for (long long p = 0; p < npts; ++p) {
    Eigen::Vector3d P(-30 + (wx + 60) * u01(g), -30 + (wy + 60) * u01(g), 3.0 * n01(g));
    cover.clear();
    // Cameras whose frame holds the point (a strip-local search keeps this linear).
    const int s0 = std::max(0, (int)((P.x() - 70) / across)),
              s1 = std::min(strips - 1, (int)((P.x() + 70) / across) + 1);
    for (int s = s0; s <= s1; ++s) {
      const int i0 = std::max(0, (int)((P.y() - 55) / along)),
                i1 = std::min(per - 1, (int)((P.y() + 55) / along) + 1);
      for (int i = i0; i <= i1; ++i) {
        const int c = s * per + i;
        // A short last strip leaves grid indices without a camera, such as 100 and 101 in the 6 by
        // 17 case.
        if (c >= nc) continue;
        Eigen::Vector3d Xc = Rt[c].transpose() * (P - Ct[c]);
        const double u = f * Xc.x() / Xc.z() + 2000, v = f * Xc.y() / Xc.z() + 1500;
        if (Xc.z() > 1 && u > 0 && u < 4000 && v > 0 && v < 3000) cover.push_back(c);
      }
    }
    if (cover.size() < 2) continue;
    std::shuffle(cover.begin(), cover.end(), g);
    const int nv = std::min<int>((int)cover.size(), 2 + (int)(u01(g) * 9));
    fk::Track tr;
    for (int k = 0; k < nv; ++k) {
      const int c = cover[k];
      Eigen::Vector3d Xc = Rt[c].transpose() * (P - Ct[c]);
      kp[c].push_back(f * Xc.x() / Xc.z() + 2000 + 0.5 * n01(g));
      kp[c].push_back(f * Xc.y() / Xc.z() + 1500 + 0.5 * n01(g));
      // Both coordinates are already pushed, so half the length less one is the row just added.
      tr.emplace_back(c, (int)kp[c].size() / 2 - 1);
    }
    b.tracks.push_back(tr);
    pts.push_back(P + Eigen::Vector3d(n01(g), n01(g), n01(g)) * 0.3);
  }
  b.feats.resize(nc);
  for (int c = 0; c < nc; ++c) {
    b.feats[c].present = true;
    b.feats[c].pts = cv::Mat((int)kp[c].size() / 2, 2, CV_64F);
    std::copy(kp[c].begin(), kp[c].end(), b.feats[c].pts.ptr<double>());
  }
  b.X0.resize((Eigen::Index)pts.size(), 3);
  for (size_t p = 0; p < pts.size(); ++p) b.X0.row((Eigen::Index)p) = pts[p].transpose();
  b.p0 = Eigen::VectorXd::Zero(6 * nc);
  for (int c = 0; c < nc; ++c)
    for (int q = 0; q < 6; ++q) b.p0[6 * c + q] = (q < 3 ? 0.002 : 0.1) * n01(g);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int ppc = 300;
  bool exact = true, tr = true;
  for (int a = 1; a < argc; ++a) {
    if (!std::strcmp(argv[a], "--pts-per-cam") && a + 1 < argc)
      ppc = std::atoi(argv[++a]);
    else if (!std::strcmp(argv[a], "--paths") && a + 1 < argc) {
      std::string p = argv[++a];
      exact = p.find("exact") != std::string::npos;
      tr = p.find("tr") != std::string::npos;
    } else
      sizes.push_back(std::atoi(argv[a]));
  }
  if (sizes.empty()) sizes = {100, 300, 1000};
  std::printf("%8s %9s %8s %12s %12s\n", "cameras", "obs", "points", "exact s", "trust-reg s");
  for (int n : sizes) {
    Block b = make_block(n, ppc, 17u + n);
    long long nobs = 0;
    for (const auto& t : b.tracks) nobs += (long long)t.size();
    // -1 stays in the table for a path that was not run.
    double t_ex = -1, t_tr = -1;
    for (int path = 0; path < 2; ++path) {
      if ((path == 0 && !exact) || (path == 1 && !tr)) continue;
      fk::BundleOptions opt;
      opt.exact = path == 0;
      opt.params0 = b.p0;
      // Progress goes to stderr, which keeps stdout to the table.
      opt.progress = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };
      auto t0 = std::chrono::steady_clock::now();
      fk::bundle_adjust(fk::BaSettings{}, b.cams, b.feats, b.tracks, b.X0, opt);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (path == 0 ? t_ex : t_tr) = secs;
    }
    std::printf("%8d %9lld %8zu %12.2f %12.2f\n", n, nobs, b.tracks.size(), t_ex, t_tr);
    std::fflush(stdout);
  }
  return 0;
}
