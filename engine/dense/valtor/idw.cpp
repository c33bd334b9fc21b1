// The splatting accumulator. Grid positions are taken to single precision before the own
// cell is found, so a point on a cell boundary belongs to the cell east and south of it.
#include "dense/valtor/idw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "dense/valtor/splat_rows.hpp"

namespace velmora::valtor {

Idw::Idw(double x0_, double y1_, long long W_, long long H_, double res_, double z0_,
         std::optional<IdwRef> ref_)
    : x0(x0_), y1(y1_), W(W_), H(H_), res(res_), z0(z0_), ref(std::move(ref_)),
      num((size_t)std::max(W_ * H_, 0LL), 0.0), den((size_t)std::max(W_ * H_, 0LL), 0.0),
      cnt((size_t)std::max(W_ * H_, 0LL), 0) {}

void Idw::set_ref(IdwRef r, bool with_ss, bool cap_grid) {
  auto fits = [&](const cv::Mat& m) { return m.rows == H && m.cols == W && m.channels() == 1; };
  if (!fits(r.zs)) throw ValueError("ref: zs must have the grid's shape (H, W)");
  if (with_ss && !fits(r.ss)) throw ValueError("ref: ss must have the grid's shape (H, W)");
  if (cap_grid && !fits(r.cap)) throw ValueError("ref: cap must be a number or a grid of shape (H, W)");
  ref = std::move(r);
}

void Idw::add(const double* x, const double* y, const double* z, size_t n, long long fp) {
  Batch b;
  b.x.assign(x, x + n);
  b.y.assign(y, y + n);
  b.z.resize(n);
  for (size_t i = 0; i < n; ++i) b.z[i] = (float)z[i];
  buf.push_back(std::move(b));
  after_add(n, fp);
}

void Idw::add(const double* x, const double* y, const float* z, size_t n, long long fp) {
  Batch b;
  b.x.assign(x, x + n);
  b.y.assign(y, y + n);
  b.z.assign(z, z + n);
  buf.push_back(std::move(b));
  after_add(n, fp);
}

void Idw::add(std::vector<double>&& x, std::vector<double>&& y, std::vector<float>&& z, long long fp) {
  const size_t n = x.size();
  if (y.size() != n || z.size() != n) throw ValueError("x, y and z must have one length");
  buf.push_back(Batch{std::move(x), std::move(y), std::move(z)});
  after_add(n, fp);
}

void Idw::after_add(size_t n, long long fp) {
  nbuf += (long long)n;
  n_points += (long long)n;
  if (nbuf >= fp) flush();
}

namespace {

// The value of a grid at (r, c), float32 or float64.
inline double at(const cv::Mat& m, long long r, long long c) {
  return m.depth() == CV_32F ? (double)m.at<float>((int)r, (int)c) : m.at<double>((int)r, (int)c);
}

}  // namespace

void Idw::flush() {
  if (buf.empty()) return;
  std::vector<Batch> batches = std::move(buf);
  buf.clear();
  nbuf = 0;
  // The accepted points: grid position in single precision, own cell and height from z0.
  size_t total = 0;
  for (const Batch& b : batches) total += b.x.size();
  std::vector<float> pu, pv, pz;
  std::vector<std::int32_t> pci, pri;
  pu.reserve(total);
  pv.reserve(total);
  pz.reserve(total);
  pci.reserve(total);
  pri.reserve(total);
  const float z0f = (float)z0;
  long long inb = 0, kept = 0;
  const IdwRef* R = ref ? &*ref : nullptr;
  const bool zs32 = R && R->zs.depth() == CV_32F;
  const bool cap_one = R && R->cap.empty();
  const bool cap32 = R && !cap_one && R->cap.depth() == CV_32F;
  const bool with_ss = R && !R->ss.empty();
  const float cap_onef = R ? (float)R->cap_value : 0.0f;
  constexpr size_t kRun = 2048;
  float ru[kRun], rv[kRun];
  std::int32_t rc[kRun], rr[kRun], rin[kRun];
  for (const Batch& b : batches)
    for (size_t a = 0; a < b.x.size(); a += kRun) {
      const size_t m = std::min(kRun, b.x.size() - a);
      // Positions that are not finite or beyond the cell index's range reach no cell of
      // any grid; they are left out before the integer conversion.
      splat::positions(b.x.data() + a, b.y.data() + a, m, x0, y1, res, ru, rv, rc, rr, rin);
      const float* bz = b.z.data() + a;
      for (size_t i = 0; i < m; ++i) {
        if (!rin[i]) continue;
        const std::int32_t ci = rc[i], ri = rr[i];
        if (R) {
          if (!(ci >= 0 && ci < W && ri >= 0 && ri < H)) continue;
          ++inb;
          bool pass;
          if (zs32) {
            const float dz = std::abs(bz[i] - R->zs.ptr<float>(ri)[ci]);
            pass = cap_one ? dz <= cap_onef : cap32 ? dz <= R->cap.ptr<float>(ri)[ci] : (double)dz <= R->cap.ptr<double>(ri)[ci];
          } else {
            const double dz = std::abs((double)bz[i] - R->zs.ptr<double>(ri)[ci]);
            const double cap = cap_one ? R->cap_value : cap32 ? (double)R->cap.ptr<float>(ri)[ci] : R->cap.ptr<double>(ri)[ci];
            pass = dz <= cap;
          }
          if (pass && with_ss) pass = R->ss.ptr<std::uint8_t>(ri)[ci] != 0;
          if (!pass) continue;
          ++kept;
        }
        pu.push_back(ru[i]);
        pv.push_back(rv[i]);
        pz.push_back(bz[i] - z0f);
        pci.push_back(ci);
        pri.push_back(ri);
      }
    }
  batches.clear();
  batches.shrink_to_fit();
  n_rejected += inb - kept;
  const size_t np = pu.size();
  for (size_t i = 0; i < np; ++i)
    if (pci[i] >= 0 && pci[i] < W && pri[i] >= 0 && pri[i] < H) ++cnt[(size_t)((long long)pri[i] * W + pci[i])];
  // Each array summed offset by offset, in point order (the weights and the values are
  // separate arrays, so one walk adds to both). The weights of a run of points are worked
  // out first, the additions then made one by one.
  double* dn = den.data();
  double* nm = num.data();
  const splat::Points P{pu.data(), pv.data(), pci.data(), pri.data(), pz.data()};
  std::int64_t kk[kRun];
  double ww[kRun], wz[kRun];
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      for (size_t a = 0; a < np; a += kRun) {
        const size_t m = std::min(kRun, np - a);
        const splat::Points Pa{P.u + a, P.v + a, P.ci + a, P.ri + a, P.zr + a};
        splat::offset_weights(Pa, m, dx, dy, W, H, kk, ww, wz);
        for (size_t i = 0; i < m; ++i) {
          const std::int64_t k = kk[i];
          if (k < 0) continue;
          dn[k] += ww[i];
          nm[k] += wz[i];
        }
      }
}

cv::Mat Idw::result(long long min_points) {
  flush();
  cv::Mat out((int)H, (int)W, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
  for (long long r = 0; r < H; ++r)
    for (long long c = 0; c < W; ++c) {
      const size_t k = (size_t)(r * W + c);
      if (!(den[k] > 0)) continue;
      if (min_points > 0) {
        float nb = 0;
        for (long long a = std::max(r - 1, 0LL); a <= std::min(r + 1, H - 1); ++a)
          for (long long b = std::max(c - 1, 0LL); b <= std::min(c + 1, W - 1); ++b)
            nb += (float)cnt[(size_t)(a * W + b)];
        if (!(nb >= (float)min_points)) continue;
      }
      out.at<float>((int)r, (int)c) = (float)(z0 + num[k] / den[k]);
    }
  return out;
}

}  // namespace velmora::valtor
