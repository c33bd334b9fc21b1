// The splatting accumulator. Grid positions are taken to single precision before the own
// cell is found, so a point on a cell boundary belongs to the cell east and south of it.
#include "dense/valtor/idw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"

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
  struct Pt {
    float u, v, zr;
    std::int32_t ci, ri;
  };
  std::vector<Pt> pts;
  size_t total = 0;
  for (const Batch& b : batches) total += b.x.size();
  pts.reserve(total);
  const float z0f = (float)z0;
  long long inb = 0, kept = 0;
  for (const Batch& b : batches) {
    for (size_t i = 0; i < b.x.size(); ++i) {
      const float u = (float)((b.x[i] - x0) / res), v = (float)((y1 - b.y[i]) / res);
      const double fu = std::floor((double)u), fv = std::floor((double)v);
      // Positions that are not finite or beyond the cell index's range reach no cell of
      // any grid; they are left out before the integer conversion.
      constexpr double lim = (double)std::numeric_limits<std::int32_t>::max() - 2;
      if (!(std::abs(fu) <= lim && std::abs(fv) <= lim)) continue;
      const std::int32_t ci = (std::int32_t)fu, ri = (std::int32_t)fv;
      if (ref) {
        if (!(ci >= 0 && ci < W && ri >= 0 && ri < H)) continue;
        ++inb;
        const IdwRef& R = *ref;
        bool pass;
        if (R.zs.depth() == CV_32F) {
          const float dz = std::abs(b.z[i] - R.zs.at<float>(ri, ci));
          const double cap = R.cap.empty() ? (double)(float)R.cap_value : at(R.cap, ri, ci);
          pass = R.cap.empty() || R.cap.depth() == CV_32F ? dz <= (float)cap : (double)dz <= cap;
        } else {
          const double dz = std::abs((double)b.z[i] - R.zs.at<double>(ri, ci));
          const double cap = R.cap.empty() ? R.cap_value : at(R.cap, ri, ci);
          pass = dz <= cap;
        }
        if (pass && !R.ss.empty()) pass = R.ss.at<std::uint8_t>(ri, ci) != 0;
        if (!pass) continue;
        ++kept;
      }
      pts.push_back({u, v, b.z[i] - z0f, ci, ri});
    }
  }
  n_rejected += inb - kept;
  for (const Pt& p : pts)
    if (p.ci >= 0 && p.ci < W && p.ri >= 0 && p.ri < H) ++cnt[(size_t)((long long)p.ri * W + p.ci)];
  // Weights first, then values: each array summed offset by offset, in point order.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double>& acc = pass == 0 ? den : num;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        for (const Pt& p : pts) {
          const long long c = (long long)p.ci + dx, r = (long long)p.ri + dy;
          if (!(c >= 0 && c < W && r >= 0 && r < H)) continue;
          const double fx = (double)p.u - p.ci, fy = (double)p.v - p.ri;
          const double ex = fx - (dx + 0.5), ey = fy - (dy + 0.5);
          const double d2 = ex * ex + ey * ey;
          if (!(d2 <= 2.0)) continue;
          const double w = 1.0 / std::max(d2, 0.0025);
          acc[(size_t)(r * W + c)] += pass == 0 ? w : w * (double)p.zr;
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
