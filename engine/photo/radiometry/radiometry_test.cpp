#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "photo/radiometry/blend.hpp"
#include "photo/radiometry/correct.hpp"
#include "photo/radiometry/sampling.hpp"
#include "photo/radiometry/solve.hpp"

namespace velmora::radiometry {
namespace {

// A block of a smooth procedural ground texture seen through known channel gains.
Item block(long long r0, long long c0, int h, int w, const double gain[3],
           float value_scale = 1.0f) {
  Item it;
  it.r0 = r0;
  it.c0 = c0;
  it.rgb = cv::Mat(h, w, CV_32FC3);
  it.ok = cv::Mat(h, w, CV_8U, cv::Scalar(1));
  it.rr = cv::Mat(h, w, CV_32F, cv::Scalar(0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double gx = (double)(x + c0), gy = (double)(y + r0);
      const double L[3] = {100 + 40 * std::sin(gx / 7) * std::cos(gy / 5),
                           120 + 30 * std::sin(gx / 3 + gy / 11),
                           90 + 50 * std::cos(gx / 13 - gy / 4)};
      for (int c = 0; c < 3; ++c)
        it.rgb.ptr<float>(y)[3 * x + c] = (float)(L[c] / gain[c]) * value_scale;
    }
  return it;
}

TEST(RadiometrySampling, DrawIsConsumedByAPairThatIsThenDropped) {
  const double one[3] = {1, 1, 1};
  Items items;
  items.push_back(block(0, 0, 30, 30, one, 0.05f));  // every colour too dark: no good pair
  items.push_back(block(0, 0, 30, 30, one, 0.05f));
  items.push_back(block(0, 0, 30, 30, one));
  const Boxes bx = boxes(items);
  int draws = 0;
  PairSampler s(items, bx, 3, 500, [&](long long n, long long k) {
    ++draws;
    std::vector<long long> v((size_t)k);
    for (long long t = 0; t < k; ++t) v[(size_t)t] = t * (n / k);
    return v;
  });
  // pairs (0, 1) and (0, 2) draw and give nothing good; (1, 2) too: nothing is yielded
  EXPECT_FALSE(s.next().has_value());
  EXPECT_EQ(draws, 3);
}

TEST(RadiometrySolve, RecoversGainsAndIsRepeatable) {
  const double g[4][3] = {{1.0, 1.0, 1.0}, {1.2, 0.9, 1.05}, {0.85, 1.1, 0.95}, {1.1, 1.15, 0.9}};
  Items items;
  for (int k = 0; k < 4; ++k) items.push_back(block(0, 40LL * k, 60, 80, g[k]));
  items.push_back(std::nullopt);
  Settings s;
  SolveOptions o;
  o.fit_gamma = false;
  o.fit_vignette = false;
  const auto r = solve(items, 5, o, s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pairs, 3);  // neighbours share 40 columns, blocks two apart none
  EXPECT_EQ(r->used, 4);
  for (int c = 0; c < 3; ++c) {
    // gains come back up to one factor per channel
    const double f = r->gain[c] / g[0][c];
    for (int k = 1; k < 4; ++k)
      EXPECT_NEAR(r->gain[3 * k + c] / g[k][c] / f, 1.0, 1e-3) << k << " " << c;
    EXPECT_EQ(r->gain[12 + c], 1.0);
  }
  EXPECT_LT(r->after, 1e-3);
  const auto again = solve(items, 5, o, s);
  EXPECT_EQ(again->gain, r->gain);
  EXPECT_EQ(again->after, r->after);
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// A correction with every term in use: gains, vignetting, a plane and a gamma.
Correction full_correction() {
  Correction c;
  c.gain = {1.1, 0.9, 1.05};
  c.vignette = true;
  c.a = -0.3;
  c.b = 0.05;
  c.plane = std::array<double, 2>{0.02, -0.04};
  c.gamma = 1.2;
  return c;
}

// The one-shot blend over the whole grid, written out from the pyramid primitives.
std::pair<cv::Mat, cv::Mat> blend_from_primitives(const std::vector<cv::Mat>& imgs,
                                                  const std::vector<cv::Mat>& wts, int levels) {
  std::vector<cv::Mat> num(levels + 1), den(levels + 1);
  for (size_t b = 0; b < wts.size(); ++b) {
    if (cv::countNonZero(wts[b] > 0) == 0) continue;
    cv::Mat v = wts[b] > 0;
    v /= 255;
    cv::Mat gp = fill(imgs[b], v), gw = wts[b];
    for (int k = 0; k <= levels; ++k) {
      cv::Mat lap = gp, nx, nw;
      if (k < levels) {
        cv::pyrDown(gp, nx);
        cv::pyrDown(gw, nw);
        cv::Mat up;
        cv::pyrUp(nx, up, gp.size());
        lap = gp - up;
      }
      if (num[k].empty()) {
        num[k] = cv::Mat::zeros(lap.size(), CV_32FC3);
        den[k] = cv::Mat::zeros(lap.size(), CV_32F);
      }
      std::vector<cv::Mat> w3(3, gw);
      cv::Mat g3;
      cv::merge(w3, g3);
      num[k] += lap.mul(g3);
      den[k] += gw;
      gp = nx;
      gw = nw;
    }
  }
  auto norm = [](const cv::Mat& n, const cv::Mat& d) {
    cv::Mat q = cv::max(d, 1e-9f), q3;
    std::vector<cv::Mat> w3(3, q);
    cv::merge(w3, q3);
    return cv::Mat(n / q3);
  };
  cv::Mat cur = norm(num[levels], den[levels]);
  for (int k = levels; k-- > 0;) {
    cv::Mat up;
    cv::pyrUp(cur, up, num[k].size());
    cur = up + norm(num[k], den[k]);
  }
  cv::Mat has = den[0] > 0;
  has /= 255;
  return {cur, has};
}

// The reusing forms give the bytes of the one-shot ones, whatever their buffers held
// before: 8-bit colours, a stale or too small output, scratch grids of another size, and
// blocks added one at a time (one with no data, one valid everywhere).
TEST(RadiometryReuse, IntoFormsMatchOneShot) {
  cv::RNG rng(7);
  Settings s;
  const Correction c = full_correction();
  cv::Mat out(5, 5, CV_32FC3, cv::Scalar::all(9));
  FillScratch fs;
  cv::Mat filled;
  const int levels = 3;
  for (const cv::Size sz : {cv::Size(300, 200), cv::Size(41, 37), cv::Size(300, 200)}) {
    cv::Mat u8(sz, CV_8UC3), rr(sz, CV_32FC3), f32;
    rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
    rng.fill(rr, cv::RNG::UNIFORM, -1.0, 1.0);
    u8.convertTo(f32, CV_32FC3);
    for (const bool luma : {true, false}) {
      s.GAMMA_LUMA = luma;
      const cv::Mat ref = apply(f32, rr, c, s);
      apply_into(u8, rr, c, s, out);
      EXPECT_TRUE(same_bytes(out, ref)) << sz << " luma " << luma;
    }
    cv::Mat valid(sz, CV_8U, cv::Scalar(0));
    valid(cv::Rect(3, 4, sz.width / 2, sz.height / 2)).setTo(1);
    fill_into(f32, valid, filled, fs);
    EXPECT_TRUE(same_bytes(filled, fill(f32, valid))) << sz;

    std::vector<cv::Mat> imgs, wts;
    for (int b = 0; b < 4; ++b) {
      cv::Mat wt(sz, CV_32F, cv::Scalar(0));
      if (b == 1) wt.setTo(0.5);
      if (b >= 2) rng.fill(wt(cv::Rect(b * 5, b, sz.width / 2, sz.height / 3)), cv::RNG::UNIFORM, 0.1, 1.0);
      cv::Mat im;
      rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
      u8.convertTo(im, CV_32FC3);
      imgs.push_back(im);
      wts.push_back(wt);
    }
    MultibandBlend mb(sz.height, sz.width, levels);
    for (int b = 0; b < 4; ++b) mb.add(imgs[b], wts[b]);
    const auto [got, has] = mb.result();
    const auto [want, want_has] = blend_from_primitives(imgs, wts, levels);
    EXPECT_TRUE(same_bytes(got, want)) << sz;
    EXPECT_TRUE(same_bytes(has, want_has)) << sz;
  }
}
// Blocks whose weights are 0 outside a box well inside the grid are blended over that box
// and a margin only; the result keeps the whole grid's bits: boxes inside, at each side
// and corner (the last columns and rows of every level), a row or column one cell wide,
// boxes with holes, several at once, other level counts, grid sides that are not
// multiples of 4 or of 2^levels, and a colour that is not finite far from the box.
TEST(RadiometryReuse, BlendOfABoxKeepsTheWholeGridsBits) {
  cv::RNG rng(5);
  struct Case {
    cv::Size size;
    int levels;
    std::vector<cv::Rect> boxes;
    bool holes = false, far_nan = false;
  };
  const Case cases[] = {
      {{1120, 1120}, 4, {{400, 380, 200, 150}}},
      {{1120, 1120}, 4, {{0, 0, 300, 200}, {820, 0, 300, 260}}},
      {{1120, 1120}, 4, {{800, 300, 320, 400}, {700, 960, 420, 160}}, true},
      {{1120, 1120}, 4, {{1119, 3, 1, 1117}, {5, 1119, 1000, 1}, {600, 600, 2, 3}}},
      {{1120, 1120}, 4, {{37, 101, 700, 333}, {900, 700, 219, 419}}, true},
      {{1120, 1120}, 4, {{400, 380, 200, 150}}, false, true},
      {{1000, 712}, 3, {{301, 17, 250, 97}, {690, 500, 310, 212}}, true},
      {{1000, 712}, 0, {{301, 17, 250, 97}, {690, 500, 310, 212}}},
      {{999, 712}, 4, {{301, 17, 250, 97}}},
      {{1000, 710}, 4, {{301, 17, 250, 97}}},
      {{612, 580}, 5, {{40, 40, 60, 50}, {500, 480, 112, 100}}, true},
  };
  for (const Case& c : cases) {
    std::vector<cv::Mat> imgs, wts;
    MultibandBlend mb(c.size.height, c.size.width, c.levels);
    for (const cv::Rect& box : c.boxes) {
      cv::Mat img(c.size, CV_32FC3), wt(c.size, CV_32F, cv::Scalar(0));
      rng.fill(img, cv::RNG::UNIFORM, 0.0, 255.0);
      cv::Mat in = wt(box);
      rng.fill(in, cv::RNG::UNIFORM, 0.05, 1.0);
      if (c.holes) {
        // an ellipse in the box, its corners kept
        cv::Mat m(box.size(), CV_8U, cv::Scalar(0));
        cv::ellipse(m, cv::Point(box.width / 2, box.height / 2),
                    cv::Size(box.width / 2 + 1, box.height / 2 + 1), 30, 0, 360, cv::Scalar(1), -1);
        m.at<uint8_t>(0, 0) = m.at<uint8_t>(box.height - 1, box.width - 1) = 1;
        in.setTo(0, m == 0);
      }
      if (c.far_nan) img.at<cv::Vec3f>(c.size.height - 1, 0)[1] = NAN;
      mb.add(img, wt);
      imgs.push_back(img);
      wts.push_back(wt);
    }
    const auto [got, has] = mb.result();
    const auto [want, want_has] = blend_from_primitives(imgs, wts, c.levels);
    EXPECT_TRUE(same_bytes(got, want)) << c.size << " levels " << c.levels << " " << c.boxes[0];
    EXPECT_TRUE(same_bytes(has, want_has)) << c.size << " levels " << c.levels;
  }
}

// The box form corrects the pixels of its box to the whole block's bits (across full runs
// of pixels, the short last run and boxes of odd widths), and the others to finite values
// where the whole block's are finite. A pixel outside the box whose correction may not be
// finite (a vignetting or plane exponent not a number, a plane exponent far up) makes it
// correct the whole block instead.
TEST(RadiometryReuse, BoxFormKeepsTheBitsOfItsBox) {
  cv::RNG rng(11);
  Settings s;
  const Correction c = full_correction();
  struct Case {
    cv::Size size;
    cv::Rect box;
  };
  const Case cases[] = {
      {{1120, 1120}, {37, 101, 700, 333}}, {{1120, 1120}, {0, 0, 1120, 1120}},
      {{1120, 1120}, {1119, 3, 1, 1117}},  {{1120, 1120}, {0, 1110, 1120, 10}},
      {{1120, 1120}, {5, 5, 0, 0}},        {{300, 200}, {3, 4, 150, 100}},
      {{300, 200}, {290, 190, 10, 10}},    {{41, 37}, {3, 4, 20, 18}},
  };
  cv::Mat out;
  for (const Case& k : cases)
    for (const bool luma : {true, false})
      for (const bool plane : {true, false}) {
        s.GAMMA_LUMA = luma;
        cv::Mat u8(k.size, CV_8UC3), rr(k.size, plane ? CV_32FC3 : CV_32FC1), ref;
        rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
        rng.fill(rr, cv::RNG::UNIFORM, -1.0, 1.0);
        apply_into(u8, rr, c, s, ref);
        apply_into_box(u8, rr, c, s, k.box, out);
        ASSERT_EQ(out.size(), ref.size());
        bool in_box = true, finite = true;
        for (int y = 0; y < ref.rows; ++y)
          for (int x = 0; x < ref.cols; ++x) {
            const float* a = out.ptr<float>(y) + 3 * x;
            const float* b = ref.ptr<float>(y) + 3 * x;
            if (k.box.contains({x, y}))
              in_box = in_box && std::memcmp(a, b, 3 * sizeof(float)) == 0;
            else
              for (int ch = 0; ch < 3; ++ch)
                finite = finite && std::isfinite(a[ch]) == std::isfinite(b[ch]);
          }
        EXPECT_TRUE(in_box) << k.size << k.box << " luma " << luma << " plane " << plane;
        EXPECT_TRUE(finite) << k.size << k.box << " luma " << luma << " plane " << plane;

        // One pixel outside the box that may not be finite: in a corner, beside the box
        // in its first and last rows, below it.
        const cv::Rect& b = k.box;
        const cv::Point spots[] = {{b.x > 0 ? 0 : k.size.width - 1, b.y > 0 ? 0 : k.size.height - 1},
                                   {b.x - 1, b.y},
                                   {b.x + b.width, b.y + b.height - 1},
                                   {b.x, b.y + b.height}};
        for (const cv::Point far : spots) {
          if (!cv::Rect({}, k.size).contains(far) || b.contains(far)) continue;
          // (the radius, then with the plane its x term: an exponent of 2e4)
          for (const float bad : {NAN, plane ? -1e6f : INFINITY}) {
            cv::Mat r2 = rr.clone();
            const int ch = plane && !std::isnan(bad) ? 1 : 0;
            r2.ptr<float>(far.y)[(plane ? 3 : 1) * far.x + ch] = bad;
            apply_into(u8, r2, c, s, ref);
            apply_into_box(u8, r2, c, s, b, out);
            EXPECT_TRUE(same_bytes(out, ref)) << k.size << b << far << " bad " << bad;
          }
        }
      }

  // One buffer through a walk of boxes, told which rows the last call left dirty: each
  // call gives the bytes of a call on a new buffer (a fallback on the way included).
  for (const cv::Size sz : {cv::Size(1120, 1120), cv::Size(300, 200)}) {
    cv::Mat u8(sz, CV_8UC3), rr(sz, CV_32FC3), fresh, reused;
    cv::Range dirty(0, INT_MAX);
    const cv::Rect walk[] = {{10, 500, 600, 400}, {0, 0, 50, 60},   {200, 100, 90, 90},
                             {5, 5, 0, 0},        {0, 0, 900, 1000}, {sz.width - 3, sz.height - 9, 3, 9}};
    int step = 0;
    for (const cv::Rect& b : walk) {
      rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
      rng.fill(rr, cv::RNG::UNIFORM, -1.0, 1.0);
      if (step == 3) rr.ptr<float>(sz.height - 1)[0] = NAN;
      fresh.release();
      apply_into_box(u8, rr, c, s, b, fresh);
      apply_into_box(u8, rr, c, s, b, reused, &dirty);
      EXPECT_TRUE(same_bytes(reused, fresh)) << sz << " step " << step;
      ++step;
    }
  }
}

}  // namespace
}  // namespace velmora::radiometry
