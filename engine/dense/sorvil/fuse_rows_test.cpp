// Voxel fusion's row pass against the one-pixel form, bit for bit, on both builds.
#include "dense/sorvil/fuse_rows.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>

namespace velmora::sorvil::rows {
namespace {

// The expected points, keys and flags come from a scalar Eigen loop for each voxel size. Both
// settings of `portable` must then reproduce them, so the two builds also agree with each other.
TEST(SorvilFuseRows, BothBuildsGiveTheOnePixelPointsAndVoxels) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  const Eigen::Matrix3d R = Eigen::AngleAxisd(2.9, Eigen::Vector3d(0.1, 0.2, 0.97).normalized()).toRotationMatrix();
  const Eigen::Vector3d C(431.7, -208.25, 96.5);
  Cam cam{};
  // Cam keeps R row by row: a = 5 takes R(1, 2).
  for (int a = 0; a < 9; ++a) cam.R[a] = R(a / 3, a % 3);
  for (int a = 0; a < 3; ++a) cam.C[a] = C(a);
  // 203 = 4 * 50 + 3, so a loop taking four doubles at a time has three pixels left over.
  const int n = 203;
  std::vector<double> ax(n), z(n);
  for (int i = 0; i < n; ++i) ax[i] = 0.6 * u(rng), z[i] = 90 + 20 * u(rng);
  // Depths that leave the key range or are not numbers.
  z[5] = 1e9, z[6] = std::numeric_limits<double>::quiet_NaN(), z[7] = std::numeric_limits<double>::infinity();
  z[8] = -1e9;
  const double ay = -0.31;
  for (const double voxel : {0.4, 0.05, 1e-3}) {
    std::vector<double> P0w(n), P1w(n), P2w(n);
    std::vector<std::int32_t> q0w(n), q1w(n), q2w(n), okw(n);
    for (int i = 0; i < n; ++i) {
      const Eigen::Vector3d x(ax[i] * z[i], ay * z[i], z[i]);
      const Eigen::Vector3d P = C + R * x;
      P0w[i] = P[0], P1w[i] = P[1], P2w[i] = P[2];
      std::int32_t* q[3] = {&q0w[i], &q1w[i], &q2w[i]};
      okw[i] = 1;
      for (int a = 0; a < 3; ++a) {
        const double t = P[a] / voxel;
        // The range test comes before the cast because converting an out-of-range double to int32
        // is undefined; a NaN fails both comparisons and is rejected too. Floor, not truncation,
        // keeps cells even below zero: -208.25 / 0.4 = -520.625 gives -521, stored as 1048055.
        if (t >= -1048576.0 && t < 1048576.0)
          *q[a] = (std::int32_t)std::floor(t) + 1048576;
        else
          okw[i] = 0;
      }
    }
    for (const bool portable : {false, true}) {
      std::vector<double> P0(n), P1(n), P2(n);
      std::vector<std::int32_t> q0(n), q1(n), q2(n), ok(n);
      voxel_points(cam, ay, ax.data(), z.data(), n, voxel, P0.data(), P1.data(), P2.data(), q0.data(), q1.data(),
                   q2.data(), ok.data(), portable);
      EXPECT_EQ(ok, okw) << voxel << " " << portable;
      for (int i = 0; i < n; ++i) {
        // A rejected pixel is held to its flag only; its point and keys are not compared.
        if (!okw[i]) continue;
        // Comparing the eight bytes tells 0.0 from -0.0, which == would not.
        EXPECT_EQ(std::memcmp(&P0[i], &P0w[i], 8), 0) << i;
        EXPECT_EQ(std::memcmp(&P1[i], &P1w[i], 8), 0) << i;
        EXPECT_EQ(std::memcmp(&P2[i], &P2w[i], 8), 0) << i;
        EXPECT_EQ(q0[i], q0w[i]) << i;
        EXPECT_EQ(q1[i], q1w[i]) << i;
        EXPECT_EQ(q2[i], q2w[i]) << i;
      }
    }
  }
}

// No pixel is skipped here: the NaN, zero and negative depths must also match in every bit.
TEST(SorvilFuseRows, WorldPointsAreThePointsOfTheOnePixelForm) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1, 1);
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.2, 0.93).normalized()).toRotationMatrix();
  const Eigen::Vector3d C(-1204.3, 3310.125, 151.0);
  Cam cam{};
  for (int a = 0; a < 9; ++a) cam.R[a] = R(a / 3, a % 3);
  for (int a = 0; a < 3; ++a) cam.C[a] = C(a);
  const int n = 157;
  std::vector<double> ax(n), z(n);
  // The cast through float leaves only depths that a single-precision map can hold.
  for (int i = 0; i < n; ++i) ax[i] = 0.6 * u(rng), z[i] = (double)(float)(120 + 30 * u(rng));
  z[3] = std::numeric_limits<double>::quiet_NaN(), z[4] = 0.0, z[5] = -7.5;
  const double ay = 0.27;
  for (const bool portable : {false, true}) {
    std::vector<double> P0(n), P1(n), P2(n);
    world_points(cam, ay, ax.data(), z.data(), n, P0.data(), P1.data(), P2.data(), portable);
    for (int i = 0; i < n; ++i) {
      // The form the DSM's back-projection was written in.
      const Eigen::Vector3d p(ax[i] * z[i], ay * z[i], z[i]);
      // The offset is added last, to the finished product; adding C to partial sums could round
      // differently.
      const Eigen::Vector3d P = R * p + C;
      EXPECT_EQ(std::memcmp(&P0[i], &P[0], 8), 0) << i;
      EXPECT_EQ(std::memcmp(&P1[i], &P[1], 8), 0) << i;
      EXPECT_EQ(std::memcmp(&P2[i], &P[2], 8), 0) << i;
    }
  }
}

}  // namespace
}  // namespace velmora::sorvil::rows
