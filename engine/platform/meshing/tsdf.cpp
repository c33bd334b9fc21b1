#include "platform/meshing/tsdf.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/errors.hpp"
#include "base/pool.hpp"
#include "platform/meshing/marching_cubes.hpp"

namespace velmora::meshing {

namespace {

// std::floor for values that fit the integer (it is a library call on a baseline x86-64).
inline long long ifloor(double x) {
  if (!(std::abs(x) < 4e18))
    return x < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  const long long t = (long long)x;
  return t - ((double)t > x ? 1 : 0);
}

// floor of a value well inside the integer's range.
inline long long small_floor(double x) {
  const long long t = (long long)x;
  return t - ((double)t > x ? 1 : 0);
}

Eigen::Vector3i block_of(const Eigen::Vector3d& p, double vox) {
  const double s = vox * kBlock;
  return {(int)ifloor(p[0] / s), (int)ifloor(p[1] / s), (int)ifloor(p[2] / s)};
}

inline int local(int i, int j, int k) { return (k * kBlock + j) * kBlock + i; }

inline void fuse_voxel(Block& b, int at, float t, float w) {
  const float W = b.w[at];
  b.t[at] = (b.t[at] * W + t * w) / (W + w);
  b.w[at] = W + w;
}

// What the fusion of one map reads.
struct FuseMap {
  const float* depth;
  size_t dstep;
  const float* weight;  // null: weight 1
  size_t wstep;
  int W, H;
  double fx, fy, cx, cy;
  float tr, behind, agree;
  // A voxel whose nearest pixel's distance exceeds this (plus 1e-6 of the depth) is
  // truncated (distance 1) whatever the interpolation between that pixel and its agreeing
  // neighbours gives: it moves the depth by less than `agree`.
  float saturated;
};

// The block's voxels one at a time; q0 is the block's first voxel in camera coordinates,
// sx, sy, sz in camera coordinates a voxel's step along the volume's x, y and z.
long long fuse_block_scalar(Block& b, const Eigen::Vector3d& q0, const Eigen::Vector3d& sx,
                            const Eigen::Vector3d& sy, const Eigen::Vector3d& sz, const FuseMap& m) {
  const float* depth = m.depth;
  const size_t dstep = m.dstep, wstep = m.wstep;
  const int W = m.W, H = m.H;
  const double fx = m.fx, fy = m.fy, cx = m.cx, cy = m.cy;
  const float tr = m.tr, behind = m.behind, agree = m.agree;
  long long count = 0;
  for (int kk = 0; kk < kBlock; ++kk)
    for (int j = 0; j < kBlock; ++j) {
      const Eigen::Vector3d qr = q0 + (double)kk * sz + (double)j * sy;
      // The row's projections first (kept inside +-1e9 pixels for the integer floor).
      double zs[kBlock], us[kBlock], rs[kBlock];
      for (int i = 0; i < kBlock; ++i) {
        const double x = qr[0] + (double)i * sx[0], y = qr[1] + (double)i * sx[1], z = qr[2] + (double)i * sx[2];
        const double iz = 1.0 / z;
        zs[i] = z;
        us[i] = std::min(std::max(fx * x * iz + cx, -1e9), 1e9);
        rs[i] = std::min(std::max(fy * y * iz + cy, -1e9), 1e9);
      }
      for (int i = 0; i < kBlock; ++i) {
        const double z = zs[i], u = us[i], r = rs[i];
        if (!(z > 0)) continue;
        const long long pu = small_floor(u + 0.5), pr = small_floor(r + 0.5);
        if (pu < 0 || pr < 0 || pu >= W || pr >= H) continue;
        float D = depth[(size_t)pr * dstep + (size_t)pu];
        if (!(D > 0) || !std::isfinite(D)) continue;
        // The interpolation below moves the depth by less than half the truncation.
        if ((float)(D - z) < behind) continue;
        // Between four agreeing pixels the depth is interpolated; across an edge (or a
        // gap) the nearest pixel stands. floor(u) from the nearest column.
        const long long u0 = u >= (double)pu ? pu : pu - 1, r0 = r >= (double)pr ? pr : pr - 1;
        if (u0 >= 0 && r0 >= 0 && u0 + 1 < W && r0 + 1 < H) {
          const float* row = depth + (size_t)r0 * dstep + (size_t)u0;
          const float a = row[0], b = row[1], c = row[dstep], e = row[dstep + 1];
          const float lo = std::min(std::min(a, b), std::min(c, e)), hi = std::max(std::max(a, b), std::max(c, e));
          if (lo > 0 && hi - lo < agree && std::isfinite(a + b + c + e)) {
            const float fu = (float)(u - (double)u0), fr = (float)(r - (double)r0);
            D = (a * (1 - fu) + b * fu) * (1 - fr) + (c * (1 - fu) + e * fu) * fr;
          }
        }
        const float sdf = (float)(D - z);
        if (sdf < -tr) continue;
        const float wt = m.weight ? m.weight[(size_t)pr * wstep + (size_t)pu] : 1.f;
        if (!(wt > 0) || !std::isfinite(wt)) continue;
        const int at = local(i, j, kk);
        fuse_voxel(b, at, std::min(1.f, sdf / tr), wt);
        b.maps[(size_t)at] = (std::uint8_t)(b.maps[(size_t)at] + (b.maps[(size_t)at] < 255 ? 1 : 0));
        ++count;
      }
    }
  return count;
}

#if defined(__x86_64__)
// Four voxels of a row at a time on AVX2: the same operations as fuse_block_scalar's in the
// same order, each comparison and std::min / std::max written out as the selection it
// makes, so that every lane gets the bits the scalar loop gives (no contraction into fused
// multiply-adds: the build is ISO C++, whose default keeps them apart, and no FMA is
// enabled here).
typedef double v4d __attribute__((vector_size(32)));
typedef std::int64_t v4l __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));
typedef float v2f __attribute__((vector_size(8)));
typedef std::uint8_t v4b __attribute__((vector_size(4)));

[[gnu::always_inline]] __attribute__((target("avx2"))) inline v4d splat(double x) { return v4d{x, x, x, x}; }
[[gnu::always_inline]] __attribute__((target("avx2"))) inline v4f splatf(float x) { return v4f{x, x, x, x}; }
[[gnu::always_inline]] __attribute__((target("avx2"))) inline bool none(v4i m) {
  std::uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  return (w[0] | w[1]) == 0;
}

__attribute__((target("avx2"))) long long fuse_block_avx2(Block& b, const Eigen::Vector3d& q0,
                                                          const Eigen::Vector3d& sx, const Eigen::Vector3d& sy,
                                                          const Eigen::Vector3d& sz, const FuseMap& m) {
  const v4d Wd = splat(m.W), Hd = splat(m.H), ds = splat((double)m.dstep), ws = splat((double)m.wstep);
  const v4d lim = splat(1e9), nlim = splat(-1e9), zero = splat(0.0), one = splat(1.0), half = splat(0.5);
  const v4f zerof = splatf(0.f), onef = splatf(1.f), big = splatf(std::numeric_limits<float>::max());
  const v4f nbig = splatf(-std::numeric_limits<float>::max()), trv = splatf(m.tr), ntr = splatf(-m.tr);
  const v4f behind = splatf(m.behind), agree = splatf(m.agree), sat = splatf(m.saturated), satd = splatf(1e-6f);
  // The four corners' pixels of every lane lie inside a map of 2 x 2 or more.
  const bool interp = m.W >= 2 && m.H >= 2;
  const std::ptrdiff_t dstep = (std::ptrdiff_t)m.dstep;
  v4i cnt = {0, 0, 0, 0};
  // First every group's projection and nearest depth, without a branch (so that groups
  // overlap in the processor), then the groups with voxels to update.
  constexpr int kGroups = kBlockVoxels / 4;
  v4d Z[kGroups], U[kGroups], R[kGroups], PU[kGroups], PR[kGroups];
  v4f DN[kGroups];
  v4i KEEP[kGroups];
  for (int kk = 0; kk < kBlock; ++kk)
    for (int j = 0; j < kBlock; ++j) {
      const Eigen::Vector3d qr = q0 + (double)kk * sz + (double)j * sy;
      for (int g = 0; g < kBlock; g += 4) {
        const int n = (kk * kBlock + j) * 2 + g / 4;
        const v4d ii = {(double)g, (double)(g + 1), (double)(g + 2), (double)(g + 3)};
        const v4d x = qr[0] + ii * sx[0], y = qr[1] + ii * sx[1], z = qr[2] + ii * sx[2];
        const v4d iz = one / z;
        v4d u = m.fx * x * iz + m.cx, r = m.fy * y * iz + m.cy;
        u = u < nlim ? nlim : u;
        u = lim < u ? lim : u;
        r = r < nlim ? nlim : r;
        r = lim < r ? lim : r;
        // The nearest pixel, floor(u + 0.5) (small_floor's for these values; NaN stays NaN
        // and fails every test below, as small_floor's value for it does).
        const v4d pu = (v4d)_mm256_floor_pd((__m256d)(u + half)), pr = (v4d)_mm256_floor_pd((__m256d)(r + half));
        const v4l ok = (z > zero) & (pu >= zero) & (pr >= zero) & (pu < Wd) & (pr < Hd);
        const v4i okf = __builtin_convertvector(ok, v4i);
        const v4i at = __builtin_convertvector(ok ? pr * ds + pu : zero, v4i);
        const v4f D = {m.depth[at[0]], m.depth[at[1]], m.depth[at[2]], m.depth[at[3]]};
        const v4f sn = __builtin_convertvector(__builtin_convertvector(D, v4d) - z, v4f);
        Z[n] = z;
        U[n] = u;
        R[n] = r;
        PU[n] = pu;
        PR[n] = pr;
        DN[n] = D;
        KEEP[n] = okf & (D > zerof) & (D <= big) & ~(sn < behind);
      }
    }
  for (int n = 0; n < kGroups; ++n) {
    v4i keep = KEEP[n];
    if (none(keep)) continue;
    const v4d z = Z[n], u = U[n], r = R[n], pu = PU[n], pr = PR[n];
    const v4f D = DN[n];
    const v4l ok = __builtin_convertvector(keep, v4l);
    const v4f sn = __builtin_convertvector(__builtin_convertvector(D, v4d) - z, v4f);
    v4f Df = D;
    if (interp && !none(keep & ~(sn > sat + satd * D))) {
      const v4d u0 = u >= pu ? pu : pu - one, r0 = r >= pr ? pr : pr - one;
      const v4l inner = (u0 >= zero) & (r0 >= zero) & (u0 + one < Wd) & (r0 + one < Hd);
      const v4i in = __builtin_convertvector(inner, v4i) & keep;
      const v4i c0 = __builtin_convertvector(__builtin_convertvector(in, v4l) ? r0 * ds + u0 : zero, v4i);
      // Each lane's pixel pairs (a, b) and (c, e) in one load each, then sorted out.
      v2f p[4], q[4];
      for (int l = 0; l < 4; ++l) {
        std::memcpy(&p[l], m.depth + c0[l], sizeof(v2f));
        std::memcpy(&q[l], m.depth + c0[l] + dstep, sizeof(v2f));
      }
      const v4f p01 = __builtin_shufflevector(p[0], p[1], 0, 1, 2, 3), p23 = __builtin_shufflevector(p[2], p[3], 0, 1, 2, 3);
      const v4f q01 = __builtin_shufflevector(q[0], q[1], 0, 1, 2, 3), q23 = __builtin_shufflevector(q[2], q[3], 0, 1, 2, 3);
      const v4f a = __builtin_shufflevector(p01, p23, 0, 2, 4, 6), bb = __builtin_shufflevector(p01, p23, 1, 3, 5, 7);
      const v4f c = __builtin_shufflevector(q01, q23, 0, 2, 4, 6), e = __builtin_shufflevector(q01, q23, 1, 3, 5, 7);
      const v4f ab = bb < a ? bb : a, ce = e < c ? e : c, Ab = a < bb ? bb : a, Ce = c < e ? e : c;
      const v4f lo = ce < ab ? ce : ab, hi = Ab < Ce ? Ce : Ab;
      const v4f s = a + bb + c + e;
      const v4i use = in & (lo > zerof) & (hi - lo < agree) & (s <= big) & (s >= nbig);
      const v4f fu = __builtin_convertvector(u - u0, v4f), fr = __builtin_convertvector(r - r0, v4f);
      const v4f Di = (a * (onef - fu) + bb * fu) * (onef - fr) + (c * (onef - fu) + e * fu) * fr;
      Df = use ? Di : D;
    }
    const v4f sdf = __builtin_convertvector(__builtin_convertvector(Df, v4d) - z, v4f);
    keep &= ~(sdf < ntr);
    v4f wt = onef;
    if (m.weight) {
      const v4i aw = __builtin_convertvector(ok ? pr * ws + pu : zero, v4i);
      wt = v4f{m.weight[aw[0]], m.weight[aw[1]], m.weight[aw[2]], m.weight[aw[3]]};
      keep &= (wt > zerof) & (wt <= big);
    }
    const v4f q = sdf / trv, t = q < onef ? q : onef;
    const int a0 = 4 * n;
    v4f T, Wt;
    std::memcpy(&T, &b.t[(size_t)a0], sizeof T);
    std::memcpy(&Wt, &b.w[(size_t)a0], sizeof Wt);
    const v4f Tn = (T * Wt + t * wt) / (Wt + wt), Wn = Wt + wt;
    T = keep ? Tn : T;
    Wt = keep ? Wn : Wt;
    std::memcpy(&b.t[(size_t)a0], &T, sizeof T);
    std::memcpy(&b.w[(size_t)a0], &Wt, sizeof Wt);
    v4b seen;
    std::memcpy(&seen, &b.maps[(size_t)a0], sizeof seen);
    seen += (v4b)__builtin_convertvector(keep, v4b) & (v4b)(seen != 255) & 1;
    std::memcpy(&b.maps[(size_t)a0], &seen, sizeof seen);
    cnt -= keep;
  }
  return (long long)cnt[0] + cnt[1] + cnt[2] + cnt[3];
}

#endif

#if defined(__x86_64__)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#else
bool has_avx2() { return false; }
#endif

// One map's fusion as every block of it needs it.
struct MapFusion {
  FuseMap m;
  Eigen::Vector3d C, c0, c1, c2;  // the centre, the rotation's columns
  Eigen::Vector3d sx, sy, sz;     // one voxel's step along x, y, z in camera coordinates
  bool avx2;
};

MapFusion map_fusion(const DepthView& v, double vox, float tr, FuseKernel kernel) {
  const int H = v.depth.rows, W = v.depth.cols;
  const float* weight = v.weight.empty() ? nullptr : v.weight.ptr<float>(0);
  const size_t dstep = v.depth.step1(), wstep = v.weight.empty() ? 0 : v.weight.step1();
  MapFusion f{{v.depth.ptr<float>(0), dstep, weight, wstep, W, H, v.fx, v.fy, v.cx, v.cy, tr, -1.5f * tr - 1e-3f,
               0.5f * tr, 1.5f * tr + 1e-3f * tr},
              v.C,
              v.Rcw.col(0),
              v.Rcw.col(1),
              v.Rcw.col(2),
              vox * v.Rcw.row(0).transpose(),
              vox * v.Rcw.row(1).transpose(),
              vox * v.Rcw.row(2).transpose(),
              false};
  // The vector loops take pixel numbers as 32-bit integers.
  const bool fits = (double)H * (double)dstep < 2e9 && (!weight || (double)H * (double)wstep < 2e9);
  f.avx2 = kernel != FuseKernel::scalar && fits && has_avx2();
  return f;
}

long long fuse_block(Block& b, const Eigen::Vector3i& k, double vox, const MapFusion& f) {
  const Eigen::Vector3d d0 = Eigen::Vector3d(k[0] * kBlock * vox, k[1] * kBlock * vox, k[2] * kBlock * vox) - f.C;
  const Eigen::Vector3d q0(d0.dot(f.c0), d0.dot(f.c1), d0.dot(f.c2));
#if defined(__x86_64__)
  if (f.avx2) return fuse_block_avx2(b, q0, f.sx, f.sy, f.sz, f.m);
#endif
  return fuse_block_scalar(b, q0, f.sx, f.sy, f.sz, f.m);
}

}  // namespace

std::uint64_t Volume::pack(const Eigen::Vector3i& k) {
  const std::uint64_t m = (1u << 21) - 1;
  return ((std::uint64_t)(k[0] + (1 << 20)) & m) | (((std::uint64_t)(k[1] + (1 << 20)) & m) << 21) |
         (((std::uint64_t)(k[2] + (1 << 20)) & m) << 42);
}

long long Volume::find(const Eigen::Vector3i& k) const {
  auto it = index_.find(pack(k));
  return it == index_.end() ? -1 : (long long)it->second;
}

size_t Volume::get_or_add(const Eigen::Vector3i& k) {
  auto [it, fresh] = index_.try_emplace(pack(k), blocks_.size());
  if (fresh) {
    keys_.push_back(k);
    blocks_.push_back(std::make_unique<Block>());
  }
  return it->second;
}

std::vector<std::uint64_t> Volume::band_keys(const DepthView& v, int workers) const {
  const int H = v.depth.rows, W = v.depth.cols;
  float dmax = 0;
  for (int r = 0; r < H; ++r) {
    const float* d = v.depth.ptr<float>(r);
    for (int c = 0; c < W; ++c)
      if (d[c] > dmax && std::isfinite(d[c])) dmax = d[c];
  }
  if (!(dmax > 0)) return {};
  // Pixels close enough that no block of the band between them is missed.
  const int stride = std::max(1, (int)std::floor(vox_ * std::min(v.fx, v.fy) / dmax));
  const int rows = (H + stride - 1) / stride;
  const int chunk = 16;
  // The block of a coordinate, floor(x / (vox * kBlock)): by the reciprocal, unless that
  // falls so near a block's border that the division could round to the other side.
  const double side = vox_ * kBlock, inv = 1.0 / side;
  auto cell = [side, inv](double x) {
    const double q = x * inv;
    long long f = small_floor(q);
    if (q - (double)f < 1e-8 || q - (double)f > 1 - 1e-8) f = ifloor(x / side);
    return (int)f;
  };
  std::vector<std::vector<std::uint64_t>> found((size_t)((rows + chunk - 1) / chunk));
  parallel_for(found.size(), workers, [&](size_t b) {
    std::vector<std::uint64_t>& seen = found[b];
    for (int rr = (int)b * chunk; rr < std::min(rows, ((int)b + 1) * chunk); ++rr) {
      const int r = rr * stride;
      const float* d = v.depth.ptr<float>(r);
      const float* w = v.weight.empty() ? nullptr : v.weight.ptr<float>(r);
      // The blocks listed last: neighbouring rays meet the same few.
      std::uint64_t recent[4] = {~0ull, ~0ull, ~0ull, ~0ull};
      int next = 0;
      auto list = [&](std::uint64_t k) {
        if (k == recent[0] || k == recent[1] || k == recent[2] || k == recent[3]) return;
        seen.push_back(k);
        recent[next] = k;
        next = (next + 1) & 3;
      };
      for (int c = 0; c < W; c += stride) {
        const double D = d[c];
        if (!(D > 0) || !std::isfinite(D) || (w && !(w[c] > 0))) continue;
        const Eigen::Vector3d ray((c - v.cx) / v.fx, (r - v.cy) / v.fy, 1.0);
        const Eigen::Vector3d dir = v.Rcw * ray;
        const double per = ray.norm();
        const double t0 = D - trunc_ / per, t1 = D + trunc_ / per, dt = vox_ / per;
        // Until the ray nears a face of the block of the last step, the steps stay in it.
        double stay = -1e300;
        for (double t = t0; t <= t1 + 1e-9 * dt; t += dt) {
          if (t <= 0 || t < stay) continue;
          const Eigen::Vector3d p = v.C + dir * t;
          const Eigen::Vector3i k(cell(p[0]), cell(p[1]), cell(p[2]));
          list(pack(k));
          stay = 1e300;
          for (int a = 0; a < 3; ++a)
            if (std::abs(dir[a]) > 1e-12) {
              const double face = (k[a] + (dir[a] > 0 ? 1 : 0)) * side;
              stay = std::min(stay, (face - v.C[a]) / dir[a] - 1e-6 / std::abs(dir[a]));
            }
        }
      }
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  });
  std::vector<std::uint64_t> keys;
  for (auto& f : found) keys.insert(keys.end(), f.begin(), f.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void Volume::add_keys(const std::vector<std::uint64_t>& keys, int workers) {
  // The new blocks numbered in order, then made side by side (their memory is first
  // touched there).
  const size_t first = blocks_.size();
  const std::uint64_t m = (1u << 21) - 1;
  for (std::uint64_t k : keys)
    if (index_.try_emplace(k, blocks_.size()).second) {
      keys_.push_back({(int)(k & m) - (1 << 20), (int)((k >> 21) & m) - (1 << 20), (int)((k >> 42) & m) - (1 << 20)});
      blocks_.emplace_back();
    }
  const size_t n = blocks_.size() - first, span = 256;
  parallel_for((n + span - 1) / span, workers, [&](size_t c) {
    for (size_t b = first + c * span; b < std::min(first + n, first + (c + 1) * span); ++b)
      blocks_[b] = std::make_unique<Block>();
  });
}

void Volume::allocate(const DepthView& v, int workers) { add_keys(band_keys(v, workers), workers); }

void Volume::allocate(const std::vector<DepthView>& views, int workers) {
  // Each map's band found on its own thread, then the blocks added map after map.
  std::vector<std::vector<std::uint64_t>> keys(views.size());
  parallel_for(views.size(), workers, [&](size_t i) { keys[i] = band_keys(views[i], 1); });
  std::vector<std::uint64_t> all;
  for (const auto& k : keys) all.insert(all.end(), k.begin(), k.end());
  add_keys(all, workers);
}

long long Volume::integrate(const DepthView& v, int workers) {
  allocate(v, workers);
  return fuse(v, workers);
}

std::vector<std::uint32_t> Volume::view_blocks(const DepthView& v, int workers) const {
  const int H = v.depth.rows, W = v.depth.cols;
  if (H == 0 || W == 0) return {};
  // The deepest depth of each tile of the map (0 where it has none): voxels beyond it by
  // more than the truncation take no update.
  constexpr int kTile = 8;
  const int TW = (W + kTile - 1) / kTile, TH = (H + kTile - 1) / kTile;
  std::vector<float> deepest((size_t)TW * TH, 0.f);
  // The depths with 0 where a pixel has none (or no finite one), for the exact test.
  std::vector<float> usable((size_t)W * H);
  for (int r = 0; r < H; ++r) {
    const float* d = v.depth.ptr<float>(r);
    float* t = &deepest[(size_t)(r / kTile) * TW];
    float* o = &usable[(size_t)r * W];
    for (int c = 0; c < W; ++c) {
      o[c] = d[c] > 0 && std::isfinite(d[c]) ? d[c] : 0.f;
      if (d[c] > t[c / kTile] && std::isfinite(d[c])) t[c / kTile] = d[c];
    }
  }
  const Eigen::Vector3d c0 = v.Rcw.col(0), c1 = v.Rcw.col(1), c2 = v.Rcw.col(2);
  // The blocks in the view: centre in front and inside the frame widened by the block,
  // and some voxel of the block near enough to take an update.
  const double half = 0.5 * kBlock * vox_, diag = half * std::sqrt(3.0);
  const size_t nb = blocks_.size(), span = 4096;
  std::vector<std::vector<std::uint32_t>> lists((nb + span - 1) / span);
  parallel_for(lists.size(), workers, [&](size_t part) {
    for (size_t b = part * span; b < std::min(nb, (part + 1) * span); ++b) {
      const Eigen::Vector3d c = (keys_[b].cast<double>() * kBlock * vox_).array() + half;
      const Eigen::Vector3d d = c - v.C;
      const double z = d.dot(c2);
      if (z + diag <= 0) continue;
      if (z > diag) {
        const double u = v.fx * d.dot(c0) / z + v.cx, r = v.fy * d.dot(c1) / z + v.cy;
        const double mu = v.fx * diag / (z - diag) + 1, mr = v.fy * diag / (z - diag) + 1;
        if (u < -mu || r < -mr || u > W - 1 + mu || r > H - 1 + mr) continue;
      }
      // The pixels the block's voxels look up lie between the columns and rows of its
      // corners' projections (and the next ones, for the interpolation).
      double zmin = 1e300, u0 = 1e300, u1 = -1e300, r0 = 1e300, r1 = -1e300;
      for (int q = 0; q < 8; ++q) {
        const Eigen::Vector3d p(((double)keys_[b][0] * kBlock + (q & 1 ? kBlock - 1 : 0)) * vox_,
                                ((double)keys_[b][1] * kBlock + (q & 2 ? kBlock - 1 : 0)) * vox_,
                                ((double)keys_[b][2] * kBlock + (q & 4 ? kBlock - 1 : 0)) * vox_);
        const Eigen::Vector3d e = p - v.C;
        const double zq = e.dot(c2);
        zmin = std::min(zmin, zq);
        if (zq > 1e-9) {
          const double u = v.fx * e.dot(c0) / zq + v.cx, r = v.fy * e.dot(c1) / zq + v.cy;
          u0 = std::min(u0, u), u1 = std::max(u1, u), r0 = std::min(r0, r), r1 = std::max(r1, r);
        }
      }
      if (zmin > 1e-9) {
        const int x0 = (int)std::clamp(std::floor(u0) - 1, 0.0, (double)W - 1);
        const int x1 = (int)std::clamp(std::floor(u1) + 2, 0.0, (double)W - 1);
        const int y0 = (int)std::clamp(std::floor(r0) - 1, 0.0, (double)H - 1);
        const int y1 = (int)std::clamp(std::floor(r1) + 2, 0.0, (double)H - 1);
        float deep = 0;
        for (int ty = y0 / kTile; ty <= y1 / kTile; ++ty)
          for (int tx = x0 / kTile; tx <= x1 / kTile; ++tx) deep = std::max(deep, deepest[(size_t)ty * TW + tx]);
        const double beyond = zmin - trunc_ - 1e-3 * vox_;
        if (beyond > (double)deep) continue;
        // The same over the pixels themselves (a tile reaches past the block's pixels).
        deep = 0;
        for (int y = y0; y <= y1; ++y) {
          const float* o = &usable[(size_t)y * W];
          for (int x = x0; x <= x1; ++x) deep = std::max(deep, o[x]);
        }
        if (beyond > (double)deep) continue;
      }
      lists[part].push_back((std::uint32_t)b);
    }
  });
  std::vector<std::uint32_t> list;
  for (auto& l : lists) list.insert(list.end(), l.begin(), l.end());
  return list;
}

long long Volume::fuse(const DepthView& v, int workers, FuseKernel kernel) {
  const std::vector<std::uint32_t> list = view_blocks(v, workers);
  if (list.empty()) return 0;
  const MapFusion f = map_fusion(v, vox_, (float)trunc_, kernel);
  std::vector<long long> upd(list.size(), 0);
  parallel_for(list.size(), workers,
               [&](size_t n) { upd[n] = fuse_block(*blocks_[list[n]], keys_[list[n]], vox_, f); });
  long long total = 0;
  for (long long c : upd) total += c;
  return total;
}

long long Volume::fuse(const std::vector<DepthView>& views, int workers, const Cancel& cancel, FuseKernel kernel) {
  if (cancelled(cancel)) throw Cancelled();
  // Each map's blocks, then for each block the maps that see it, in their order.
  std::vector<std::vector<std::uint32_t>> lists(views.size());
  parallel_for(views.size(), workers, [&](size_t i) { lists[i] = view_blocks(views[i], 1); });
  std::vector<MapFusion> fs;
  fs.reserve(views.size());
  for (const auto& v : views) fs.push_back(map_fusion(v, vox_, (float)trunc_, kernel));
  const size_t nb = blocks_.size();
  std::vector<std::uint32_t> start(nb + 1, 0), maps;
  for (const auto& l : lists)
    for (std::uint32_t b : l) ++start[b + 1];
  for (size_t b = 0; b < nb; ++b) start[b + 1] += start[b];
  maps.resize(start[nb]);
  {
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < lists.size(); ++i)
      for (std::uint32_t b : lists[i]) maps[at[b]++] = (std::uint32_t)i;
  }
  // Block by block, in rounds between which the caller may stop.
  const size_t span = 64, spans = (nb + span - 1) / span, rounds = 16;
  std::vector<long long> upd(spans, 0);
  for (size_t r = 0; r < rounds; ++r) {
    if (r > 0 && cancelled(cancel)) throw Cancelled();
    const size_t s0 = spans * r / rounds, s1 = spans * (r + 1) / rounds;
    parallel_for(s1 - s0, workers, [&](size_t q) {
      const size_t s = s0 + q;
      long long n = 0;
      for (size_t b = s * span; b < std::min(nb, (s + 1) * span); ++b)
        for (std::uint32_t k = start[b]; k < start[b + 1]; ++k) n += fuse_block(*blocks_[b], keys_[b], vox_, fs[maps[k]]);
      upd[s] = n;
    });
  }
  long long total = 0;
  for (long long c : upd) total += c;
  return total;
}

long long Volume::integrate_dsm(const DsmGrid& d, float weight, int workers) {
  const int H = d.Z.rows, W = d.Z.cols;
  const int stride = std::max(1, (int)std::floor(vox_ / d.res));
  auto height = [&](double x, double y, float& z) {
    const long long c = (long long)std::floor((x - d.x0) / d.res);
    const long long r = (long long)std::floor((d.y1 - y) / d.res);
    if (c < 0 || r < 0 || c >= W || r >= H) return false;
    if (!d.support.at<uchar>((int)r, (int)c)) return false;
    z = d.Z.at<float>((int)r, (int)c);
    return std::isfinite(z);
  };
  for (int r = 0; r < H; r += stride)
    for (int c = 0; c < W; c += stride) {
      const float z = d.Z.at<float>(r, c);
      if (!d.support.at<uchar>(r, c) || !std::isfinite(z)) continue;
      const double x = d.x0 + (c + 0.5) * d.res, y = d.y1 - (r + 0.5) * d.res;
      for (double t = z - trunc_; t <= z + trunc_ + 1e-9; t += vox_)
        get_or_add(block_of({x, y, t}, vox_));
    }
  const float tr = (float)trunc_;
  std::vector<long long> upd(blocks_.size(), 0);
  parallel_for(blocks_.size(), workers, [&](size_t n) {
    Block& b = *blocks_[n];
    const Eigen::Vector3i& k = keys_[n];
    for (int j = 0; j < kBlock; ++j)
      for (int i = 0; i < kBlock; ++i) {
        float zd;
        const double x = (k[0] * kBlock + i) * vox_, y = (k[1] * kBlock + j) * vox_;
        if (!height(x, y, zd)) continue;
        for (int kk = 0; kk < kBlock; ++kk) {
          // Positive above the DSM (in front of it, seen from above), as for the maps.
          const float sdf = (float)((k[2] * kBlock + kk) * vox_ - zd);
          if (sdf < -tr) continue;
          fuse_voxel(b, local(i, j, kk), std::min(1.f, sdf / tr), weight);
          b.from[(size_t)local(i, j, kk)] |= kFromDsm;
          ++upd[n];
        }
      }
  });
  long long total = 0;
  for (long long c : upd) total += c;
  return total;
}

void Volume::prepare_fill() {
  std::vector<Eigen::Vector3i> add;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const Block& bl = *blocks_[b];
    bool surface = false;
    for (int a = 0; a < kBlockVoxels && !surface; ++a) surface = banded(bl, a);
    if (!surface) continue;
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) add.push_back(keys_[b] + Eigen::Vector3i(dx, dy, dz));
  }
  for (const auto& k : add) get_or_add(k);
}

void Volume::fill_holes(int reach, float fill_weight, int workers) {
  if (reach <= 0) return;
  prepare_fill();
  const size_t nb = blocks_.size();
  // Face neighbours of each block, for voxel lookups across block borders.
  std::vector<std::array<long long, 6>> nbr(nb);
  static const int off[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (size_t b = 0; b < nb; ++b)
    for (int f = 0; f < 6; ++f)
      nbr[b][f] = find(keys_[b] + Eigen::Vector3i(off[f][0], off[f][1], off[f][2]));
  // state: 0 open to filling (unobserved or weak), 1 firm in the truncation band, 2 filled,
  // 3 firm but truncated. Only the band and what was filled from it feed the filling: a
  // truncated voxel (seen empty far in front of a surface, or far behind one) says where
  // no surface is, so spreading it would meet the band's distances in the unseen space
  // beside them (inside a building, between its roof and the ground seen past its walls)
  // and put a surface there.
  std::vector<std::uint8_t> state(nb * kBlockVoxels);
  for (size_t b = 0; b < nb; ++b)
    for (int a = 0; a < kBlockVoxels; ++a)
      state[b * kBlockVoxels + a] = banded(*blocks_[b], a) ? 1 : firm(*blocks_[b], a) ? 3 : 0;
  std::vector<float> next(nb * kBlockVoxels);
  std::vector<std::uint8_t> grow(nb * kBlockVoxels);
  auto neighbour = [&](size_t b, int i, int j, int k, int f, size_t& nbk, int& at) {
    int c[3] = {i + off[f][0], j + off[f][1], k + off[f][2]};
    size_t bb = b;
    for (int d = 0; d < 3; ++d)
      if (c[d] < 0 || c[d] >= kBlock) {
        const long long n = nbr[b][f];
        if (n < 0) return false;
        bb = (size_t)n;
        c[d] = (c[d] + kBlock) % kBlock;
      }
    nbk = bb;
    at = local(c[0], c[1], c[2]);
    return true;
  };
  // Grow the filled region one voxel per pass, then relax the filled voxels towards the
  // mean of their neighbours so that a hole closes smoothly from all its sides.
  const int passes = reach + 2 * reach;
  for (int pass = 0; pass < passes; ++pass) {
    const bool growing = pass < reach;
    parallel_for(nb, workers, [&](size_t b) {
      for (int k = 0; k < kBlock; ++k)
        for (int j = 0; j < kBlock; ++j)
          for (int i = 0; i < kBlock; ++i) {
            const int a = local(i, j, k);
            const size_t g = b * kBlockVoxels + a;
            grow[g] = 0;
            next[g] = blocks_[b]->t[a];
            if (state[g] == 1 || state[g] == 3 || (state[g] == 0 && !growing)) continue;
            float s = 0;
            int n = 0;
            for (int f = 0; f < 6; ++f) {
              size_t bb;
              int at;
              if (!neighbour(b, i, j, k, f, bb, at)) continue;
              const std::uint8_t sn = state[bb * kBlockVoxels + at];
              if (sn != 1 && sn != 2) continue;
              s += blocks_[bb]->t[at];
              ++n;
            }
            if (n == 0) continue;
            next[g] = s / (float)n;
            if (state[g] == 0) grow[g] = 1;
          }
    });
    parallel_for(nb, workers, [&](size_t b) {
      for (int a = 0; a < kBlockVoxels; ++a) {
        const size_t g = b * kBlockVoxels + a;
        if (state[g] == 1 || state[g] == 3) continue;
        if (state[g] == 2 || grow[g]) {
          blocks_[b]->t[a] = next[g];
          blocks_[b]->w[a] = fill_weight;
          blocks_[b]->from[a] |= kFilled;
          state[g] = 2;
        }
      }
    });
  }
}

Mesh Volume::extract(int workers) const {
  // A vertex sits on a voxel edge (a voxel and an axis, towards +axis); it belongs to the
  // block of that voxel and is numbered after the vertices of the blocks before it, in the
  // order of its voxel and axis. Three passes over the blocks, each block on its own:
  // the cubes give triangles as edge codes and mark their edges in the owners' bit sets;
  // the owners place their marked vertices; the codes become vertex numbers.
  constexpr int kEdges = 3 * kBlockVoxels, kWords = kEdges / 64;
  const size_t nb = blocks_.size();
  // Block b's neighbour at offset (s & 1, s >> 1 & 1, s >> 2 & 1); -1 when not allocated.
  std::vector<std::array<std::int32_t, 8>> up(nb);
  parallel_for((nb + 1023) / 1024, workers, [&](size_t c) {
    for (size_t b = c * 1024; b < std::min(nb, (c + 1) * 1024); ++b) {
      up[b][0] = (std::int32_t)b;
      for (int s = 1; s < 8; ++s)
        up[b][(size_t)s] = (std::int32_t)find(keys_[b] + Eigen::Vector3i(s & 1, s >> 1 & 1, s >> 2 & 1));
    }
  });
  // Edge code: owner offset s << 11 | (voxel * 3 + axis).
  std::vector<std::vector<std::uint16_t>> codes(nb);
  std::vector<std::uint64_t> used(nb * kWords, 0);
  parallel_for(nb, workers, [&](size_t b) {
    // The values of the block's voxels and of the next layers in x, y and z, 2 where a
    // voxel carries no surface position (unobserved, weakly observed or truncated).
    constexpr int kS = kBlock + 1;
    float val[kS * kS * kS];
    bool below = false, above = false;  // some usable value negative, some not
    for (int z = 0; z < kS; ++z)
      for (int y = 0; y < kS; ++y)
        for (int x = 0; x < kS; ++x) {
          const int sel = (x >= kBlock ? 1 : 0) | (y >= kBlock ? 2 : 0) | (z >= kBlock ? 4 : 0);
          const std::int32_t nbk = up[b][(size_t)sel];
          float t = 2.f;
          if (nbk >= 0) {
            const Block& bl = *blocks_[(size_t)nbk];
            const int a = local(x % kBlock, y % kBlock, z % kBlock);
            if (firm(bl, a) && std::abs(bl.t[(size_t)a]) < 1.f) t = bl.t[(size_t)a];
          }
          val[(z * kS + y) * kS + x] = t;
          below |= t < 0.f;
          above |= t >= 0.f && t < 2.f;
        }
    // A cube with a crossing needs both.
    if (!(below && above)) return;
    std::vector<std::uint16_t>& out = codes[b];
    for (int k = 0; k < kBlock; ++k)
      for (int j = 0; j < kBlock; ++j)
        for (int i = 0; i < kBlock; ++i) {
          float v[8];
          int config = 0;
          bool ok = true;
          for (int c = 0; c < 8; ++c) {
            v[c] = val[((k + (c >> 2 & 1)) * kS + j + (c >> 1 & 1)) * kS + i + (c & 1)];
            ok &= v[c] < 2.f;
            if (v[c] < 0) config |= 1 << c;
          }
          if (!ok || config == 0 || config == 255) continue;
          for (const auto& t : cube_triangles(config))
            for (int r = 0; r < 3; ++r) {
              const int e = t[r];
              const int c0 = edge_corners(e)[0];
              const int x = i + (c0 & 1), y = j + (c0 >> 1 & 1), z = k + (c0 >> 2 & 1);
              const int sel = (x >= kBlock ? 1 : 0) | (y >= kBlock ? 2 : 0) | (z >= kBlock ? 4 : 0);
              const int code = local(x % kBlock, y % kBlock, z % kBlock) * 3 + edge_axis(e);
              out.push_back((std::uint16_t)(sel << 11 | code));
              std::atomic_ref<std::uint64_t> word(used[(size_t)up[b][(size_t)sel] * kWords + (size_t)(code >> 6)]);
              const std::uint64_t bit = 1ull << (code & 63);
              if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_relaxed);
            }
        }
  });
  // The first vertex and triangle numbers of each block.
  std::vector<std::int32_t> rank(nb * kWords);
  std::vector<long long> vbase(nb + 1, 0), fbase(nb + 1, 0);
  for (size_t b = 0; b < nb; ++b) {
    long long n = vbase[b];
    for (int w = 0; w < kWords; ++w) {
      rank[b * kWords + (size_t)w] = (std::int32_t)(n - vbase[b]);
      n += std::popcount(used[b * kWords + (size_t)w]);
    }
    vbase[b + 1] = n;
    fbase[b + 1] = fbase[b] + (long long)(codes[b].size() / 3);
  }
  Mesh m;
  m.V.resize((Eigen::Index)vbase[nb], 3);
  m.F.resize((Eigen::Index)fbase[nb], 3);
  parallel_for(nb, workers, [&](size_t b) {
    const Eigen::Vector3i& K = keys_[b];
    const Block& bl = *blocks_[b];
    long long id = vbase[b];
    for (int w = 0; w < kWords; ++w)
      for (std::uint64_t bits = used[b * kWords + (size_t)w]; bits; bits &= bits - 1) {
        const int code = w * 64 + std::countr_zero(bits);
        const int a = code / 3, ax = code % 3;
        int c[3] = {a % kBlock, a / kBlock % kBlock, a / (kBlock * kBlock)};
        const float v0 = bl.t[(size_t)a];
        c[ax] += 1;
        const Block* nx = &bl;
        if (c[ax] == kBlock) {
          nx = blocks_[(size_t)up[b][(size_t)(1 << ax)]].get();
          c[ax] = 0;
        }
        const float v1 = nx->t[(size_t)local(c[0], c[1], c[2])];
        const double s = v0 / (double)(v0 - v1);
        Eigen::Vector3d p((double)((long long)K[0] * kBlock + a % kBlock),
                          (double)((long long)K[1] * kBlock + a / kBlock % kBlock),
                          (double)((long long)K[2] * kBlock + a / (kBlock * kBlock)));
        p[ax] += s;
        m.V.row((Eigen::Index)id++) = (p * vox_).transpose();
      }
  });
  parallel_for(nb, workers, [&](size_t b) {
    const std::vector<std::uint16_t>& cs = codes[b];
    Eigen::Index f = (Eigen::Index)fbase[b];
    for (size_t t = 0; t < cs.size(); t += 3, ++f)
      for (int r = 0; r < 3; ++r) {
        const int sel = cs[t + (size_t)r] >> 11, code = cs[t + (size_t)r] & 2047;
        const size_t o = (size_t)up[b][(size_t)sel];
        const size_t w = o * kWords + (size_t)(code >> 6);
        m.F(f, r) = (std::int32_t)(vbase[o] + rank[w] +
                                   std::popcount(used[w] & ((1ull << (code & 63)) - 1)));
      }
  });
  return m;
}

}  // namespace velmora::meshing
