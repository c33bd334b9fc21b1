// The grid mesh's block heights and support against OpenCV's area resampling of the
// supported heights, bit for bit, for whole and ragged blocks and both support kinds.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <random>

#include "dense/pendrake/grid_mesh.hpp"

namespace velmora::pendrake {
namespace {

struct Shape {
  int h, w, k;
};

TEST(PendrakeGridMesh, BlockMeansEqualAreaResampling) {
  const Shape shapes[] = {{30, 45, 3}, {40, 40, 4}, {50, 70, 10}, {31, 47, 3}, {20, 26, 2}, {63, 35, 7}, {12, 9, 1}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.h << " x " << s.w << " by " << s.k);
    Dsm d;
    d.x0 = 5;
    d.y1 = 100;
    d.res = 0.25;
    d.Z.create(s.h, s.w, CV_32F);
    d.support.create(s.h, s.w, CV_32F);
    cv::Mat S(s.h, s.w, CV_32F), Zf(s.h, s.w, CV_32F), bytes(s.h, s.w, CV_8U);
    for (int i = 0; i < s.h; ++i)
      for (int j = 0; j < s.w; ++j) {
        const float r = u(rng);
        float z = 40.f + 7.f * u(rng);
        if (r < 0.03f) z = nan;
        else if (r < 0.05f) z = -inf;
        const float sup = u(rng) < 0.2f ? (u(rng) < 0.5f ? -1.f : 0.f) : 0.5f + u(rng);
        d.Z.at<float>(i, j) = z;
        d.support.at<float>(i, j) = sup;
        bytes.at<uchar>(i, j) = sup > 0 ? 200 : 0;
        const bool ok = sup > 0 && std::isfinite(z);
        S.at<float>(i, j) = ok ? 1.f : 0.f;
        Zf.at<float>(i, j) = ok ? z : 0.f;
      }
    cv::Mat sw = S, zw = Zf;
    if (s.k > 1) {
      cv::resize(S, sw, cv::Size(s.w / s.k, s.h / s.k), 0, 0, cv::INTER_AREA);
      cv::resize(Zf, zw, cv::Size(s.w / s.k, s.h / s.k), 0, 0, cv::INTER_AREA);
    }
    // Every block with any support qualifies, so every block is a vertex.
    const GridMesh g = grid_mesh(d, d.res * s.k, {}, std::nullopt, 3.0, 1e-9);
    Dsm db = d;
    db.support = bytes;
    const GridMesh gb = grid_mesh(db, d.res * s.k, {}, std::nullopt, 3.0, 1e-9);
    EXPECT_EQ(g.V, gb.V);
    EXPECT_EQ(g.F, gb.F);
    long long v = 0, mismatched = 0;
    for (int i = 0; i < sw.rows; ++i)
      for (int j = 0; j < sw.cols; ++j) {
        const float sv = sw.at<float>(i, j);
        if (!(sv > 1e-9f)) continue;
        const float want = zw.at<float>(i, j) / std::max(sv, 1e-6f);
        // A supported block that is no quad's corner is no vertex.
        if (v == g.V.rows() || g.V(v, 0) != d.x0 + (j + 0.5) * d.res * s.k || g.V(v, 1) != d.y1 - (i + 0.5) * d.res * s.k)
          continue;
        mismatched += (float)g.V(v, 2) != want || g.vsup[(size_t)v] != sv;
        ++v;
      }
    EXPECT_GT(v, sw.total() / 2);
    EXPECT_EQ(mismatched, 0);
  }
}

}  // namespace
}  // namespace velmora::pendrake
