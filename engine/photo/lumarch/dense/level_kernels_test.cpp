/*
 * Checks that the AVX2 and portable forms agree bit for bit, first on hand-picked sample
 * positions, then through whole cost volumes of random tiles, and last for the aggregation of such
 * volumes. Where a result can be worked out separately, it is also compared with expected flags, a
 * bilinear sample written out by hand, or a sum of single directions. The random inputs use fixed
 * seeds, so a failure can be repeated.
 */
#include "photo/lumarch/dense/level_kernels.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "photo/lumarch/dense/sgm.hpp"
#include "photo/lumarch/dense/sweep.hpp"

namespace velmora::lumarch {
namespace {

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, while NaNs
// with the same pattern count as equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(LevelKernels, ValidityBoundsAndSamples) {
  // Positions straight from A0 and B0 (depth 1, no level terms); 2.5 and the upper
  // bounds are valid, a hair outside is not; NaN and huge positions are invalid.
  const int rows = 12, cols = 16;
  std::vector<float> img((size_t)rows * cols);
  for (size_t k = 0; k < img.size(); ++k) img[k] = (float)std::sin(0.7 * (double)k);
  // The bounds come to 12.5 and 8.5. Floats of that size lie about 1e-6 apart, so adding 1e-5
  // below really gives a value just outside.
  const float xhi = (float)cols - 3.5f, yhi = (float)rows - 3.5f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, float>> at = {
      {2.5f, 2.5f},        {2.49f, 5.0f},   {xhi, yhi},    {xhi + 1e-5f, 4.0f},
      {5.0f, yhi + 1e-5f}, {3.25f, 7.75f},  {nan, 4.0f},   {1e30f, 4.0f},
      {-1e30f, 4.0f},      {6.0f, 2.4999f}, {11.9f, 3.1f}, {4.5f, 4.5f}};
  for (size_t rep = 0; rep < 3; ++rep) {
    // 12 positions, then again shifted by whole vectors, so both the 8-lane body and
    // the tail see every case.
    std::vector<float> A0, B0, W0;
    for (size_t r = 0; r <= rep; ++r)
      for (auto [x, y] : at) {
        A0.push_back(x);
        B0.push_back(y);
        W0.push_back(1.0f);
      }
    LevelView v;
    v.A0 = A0.data();
    v.B0 = B0.data();
    v.W0 = W0.data();
    v.g = img.data();
    v.stride = cols;
    v.xhi = xhi;
    v.yhi = yhi;
    const size_t n = A0.size();
    std::vector<float> S0(n), M0(n), S1(n), M1(n);
    sample_view(v, n, S0.data(), M0.data(), false);
    sample_view(v, n, S1.data(), M1.data(), true);
    EXPECT_TRUE(same_bits(S0, S1) && same_bits(M0, M1));
    // One flag per entry of the position list, in its order; the index wraps because the list is
    // repeated.
    const std::vector<float> want = {1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(M0[k], want[k % at.size()]) << k;
    // (3.25, 7.75): the bilinear mix of the four neighbours.
    auto px = [&](int r, int c) { return img[(size_t)r * cols + (size_t)c]; };
    // Column 3 and row 7 with fractions 0.25 and 0.75, all exact in float. The expression keeps
    // the kernel's order of operations, which is what allows an exact comparison.
    const float ref = (1 - 0.75f) * ((1 - 0.25f) * px(7, 3) + 0.25f * px(7, 4)) +
                      0.75f * ((1 - 0.25f) * px(8, 3) + 0.25f * px(8, 4));
    EXPECT_EQ(S0[5], ref);
    EXPECT_EQ(S0[1], 0.0f);
  }
}

// Five cameras above a tile, pointing down and tilted a little, over random grey images;
// part of the tile falls outside some images.
struct RandomTile {
  // The run keeps pointers to the cameras, the settings and the grey entries of this same object,
  // so a copied or moved tile would still point into the old one. Tests may change the settings
  // after construction and the run sees it.
  scene::Cameras cams;
  Settings s;
  std::vector<GrayEntry> g;
  SweepRun run;
  std::vector<double> XX, YY, pz;
  int h = 37, w = 29;
  explicit RandomTile(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    g.resize(5);
    for (int i = 0; i < 5; ++i) {
      // Flips the y and z axes, which turns the viewing direction downwards before the tilt is
      // applied.
      Eigen::Matrix3d down;
      down << 1, 0, 0, 0, -1, 0, 0, 0, -1;
      const Eigen::Matrix3d tilt = (Eigen::AngleAxisd(0.15 * ud(rng), Eigen::Vector3d::UnitX()) *
                                    Eigen::AngleAxisd(0.15 * ud(rng), Eigen::Vector3d::UnitY()))
                                       .toRotationMatrix();
      const Eigen::Vector3d C(6.0 * ud(rng), 6.0 * ud(rng), 40.0 + 5.0 * ud(rng));
      const double cx = 120.0 + 3.0 * ud(rng);
      const double cy = 90.0 + 3.0 * ud(rng);
      cams.push_back(scene::pinhole(tilt * down, C, 180.0, cx, cy));
      cv::Mat img(90, 120, CV_32F);
      for (int r = 0; r < img.rows; ++r)
        for (int c = 0; c < img.cols; ++c) img.at<float>(r, c) = (float)nd(rng);
      g[(size_t)i].g = img;
      // At scale 0.5 a grey image of 120 by 90 stands for a full size of 240 by 180, so the
      // principal points drawn above lie within 3 pixels of its middle.
      g[(size_t)i].sc = 0.5;
    }
    run.cams = &cams;
    run.s = &s;
    // Thirteen levels from -3 to 3 in steps of 0.5.
    for (int k = -6; k <= 6; ++k) run.levels.push_back(0.5 * k);
    // The entries were sized before this loop and must not be resized later, or these pointers
    // would dangle.
    for (auto& e : g) run.gray.push_back(&e);
    const size_t n = (size_t)h * (size_t)w;
    XX.resize(n);
    YY.resize(n);
    pz.resize(n);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const size_t k = (size_t)r * (size_t)w + (size_t)c;
        // The grid spans x from -36 to 34 and y from 45 down to -45. Neither 37 rows nor 29
        // columns is a multiple of eight.
        XX[k] = -36.0 + 2.5 * c;
        YY[k] = 45.0 - 2.5 * r;
        pz[k] = 2.0 * ud(rng);
      }
  }
  std::vector<float> volume(bool avx2) {
    std::vector<float> vol(run.levels.size() * (size_t)h * (size_t)w, -1.0f);
    detail::fast_levels_with(run, {0, 1, 2, 3, 4}, XX, YY, pz, vol.data(), h, w, avx2);
    return vol;
  }
};

TEST(LevelKernels, FastLevelsSameBitsWithAndWithoutAvx2) {
  // Without AVX2 the kernels fall back to the portable loops whatever the flag says, so the
  // comparison would prove nothing.
  if (!level_kernels_use_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  for (unsigned seed : {1u, 2u, 3u})
    for (const char* mode : {"mad", "var"}) {
      RandomTile t(seed);
      t.s.COST_MODE = mode;
      const auto a = t.volume(false), b = t.volume(true);
      EXPECT_TRUE(same_bits(a, b)) << seed << " " << mode;
      // Both costs and fallbacks occur: some cells are seen by fewer than two views.
      const float fb = std::string(mode) == "var" ? 4.0f : 2.0f;
      // These counts guard against an equality that holds only because every cell took the
      // fallback: some values must equal it, and more than a quarter must lie below half of it.
      size_t nfb = 0, nlow = 0;
      for (float v : a) {
        nfb += std::fabs(v - fb) < 1e-5f;
        nlow += v < 0.5f * fb;
      }
      EXPECT_GT(nfb, 0u);
      EXPECT_GT(nlow, a.size() / 4);
    }
}

}  // namespace
}  // namespace velmora::lumarch

namespace velmora::lumarch {
namespace {

TEST(SgmAggregate, SameBitsAsTheDirectionsSummedInOrder) {
  // The reference sums the single directions (AVX2 where the processor has it); the
  // aggregate with and without AVX2 must match it bit for bit.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ud(0.0f, 2.0f);
  // Each triple is levels, rows, columns. The last two shapes cover a single level on a single
  // row, and a single column.
  for (auto [nl, h, w] : {std::array<size_t, 3>{7, 13, 11}, {33, 20, 37}, {1, 1, 9}, {5, 9, 1}})
    for (bool eight : {false, true}) {
      std::vector<float> vol(nl * h * w);
      for (auto& v : vol) v = ud(rng);
      const size_t n = vol.size();
      std::vector<float> ref(n, 0.0f), dir(n);
      for (int axis : {1, 2})
        for (bool rev : {false, true}) {
          sgm_path(vol.data(), nl, h, w, 0.1f, 0.6f, axis, rev, dir.data());
          // Float addition depends on order, so the directions have to be added in the sequence
          // the aggregate uses. The buffer dir is not cleared between calls; the reference relies
          // on each call writing all of it.
          for (size_t i = 0; i < n; ++i) ref[i] += dir[i];
        }
      if (eight)
        for (long long dx : {1LL, -1LL})
          for (bool rev : {false, true}) {
            sgm_diag(vol.data(), nl, h, w, 0.1f, 0.6f, dx, rev, dir.data());
            for (size_t i = 0; i < n; ++i) ref[i] += dir[i];
          }
      // Two axes in both senses make 4 directions, and the two diagonals in both senses add 4
      // more.
      for (auto& v : ref) v = v / (eight ? 8.0f : 4.0f);
      for (bool avx2 : {false, true})
        EXPECT_TRUE(
            same_bits(detail::sgm_aggregate_with(vol.data(), nl, h, w, 0.1, 0.6, eight, avx2), ref))
            << nl << " " << h << " " << w << " " << eight << " " << avx2;
    }
}

}  // namespace
}  // namespace velmora::lumarch
