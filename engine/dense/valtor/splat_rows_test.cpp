// The splat's run passes against the one-point form, bit for bit, on both builds.
#include "dense/valtor/splat_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace velmora::valtor::splat {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Recomputes every position and weight with plain scalar code and compares it with the run passes,
// once with the default build choice and once with the portable one. On a processor without AVX2
// both rounds take the portable path.
TEST(ValtorSplatRows, BothBuildsGiveTheOnePointPositionsAndWeights) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uni(-3, 40);
  const long long W = 31, H = 23;
  const double x0 = 512.125, y1 = -80.5, res = 0.25;
  std::vector<double> x, y;
  // The range -3 to 40 overshoots the 31 x 23 grid on every side, so cells outside it are
  // exercised as well; the fixed seed keeps the points the same from run to run.
  for (int i = 0; i < 517; ++i) x.push_back(x0 + res * uni(rng)), y.push_back(y1 - res * uni(rng));
  // Cell boundaries, the grid's edges, non-finite and far positions.
  const double edge[][2] = {{x0, y1}, {x0 + 4 * res, y1 - 7 * res}, {x0 - 1e-9, y1 + 1e-9},
                            {x0 + W * res, y1 - H * res}, {kNaN, y1}, {x0, kInf}, {-kInf, kNaN},
                            {x0 + 6e9 * res, y1}, {x0, y1 + 6e9 * res}, {x0 - 5.4e8, y1}};
  for (const auto& e : edge) x.push_back(e[0]), y.push_back(e[1]);
  const size_t n = x.size();
  for (const bool portable : {false, true}) {
    std::vector<float> u(n), v(n), zr(n);
    std::vector<std::int32_t> ci(n), ri(n), in(n);
    positions(x.data(), y.data(), n, x0, y1, res, u.data(), v.data(), ci.data(), ri.data(), in.data(), portable);
    for (size_t i = 0; i < n; ++i) {
      const float fu = (float)((x[i] - x0) / res), fv = (float)((y1 - y[i]) / res);
      // The bytes are compared because NaN never equals itself and because == would let 0.0 pass
      // for -0.0.
      EXPECT_EQ(std::memcmp(&u[i], &fu, 4), 0) << i;
      EXPECT_EQ(std::memcmp(&v[i], &fv, 4), 0) << i;
      const double lim = 2147483645.0;
      const bool ok = fu >= -lim && fu < lim + 1 && fv >= -lim && fv < lim + 1;
      EXPECT_EQ(in[i], ok) << i;
      if (ok) {
        EXPECT_EQ(ci[i], (std::int32_t)std::floor(fu)) << i;
        EXPECT_EQ(ri[i], (std::int32_t)std::floor(fv)) << i;
      }
    }
    // The ten edge positions were appended last, so n - 10 is the first of them and n - 1 the
    // last.
    EXPECT_EQ(in[n - 10], 1);  // the corner itself: cell (0, 0)
    EXPECT_EQ(ci[n - 10], 0);
    EXPECT_EQ(ri[n - 10], 0);
    EXPECT_EQ(ri[n - 8], -1);  // just beyond the corner: cell (-1, -1)
    EXPECT_EQ(ci[n - 8], -1);
    // The last six are the non-finite and far ones. The nearest to the limit is x0 - 5.4e8, where
    // u = -5.4e8 / 0.25 = -2.16e9 lies below -2147483645.
    for (size_t i = n - 6; i < n; ++i) EXPECT_EQ(in[i], 0) << i;
    for (size_t i = 0; i < n; ++i) zr[i] = (float)(0.37 * (double)i - 20.0);
    // Refused positions are moved to (0, 0) in cell (0, 0) on copies of the cells, so the weights
    // below see only finite input and still cover every index.
    std::vector<std::int32_t> cc(ci), rr(ri);
    for (size_t i = 0; i < n; ++i)
      if (!in[i]) u[i] = v[i] = 0, cc[i] = rr[i] = 0;
    const Points P{u.data(), v.data(), cc.data(), rr.data(), zr.data()};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        std::vector<std::int64_t> k(n);
        std::vector<double> w(n), wz(n);
        offset_weights(P, n, dx, dy, W, H, k.data(), w.data(), wz.data(), portable);
        for (size_t i = 0; i < n; ++i) {
          const long long c = (long long)cc[i] + dx, r = (long long)rr[i] + dy;
          const double fx = (double)u[i] - cc[i], fy = (double)v[i] - rr[i];
          const double ex = fx - (dx + 0.5), ey = fy - (dy + 0.5);
          const double d2 = ex * ex + ey * ey;
          const bool ok = c >= 0 && c < W && r >= 0 && r < H && d2 <= 2.0;
          EXPECT_EQ(k[i], ok ? r * W + c : -1) << i << " " << dx << " " << dy;
          // A rejected cell is judged by its index alone; its weights are not compared.
          if (!ok) continue;
          const double wi = 1.0 / std::max(d2, 0.0025);
          const double wzi = wi * (double)zr[i];
          EXPECT_EQ(std::memcmp(&w[i], &wi, 8), 0) << i;
          EXPECT_EQ(std::memcmp(&wz[i], &wzi, 8), 0) << i;
        }
      }
  }
}

}  // namespace
}  // namespace velmora::valtor::splat
