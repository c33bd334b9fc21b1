// Voxel fusion: every kept pixel back-projected, reduced per image to one row per voxel,
// and merged into the running totals every `batch` images. Rows of one voxel are summed
// in the order they were produced (totals first, then the pending images in order), so
// the sums do not depend on anything but the input.
#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "dense/sorvil/filters.hpp"

namespace velmora::sorvil {

namespace {

constexpr long long kOff = 1048576;  // 2^20: the voxel index range is -OFF ... OFF - 1

struct Rows {
  std::vector<std::int64_t> k;
  std::vector<double> s;  // 6 per row: x y z r g b
  std::vector<std::int64_t> c;
  size_t size() const { return k.size(); }
};

// Distinct keys ascending with their sums, each summed in input order.
Rows reduce(const Rows& in) {
  const size_t n = in.size();
  std::vector<std::pair<std::int64_t, std::uint32_t>> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = {in.k[i], (std::uint32_t)i};
  std::sort(idx.begin(), idx.end());  // by key, then input order
  Rows out;
  out.k.reserve(n);
  out.s.reserve(n * 6);
  out.c.reserve(n);
  for (const auto& [key, i] : idx) {
    if (out.k.empty() || out.k.back() != key) {
      out.k.push_back(key);
      out.s.insert(out.s.end(), 6, 0.0);
      out.c.push_back(0);
    }
    double* sp = &out.s[out.s.size() - 6];
    for (int a = 0; a < 6; ++a) sp[a] += in.s[(size_t)i * 6 + (size_t)a];
    out.c.back() += in.c[i];
  }
  return out;
}

// Two reduced sets merged into one: a voxel in both gets a's sums plus b's, in that order.
Rows merge(const Rows& a, const Rows& b) {
  Rows out;
  const size_t m = a.size() + b.size();
  out.k.reserve(m);
  out.s.reserve(m * 6);
  out.c.reserve(m);
  size_t i = 0, j = 0;
  auto take = [&](const Rows& r, size_t q) {
    out.k.push_back(r.k[q]);
    out.s.insert(out.s.end(), r.s.begin() + (std::ptrdiff_t)(q * 6), r.s.begin() + (std::ptrdiff_t)(q * 6 + 6));
    out.c.push_back(r.c[q]);
  };
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a.k[i] < b.k[j])) {
      take(a, i++);
    } else if (i == a.size() || b.k[j] < a.k[i]) {
      take(b, j++);
    } else {
      take(a, i++);
      double* sp = &out.s[out.s.size() - 6];
      for (int q = 0; q < 6; ++q) sp[q] += b.s[j * 6 + (size_t)q];
      out.c.back() += b.c[j];
      ++j;
    }
  }
  return out;
}

}  // namespace

FusedCloud fuse(const std::vector<FuseInput>& images, double voxel, long long batch) {
  if (!(std::isfinite(voxel) && voxel > 0)) throw ValueError("voxel must be a positive number");
  if (batch < 1) throw ValueError("batch must be at least 1");
  FusedCloud cloud;
  Rows total;
  std::vector<Rows> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    // Merging the totals with each pending image in turn sums every voxel in the order of
    // the joined rows: totals first, then the images as they came.
    for (const Rows& p : pending) total = merge(total, p);
    pending.clear();
  };
  for (size_t n = 0; n < images.size(); ++n) {
    const FuseInput& im = images[n];
    const View& v = *im.view;
    Rows px;
    for (int r = 0; r < im.mask.rows; ++r) {
      const std::uint8_t* mp = im.mask.ptr<std::uint8_t>(r);
      const float* dp = im.depth.ptr<float>(r);
      const cv::Vec3b* cp = im.bgr.ptr<cv::Vec3b>(r);
      for (int c = 0; c < im.mask.cols; ++c) {
        if (!mp[c]) continue;
        const double dd = dp[c];
        const Eigen::Vector3d x((c - v.cx()) / v.fx() * dd, (r - v.cy()) / v.fy() * dd, dd);
        const Eigen::Vector3d P = v.C() + v.Rcw() * x;
        // A non-finite point, or one whose voxel index leaves the key's 21 bits, would
        // land on some other voxel's key: it is left out.
        std::int64_t q[3];
        bool ok = true;
        for (int a = 0; a < 3; ++a) {
          const double f = std::floor(P[a] / voxel);
          if (!(f >= -(double)kOff && f < (double)kOff)) {
            ok = false;
            break;
          }
          q[a] = (std::int64_t)f + kOff;
        }
        if (!ok) {
          ++cloud.dropped;
          continue;
        }
        px.k.push_back((q[0] << 42) | (q[1] << 21) | q[2]);
        px.s.insert(px.s.end(), {P[0], P[1], P[2], (double)cp[c][2], (double)cp[c][1], (double)cp[c][0]});
        px.c.push_back(1);
      }
    }
    if (px.size()) pending.push_back(reduce(px));
    if ((n + 1) % (size_t)batch == 0) flush();
  }
  flush();
  const size_t m = total.size();
  cloud.xyz.resize(m * 3);
  cloud.rgb.resize(m * 3);
  cloud.count.resize(m);
  for (size_t i = 0; i < m; ++i) {
    const double c = (double)total.c[i];
    for (int a = 0; a < 3; ++a) cloud.xyz[i * 3 + (size_t)a] = total.s[i * 6 + (size_t)a] / c;
    for (int a = 0; a < 3; ++a) {
      const double col = std::clamp(total.s[i * 6 + 3 + (size_t)a] / c, 0.0, 255.0);
      cloud.rgb[i * 3 + (size_t)a] = (std::uint8_t)col;
    }
    cloud.count[i] = (std::int32_t)total.c[i];
  }
  return cloud;
}

}  // namespace velmora::sorvil
