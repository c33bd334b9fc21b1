#include "photo/lumarch/render/render_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace velmora::lumarch {
namespace {

// Both forms of the per-photograph pass give the same bits and counts for every option set,
// over cells near every bound, behind the camera, not a number and infinite.
TEST(RenderKernels, ProjectSameBitsWithAndWithoutAvx2) {
  if (!render_kernels_use_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const int n = 203;  // not a multiple of 8: the tail runs the portable form
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> U(-40.0f, 40.0f), Zd(-5.0f, 99.5f);
  std::vector<float> X(n), Y(n), Z(n);
  std::vector<std::uint8_t> sup(n);
  for (int c = 0; c < n; ++c) {
    X[c] = U(rng);
    Y[c] = U(rng);
    Z[c] = Zd(rng);
    sup[c] = (std::uint8_t)((c % 7) ? 1 + c % 3 : 0);
  }
  const float inf = std::numeric_limits<float>::infinity();
  Z[5] = std::nanf("");
  X[11] = inf;
  Z[17] = -inf;
  Z[23] = 99.0f;  // depth exactly 1 below the camera
  Z[29] = 100.0f;
  ProjectParams p;
  p.Cx = 1.5f;
  p.Cy = -2.25f;
  p.Cz = 100.0f;
  const float a = 0.3f, ca = std::cos(a), sa = std::sin(a);
  // right, down, forward as columns: a camera looking down, tilted about x.
  p.r00 = 1;
  p.r01 = 0;
  p.r02 = 0;
  p.r10 = 0;
  p.r11 = -ca;
  p.r12 = sa;
  p.r20 = 0;
  p.r21 = -sa;
  p.r22 = -ca;
  p.fi = 1000;
  p.cxi = 400.5f;
  p.cyi = 300.5f;
  p.lo_u = 16;
  p.hi_u = 784;
  p.lo_v = 16;
  p.hi_v = 584;
  p.k_rr = 1.0f / (400.5f * 400.5f + 300.5f * 300.5f);
  p.kx = 1.0f / 400.5f;
  p.ky = 1.0f / 300.5f;
  p.sc = 0.5f;
  p.so = 0.25f;
  p.glim = 80.0f;
  for (int opt = 0; opt < 8; ++opt) {
    p.limit = opt & 1;
    p.xy = opt & 2;
    p.occ = opt & 4;
    struct Out {
      std::vector<float> mx, my, zc, ox, oy, tan, rr;
      std::vector<std::uint8_t> ok;
      explicit Out(int n) : mx(n), my(n), zc(n), ox(n), oy(n), tan(n), rr(3 * n), ok(n) {}
      ProjectRow row(const float* X, const float* Y, const float* Z, const std::uint8_t* s) {
        return {X,         Y,         Z,         s,          mx.data(), my.data(),
                zc.data(), ox.data(), oy.data(), tan.data(), rr.data(), ok.data()};
      }
    } v(n), s(n);
    const ProjectCount kv =
        project_row(p, v.row(X.data(), Y.data(), Z.data(), sup.data()), n, true);
    const ProjectCount ks =
        project_row(p, s.row(X.data(), Y.data(), Z.data(), sup.data()), n, false);
    EXPECT_EQ(kv.valid, ks.valid) << opt;
    EXPECT_EQ(kv.c0, ks.c0) << opt;
    EXPECT_EQ(kv.c1, ks.c1) << opt;
    EXPECT_GT(ks.valid, 10) << opt;
    EXPECT_LT(ks.valid, n - 20) << opt;
    // Bit for bit, except that a not-a-number may differ in sign (the compiler may move a
    // negation across a division in the portable form).
    auto same = [&](const std::vector<float>& x, const std::vector<float>& y, const char* name) {
      for (size_t c = 0; c < x.size(); ++c)
        if (!(std::isnan(x[c]) && std::isnan(y[c]))) {
          ASSERT_EQ(std::memcmp(&x[c], &y[c], sizeof(float)), 0) << name << " " << c << " " << opt;
        }
    };
    same(v.mx, s.mx, "mx");
    same(v.my, s.my, "my");
    same(v.tan, s.tan, "tan");
    same(v.rr, s.rr, "rr");
    if (p.occ) {
      same(v.zc, s.zc, "zc");
      same(v.ox, s.ox, "ox");
      same(v.oy, s.oy, "oy");
    }
    EXPECT_EQ(v.ok, s.ok) << opt;
  }
}

// Both forms of the soft-max row give the same bits: cells without a sample, a first
// photograph against NEG, weights far below the float range, a saturated count, colours
// from bytes and from a fixed image.
TEST(RenderKernels, SoftMaxSameBitsWithAndWithoutAvx2) {
  if (!render_kernels_use_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const int n = 91;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> T(0.0f, 0.6f), L(-20.0f, 0.0f), A(0.0f, 500.0f);
  std::vector<std::uint8_t> ok(n), samp(3 * n);
  std::vector<float> tan(n), fixed(3 * n), lm0(n), acc0(3 * n), ws0(n);
  std::vector<std::uint8_t> cnt0(n);
  for (int c = 0; c < n; ++c) {
    ok[c] = (std::uint8_t)(c % 5 != 0);
    tan[c] = c % 11 == 3 ? 40.0f : T(rng);  // exp(-1333): 0 without an exp
    lm0[c] = c % 3 == 0 ? -1e9f : L(rng);
    ws0[c] = lm0[c] < -1e8f ? 0.0f : A(rng) / 100.0f;
    cnt0[c] = (std::uint8_t)(c % 7 == 0 ? 255 : c % 4);
    for (int k = 0; k < 3; ++k) {
      samp[3 * c + k] = (std::uint8_t)(rng() & 255);
      fixed[3 * c + k] = ok[c] ? A(rng) : std::nanf("");  // nothing reads an invalid cell
      acc0[3 * c + k] = lm0[c] < -1e8f ? 0.0f : A(rng);
    }
  }
  for (bool with_fixed : {false, true}) {
    std::vector<float> lv = lm0, ls = lm0, av = acc0, as = acc0, wv = ws0, wss = ws0;
    std::vector<std::uint8_t> cv_ = cnt0, cs = cnt0;
    const float* fx = with_fixed ? fixed.data() : nullptr;
    soft_max_row({ok.data(), tan.data(), samp.data(), fx, 0.9f, 0.03f, cv_.data(), av.data(),
                  wv.data(), lv.data()},
                 n, true);
    soft_max_row({ok.data(), tan.data(), samp.data(), fx, 0.9f, 0.03f, cs.data(), as.data(),
                  wss.data(), ls.data()},
                 n, false);
    EXPECT_EQ(std::memcmp(av.data(), as.data(), av.size() * sizeof(float)), 0) << with_fixed;
    EXPECT_EQ(std::memcmp(wv.data(), wss.data(), wv.size() * sizeof(float)), 0) << with_fixed;
    EXPECT_EQ(std::memcmp(lv.data(), ls.data(), lv.size() * sizeof(float)), 0) << with_fixed;
    EXPECT_EQ(cv_, cs) << with_fixed;
    EXPECT_EQ(cs[7], 255);
    EXPECT_NE(av, acc0);
  }
}

// The bounds pass over values that are not numbers, in both forms.
TEST(RenderKernels, BoundsSkipNotANumber) {
  std::vector<float> X{3, 1, std::nanf(""), 7, 2, 9, -4, 5, 6, 0.5f, 8}, Y(11, 2.0f),
      Z(11, std::nanf(""));
  for (bool avx2 : {false, true}) {
    float lo[3] = {10, 10, 10}, hi[3] = {-10, -10, -10};
    widen_bounds(X.data(), Y.data(), Z.data(), (int)X.size(), lo, hi, avx2);
    EXPECT_EQ(lo[0], -4.0f);
    EXPECT_EQ(hi[0], 9.0f);
    EXPECT_EQ(lo[1], 2.0f);
    EXPECT_EQ(hi[1], 2.0f);
    EXPECT_EQ(lo[2], 10.0f);  // unchanged: nothing but not-a-number
    EXPECT_EQ(hi[2], -10.0f);
  }
}

}  // namespace
}  // namespace velmora::lumarch
