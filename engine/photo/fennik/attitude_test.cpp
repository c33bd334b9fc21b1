#include "photo/fennik/attitude.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include <random>
#include <tuple>

#include "base/errors.hpp"
#include "photo/fennik/cameras.hpp"

namespace velmora::fennik {
namespace {

Eigen::Matrix3d yaw_turn(double deg) {
  return Eigen::AngleAxisd(deg * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Three lines of `per` nadir cameras flown back and forth; pairs within a line and
// between neighbouring lines, their relative rotations from the true attitudes with a
// scatter of `noise_deg`.
struct Block {
  std::vector<scene::Camera> truth, recorded;
  std::vector<RelativeRotation> rel;
  std::vector<int> line;
};

Block block(int per, double noise_deg, unsigned seed = 7) {
  Block b;
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int l = 0; l < 3; ++l)
    for (int k = 0; k < per; ++k) {
      scene::Camera c;
      c.R = initial_rotation(l % 2 ? 180.0 : 0.0, -90.0 + 0.5 * nd(gen), 0.5 * nd(gen));
      c.C = Eigen::Vector3d(30.0 * l, 20.0 * k, 80.0);
      b.truth.push_back(c);
      b.line.push_back(l);
    }
  b.recorded = b.truth;
  const int n = (int)b.truth.size();
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const Eigen::Vector3d d = b.truth[(size_t)i].C - b.truth[(size_t)j].C;
      if (d.norm() > 45.0) continue;
      RelativeRotation r;
      r.pair = {i, j};
      const Eigen::Vector3d w(nd(gen), nd(gen), nd(gen));
      const Eigen::Matrix3d e =
          Eigen::AngleAxisd(noise_deg * M_PI / 180.0 * w.norm() / std::sqrt(3.0), w.normalized())
              .toRotationMatrix();
      r.R = e * b.truth[(size_t)j].R.transpose() * b.truth[(size_t)i].R;
      r.inliers = 100;
      b.rel.push_back(r);
    }
  return b;
}

TEST(AttitudeCheck, AgreeingRecordsAreLeftAlone) {
  const Block b = block(5, 2.0);
  EXPECT_TRUE(attitude_fixes(b.recorded, b.rel, 20.0).empty());
  EXPECT_TRUE(attitude_fixes(b.recorded, {}, 20.0).empty());
}

TEST(AttitudeCheck, WrongHeadingsAreTurnedBack) {
  struct Case {
    const char* what;
    std::vector<int> wrong;
    double deg;
  };
  // A whole middle line off by 180 degrees (its own pairs agree with each other), and
  // three single photographs off by 90 degrees.
  const Case cases[] = {{"line", {5, 6, 7, 8, 9}, 180.0}, {"singles", {1, 7, 13}, 90.0}};
  for (const Case& c : cases) {
    Block b = block(5, 2.0);
    for (int i : c.wrong) b.recorded[(size_t)i].R = yaw_turn(c.deg) * b.truth[(size_t)i].R;
    const std::vector<AttitudeFix> f = attitude_fixes(b.recorded, b.rel, 20.0);
    ASSERT_EQ(f.size(), c.wrong.size()) << c.what;
    for (size_t k = 0; k < f.size(); ++k) {
      EXPECT_EQ(f[k].cam, c.wrong[k]) << c.what;
      EXPECT_NEAR(f[k].deg, c.deg, 3.0) << c.what;
      EXPECT_LT(rotation_deg(f[k].R0.transpose() * b.truth[(size_t)f[k].cam].R), 3.0) << c.what;
      EXPECT_GE(f[k].pairs, 2) << c.what;
      EXPECT_NEAR(f[k].R0.determinant(), 1.0, 1e-12);
    }
  }
}

TEST(AttitudeCheck, ATurnedLineKeepsItsRecordedTilt) {
  // The middle line half a turn off, and its connecting pairs all show it tilted by
  // `tilt` degrees more (rays without lens data): a small tilt is the pairs' error and
  // the corrected start keeps the recorded tilt; a tilt beyond the tolerance is taken.
  const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.3, 0.0).normalized();
  for (double tilt : {1.5, 30.0}) {
    Block b = block(5, 0.0);
    const Eigen::Matrix3d Q = Eigen::AngleAxisd(tilt * M_PI / 180.0, axis).toRotationMatrix();
    for (int i = 5; i < 10; ++i) b.recorded[(size_t)i].R = yaw_turn(180.0) * b.truth[(size_t)i].R;
    // a pair (i in line 0 or 2, j in line 1) then shows camera j's truth turned by Q
    for (RelativeRotation& r : b.rel) {
      const auto [i, j] = r.pair;
      const bool ci = b.line[(size_t)i] == 1, cj = b.line[(size_t)j] == 1;
      if (ci == cj) continue;
      const Eigen::Matrix3d Ri = ci ? Q * b.truth[(size_t)i].R : b.truth[(size_t)i].R;
      const Eigen::Matrix3d Rj = cj ? Q * b.truth[(size_t)j].R : b.truth[(size_t)j].R;
      r.R = Rj.transpose() * Ri;
    }
    const std::vector<AttitudeFix> f = attitude_fixes(b.recorded, b.rel, 20.0);
    ASSERT_EQ(f.size(), 5u) << tilt;
    for (const AttitudeFix& x : f) {
      const Eigen::Matrix3d& T = b.truth[(size_t)x.cam].R;
      if (tilt < 20.0)
        EXPECT_LT(rotation_deg(x.R0.transpose() * T), 1e-4) << tilt;
      else
        EXPECT_LT(rotation_deg(x.R0.transpose() * Q * T), 1e-4) << tilt;
    }
  }
}

TEST(AttitudeCheck, TheMajorityKeepsItsRecords) {
  // The middle line and the first photograph of the last one wrong: the largest group
  // (where the search starts) is the wrong one, yet the records of the seven others
  // stand, the outer lines sharing no pair with each other.
  Block b = block(4, 1.0);
  const std::vector<int> wrong = {4, 5, 6, 7, 8};
  for (int i : wrong) b.recorded[(size_t)i].R = yaw_turn(180.0) * b.truth[(size_t)i].R;
  for (const RelativeRotation& r : b.rel)
    ASSERT_FALSE(b.line[(size_t)r.pair.first] == 0 && b.line[(size_t)r.pair.second] == 2);
  const std::vector<AttitudeFix> f = attitude_fixes(b.recorded, b.rel, 20.0);
  ASSERT_EQ(f.size(), wrong.size());
  for (size_t k = 0; k < f.size(); ++k) EXPECT_EQ(f[k].cam, wrong[k]);
}

TEST(AttitudeCheck, APhotographWithOnePairKeepsItsRecord) {
  // One pair cannot tell which of its two cameras is wrong.
  Block b = block(3, 0.0);
  std::vector<scene::Camera> cams = b.recorded;
  scene::Camera lone = cams[0];
  lone.C += Eigen::Vector3d(0, -500, 0);
  lone.R = yaw_turn(90.0) * lone.R;
  cams.push_back(lone);
  std::vector<RelativeRotation> rel = b.rel;
  RelativeRotation r;
  r.pair = {0, (int)cams.size() - 1};
  r.R = b.truth[0].R.transpose() * b.truth[0].R;
  rel.push_back(r);
  EXPECT_TRUE(attitude_fixes(cams, rel, 20.0).empty());
}

// Keypoints and matches of a synthetic block: three lines of five nadir cameras 20 m
// apart at 80 m over ground with 10 m of relief, f = 1000 px on 1000 x 750 frames; each
// photograph's keypoints are the points it sees (0.3 px of noise), pairs 45 m apart or
// less are matched on the points both see, a few wrong matches among them.
struct Shot {
  std::vector<scene::Camera> truth, recorded;
  std::vector<ImageFeatures> feats;
  PairMatches matches;
};

Shot shot() {
  Shot s;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> ux(-50.0, 110.0), uy(-40.0, 120.0), uz(0.0, 10.0);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<Eigen::Vector3d> X(6000);
  for (auto& x : X) x = Eigen::Vector3d(ux(gen), uy(gen), uz(gen));
  std::vector<std::vector<int>> at;  // per photograph: keypoint index of each point, or -1
  for (int l = 0; l < 3; ++l)
    for (int k = 0; k < 5; ++k) {
      scene::Camera c;
      c.width = 1000, c.height = 750;
      c.f = 1000.0;
      c.K << 1000, 0, 500, 0, 1000, 375, 0, 0, 1;
      c.R = initial_rotation(l % 2 ? 180.0 : 0.0, -90.0 + 0.5 * nd(gen), 0.5 * nd(gen));
      c.C = Eigen::Vector3d(30.0 * l, 20.0 * k, 80.0);
      std::vector<float> uv;
      std::vector<int> idx(X.size(), -1);
      for (size_t p = 0; p < X.size(); ++p) {
        const Eigen::Vector2d q = c.project(X[p]);
        if (q.x() < 0 || q.x() >= c.width || q.y() < 0 || q.y() >= c.height) continue;
        idx[p] = (int)uv.size() / 2;
        uv.push_back(float(q.x() + 0.3 * nd(gen)));
        uv.push_back(float(q.y() + 0.3 * nd(gen)));
      }
      ImageFeatures f;
      f.pts = cv::Mat((int)uv.size() / 2, 2, CV_32F, uv.data()).clone();
      f.present = true;
      s.feats.push_back(f);
      s.truth.push_back(c);
      at.push_back(idx);
    }
  s.recorded = s.truth;
  const int n = (int)s.truth.size();
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      if ((s.truth[(size_t)i].C - s.truth[(size_t)j].C).norm() > 45.0) continue;
      std::vector<std::int64_t> rows;
      for (size_t p = 0; p < X.size(); ++p)
        if (at[(size_t)i][p] >= 0 && at[(size_t)j][p] >= 0)
          rows.insert(rows.end(), {at[(size_t)i][p], at[(size_t)j][p]});
      if (rows.size() < 120) continue;
      // every twentieth match wrong: its second keypoint taken from a later match
      const size_t m = rows.size() / 2;
      for (size_t r = 0; r + 7 < m; r += 20) rows[2 * r + 1] = rows[2 * (r + 7) + 1];
      MatchIdx mi((Eigen::Index)m, 2);
      for (size_t r = 0; r < m; ++r) mi(r, 0) = rows[2 * r], mi(r, 1) = rows[2 * r + 1];
      s.matches.push_back({{i, j}, mi});
    }
  return s;
}

TEST(AttitudeCheck, RelativeRotationsFromKeypoints) {
  const Shot s = shot();
  const std::vector<RelativeRotation> rel = relative_rotations(s.truth, s.feats, s.matches);
  ASSERT_EQ(rel.size(), s.matches.size());
  for (size_t e = 0; e < rel.size(); ++e) {
    const auto [i, j] = rel[e].pair;
    ASSERT_EQ(rel[e].pair, s.matches[e].first);
    // to a few degrees: the essential matrix of the best sample, not refined
    const Eigen::Matrix3d T = s.truth[(size_t)j].R.transpose() * s.truth[(size_t)i].R;
    EXPECT_LT(rotation_deg(rel[e].R.transpose() * T), 5.0) << i << " " << j;
    // the right matches, whether counted on all of them or on an even share
    const double right = 0.95 * (double)s.matches[e].second.rows();
    EXPECT_NEAR((double)rel[e].inliers, right, 0.04 * right) << i << " " << j;
  }
}

TEST(AttitudeCheck, TheCheckMeasuresOnlyThePairsThatDecide) {
  // Whatever the records, the check decides as if every pair were measured; a block
  // whose records agree is settled on a spanning tree of its pairs.
  const Shot base = shot();
  const std::vector<RelativeRotation> rel =
      relative_rotations(base.truth, base.feats, base.matches);
  struct Case {
    const char* what;
    std::vector<int> wrong;
    double deg;
  };
  const Case cases[] = {{"agreeing", {}, 0.0},
                        {"middle line", {5, 6, 7, 8, 9}, 180.0},
                        {"first line", {0, 1, 2, 3, 4}, 180.0},
                        {"singles", {1, 7, 13}, 90.0}};
  for (const Case& c : cases) {
    std::vector<scene::Camera> cams = base.truth;
    for (int i : c.wrong) cams[(size_t)i].R = yaw_turn(c.deg) * cams[(size_t)i].R;
    long long measured = -1;
    const std::vector<AttitudeFix> got =
        check_attitudes(cams, base.feats, base.matches, 20.0, 30, 0, &measured);
    const std::vector<AttitudeFix> all = attitude_fixes(cams, rel, 20.0);
    ASSERT_EQ(got.size(), c.wrong.size()) << c.what;
    ASSERT_EQ(all.size(), got.size()) << c.what;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].cam, c.wrong[k]) << c.what;
      EXPECT_EQ(std::tie(got[k].cam, got[k].deg, got[k].pairs),
                std::tie(all[k].cam, all[k].deg, all[k].pairs))
          << c.what;
      EXPECT_TRUE(got[k].R0 == all[k].R0) << c.what;
    }
    if (c.wrong.empty())
      EXPECT_EQ(measured, (long long)cams.size() - 1);
    else
      EXPECT_LT(measured, (long long)base.matches.size()) << c.what;
  }
}

// The pose that essential_pose picks is the library's recoverPose's, bit for bit, on clean
// rays, outliers, points beyond the far limit or behind the cameras, a fitted E and no rays.
TEST(AttitudeCheck, EssentialPoseIsTheLibrarysChoice) {
  struct Case {
    const char* name;
    double yaw_deg, near, far, outliers, behind;
    int rays;
    bool fitted;
  };
  const Case cases[] = {
      {"pair along a line", 3.0, 3.0, 6.0, 0.0, 0.0, 300, false},
      {"line half a turn", 180.0, 3.0, 6.0, 0.0, 0.0, 300, false},
      {"a third outliers", 2.0, 3.0, 6.0, 0.33, 0.0, 300, false},
      {"straddling the far limit", 1.0, 30.0, 80.0, 0.0, 0.0, 300, false},
      {"some behind the cameras", 4.0, 3.0, 6.0, 0.0, 0.2, 300, false},
      {"fitted E with outliers", 2.0, 3.0, 6.0, 0.2, 0.0, 300, true},
      {"few rays", 90.0, 2.0, 5.0, 0.0, 0.0, 7, false},
      {"no rays", 0.0, 3.0, 6.0, 0.0, 0.0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0), z(c.near, c.far), p(0.0, 1.0);
    std::normal_distribution<double> nd(0.0, 1e-3);
    const Eigen::Matrix3d R =
        yaw_turn(c.yaw_deg) *
        Eigen::AngleAxisd(0.02, Eigen::Vector3d(1.0, 2.0, 0.5).normalized()).toRotationMatrix();
    const Eigen::Vector3d t = Eigen::Vector3d(1.0, 0.2, -0.1).normalized();
    std::vector<Eigen::Vector2d> a, b;
    std::vector<cv::Point2d> pa, pb;
    for (int k = 0; k < c.rays; ++k) {
      const double d = p(gen) < c.behind ? -z(gen) : z(gen);
      const Eigen::Vector3d X(u(gen) * d * 0.7, u(gen) * d * 0.5, d);
      const Eigen::Vector3d Y = R * X + t;
      Eigen::Vector2d ra(X[0] / X[2] + nd(gen), X[1] / X[2] + nd(gen));
      Eigen::Vector2d rb(Y[0] / Y[2] + nd(gen), Y[1] / Y[2] + nd(gen));
      if (p(gen) < c.outliers) rb = Eigen::Vector2d(u(gen) * 0.7, u(gen) * 0.5);
      a.push_back(ra), b.push_back(rb);
      pa.emplace_back(ra[0], ra[1]), pb.emplace_back(rb[0], rb[1]);
    }
    Eigen::Matrix3d tx;
    tx << 0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0;
    Eigen::Matrix3d E = tx * R;
    if (c.fitted) {
      cv::RNG& rng = cv::theRNG();
      rng.state = 5;
      cv::Mat Ef =
          cv::findEssentialMat(pa, pb, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, 0.003, 2000);
      ASSERT_EQ(Ef.cols, 3);
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) E(r, k) = Ef.at<double>(r, k);
    }
    cv::Mat Em(3, 3, CV_64F), Rl, tl;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) Em.at<double>(r, k) = E(r, k);
    long long lib = 0;
    if (c.rays > 0) {
      lib = cv::recoverPose(Em, pa, pb, cv::Mat::eye(3, 3, CV_64F), Rl, tl);
    } else {
      cv::Mat R2;
      cv::decomposeEssentialMat(Em, Rl, R2, tl);  // no rays: every count is 0, the first wins
    }
    const EssentialPose got = essential_pose(E, a, b);
    EXPECT_EQ(got.good, lib);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(got.R(r, k), Rl.at<double>(r, k)) << r << "," << k;
    if (c.rays >= 30 && !c.fitted && c.outliers == 0.0 && c.behind == 0.0 && c.near < 10.0) {
      EXPECT_LT(rotation_deg(got.R.transpose() * R), 0.5);  // and it is the right pose
    }
  }
  EXPECT_THROW(essential_pose(Eigen::Matrix3d::Identity(), {Eigen::Vector2d::Zero()}, {}),
               ValueError);
}

}  // namespace
}  // namespace velmora::fennik
