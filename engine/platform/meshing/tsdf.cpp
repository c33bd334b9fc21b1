#include "platform/meshing/tsdf.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/pool.hpp"
#include "platform/meshing/marching_cubes.hpp"

namespace velmora::meshing {

namespace {

Eigen::Vector3i block_of(const Eigen::Vector3d& p, double vox) {
  const double s = vox * kBlock;
  return {(int)std::floor(p[0] / s), (int)std::floor(p[1] / s), (int)std::floor(p[2] / s)};
}

inline int local(int i, int j, int k) { return (k * kBlock + j) * kBlock + i; }

inline void fuse(Block& b, int at, float t, float w) {
  const float W = b.w[at];
  b.t[at] = (b.t[at] * W + t * w) / (W + w);
  b.w[at] = W + w;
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

std::vector<size_t> Volume::touched(const DepthView& v, int workers) {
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
  std::vector<std::vector<std::uint64_t>> found((size_t)((rows + chunk - 1) / chunk));
  parallel_for(found.size(), workers, [&](size_t b) {
    std::unordered_set<std::uint64_t> seen;
    for (int rr = (int)b * chunk; rr < std::min(rows, ((int)b + 1) * chunk); ++rr) {
      const int r = rr * stride;
      const float* d = v.depth.ptr<float>(r);
      const float* w = v.weight.empty() ? nullptr : v.weight.ptr<float>(r);
      for (int c = 0; c < W; c += stride) {
        const double D = d[c];
        if (!(D > 0) || !std::isfinite(D) || (w && !(w[c] > 0))) continue;
        const Eigen::Vector3d ray((c - v.cx) / v.fx, (r - v.cy) / v.fy, 1.0);
        const Eigen::Vector3d dir = v.Rcw * ray;
        const double per = ray.norm();
        const double t0 = D - trunc_ / per, t1 = D + trunc_ / per, dt = vox_ / per;
        for (double t = t0; t <= t1 + 1e-9 * dt; t += dt) {
          if (t <= 0) continue;
          seen.insert(pack(block_of(v.C + dir * t, vox_)));
        }
      }
    }
    found[b].assign(seen.begin(), seen.end());
  });
  std::unordered_set<std::uint64_t> all;
  for (auto& f : found) all.insert(f.begin(), f.end());
  std::vector<size_t> out;
  out.reserve(all.size());
  std::vector<std::uint64_t> keys(all.begin(), all.end());
  std::sort(keys.begin(), keys.end());
  const std::uint64_t m = (1u << 21) - 1;
  for (std::uint64_t k : keys)
    out.push_back(get_or_add({(int)(k & m) - (1 << 20), (int)((k >> 21) & m) - (1 << 20),
                              (int)((k >> 42) & m) - (1 << 20)}));
  return out;
}

void Volume::allocate(const DepthView& v, int workers) { touched(v, workers); }

long long Volume::integrate(const DepthView& v, int workers) {
  touched(v, workers);
  const int H = v.depth.rows, W = v.depth.cols;
  // The blocks in the view: centre in front and inside the frame widened by the block.
  std::vector<size_t> list;
  const double half = 0.5 * kBlock * vox_, diag = half * std::sqrt(3.0);
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const Eigen::Vector3d c = (keys_[b].cast<double>() * kBlock * vox_).array() + half;
    const Eigen::Vector3d d = c - v.C;
    const double z = d.dot(v.Rcw.col(2));
    if (z + diag <= 0) continue;
    if (z > diag) {
      const double u = v.fx * d.dot(v.Rcw.col(0)) / z + v.cx, r = v.fy * d.dot(v.Rcw.col(1)) / z + v.cy;
      const double mu = v.fx * diag / (z - diag) + 1, mr = v.fy * diag / (z - diag) + 1;
      if (u < -mu || r < -mr || u > W - 1 + mu || r > H - 1 + mr) continue;
    }
    list.push_back(b);
  }
  const float tr = (float)trunc_;
  std::vector<long long> upd(list.size(), 0);
  parallel_for(list.size(), workers, [&](size_t n) {
    Block& b = *blocks_[list[n]];
    const Eigen::Vector3i& k = keys_[list[n]];
    long long count = 0;
    for (int kk = 0; kk < kBlock; ++kk)
      for (int j = 0; j < kBlock; ++j)
        for (int i = 0; i < kBlock; ++i) {
          const Eigen::Vector3d p((k[0] * kBlock + i) * vox_, (k[1] * kBlock + j) * vox_,
                                  (k[2] * kBlock + kk) * vox_);
          const Eigen::Vector3d d = p - v.C;
          const double z = d.dot(v.Rcw.col(2));
          if (!(z > 0)) continue;
          const double u = v.fx * d.dot(v.Rcw.col(0)) / z + v.cx;
          const double r = v.fy * d.dot(v.Rcw.col(1)) / z + v.cy;
          const long long pu = (long long)std::floor(u + 0.5), pr = (long long)std::floor(r + 0.5);
          if (pu < 0 || pr < 0 || pu >= W || pr >= H) continue;
          float D = v.depth.at<float>((int)pr, (int)pu);
          if (!(D > 0) || !std::isfinite(D)) continue;
          // Between four agreeing pixels the depth is interpolated; across an edge (or a
          // gap) the nearest pixel stands.
          const long long u0 = (long long)std::floor(u), r0 = (long long)std::floor(r);
          if (u0 >= 0 && r0 >= 0 && u0 + 1 < W && r0 + 1 < H) {
            const float a = v.depth.at<float>((int)r0, (int)u0), b = v.depth.at<float>((int)r0, (int)u0 + 1);
            const float c = v.depth.at<float>((int)r0 + 1, (int)u0), e = v.depth.at<float>((int)r0 + 1, (int)u0 + 1);
            const float lo = std::min(std::min(a, b), std::min(c, e)), hi = std::max(std::max(a, b), std::max(c, e));
            if (lo > 0 && hi - lo < 0.5f * tr && std::isfinite(a + b + c + e)) {
              const float fu = (float)(u - (double)u0), fr = (float)(r - (double)r0);
              D = (a * (1 - fu) + b * fu) * (1 - fr) + (c * (1 - fu) + e * fu) * fr;
            }
          }
          const float wt = v.weight.empty() ? 1.f : v.weight.at<float>((int)pr, (int)pu);
          if (!(wt > 0) || !std::isfinite(wt)) continue;
          const float sdf = (float)(D - z);
          if (sdf < -tr) continue;
          const int at = local(i, j, kk);
          fuse(b, at, std::min(1.f, sdf / tr), wt);
          if (b.maps[(size_t)at] < 255) ++b.maps[(size_t)at];
          ++count;
        }
    upd[n] = count;
  });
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
          fuse(b, local(i, j, kk), std::min(1.f, sdf / tr), weight);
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
  struct Part {
    std::vector<std::uint64_t> keys;  // edge keys, three per triangle
    std::vector<Eigen::Vector3d> pos;  // the position of each key's vertex
  };
  const size_t nb = blocks_.size();
  std::vector<Part> parts(nb);
  parallel_for(nb, workers, [&](size_t b) {
    const Eigen::Vector3i& K = keys_[b];
    const Block* nbk[8];
    for (int c = 0; c < 8; ++c) {
      const long long n = find(K + Eigen::Vector3i(c & 1, c >> 1 & 1, c >> 2 & 1));
      nbk[c] = n < 0 ? nullptr : blocks_[(size_t)n].get();
    }
    Part& part = parts[b];
    for (int k = 0; k < kBlock; ++k)
      for (int j = 0; j < kBlock; ++j)
        for (int i = 0; i < kBlock; ++i) {
          float v[8];
          int config = 0;
          bool ok = true;
          for (int c = 0; c < 8 && ok; ++c) {
            int x = i + (c & 1), y = j + (c >> 1 & 1), z = k + (c >> 2 & 1);
            const int sel = (x >= kBlock ? 1 : 0) | (y >= kBlock ? 2 : 0) | (z >= kBlock ? 4 : 0);
            const Block* bl = nbk[sel];
            if (!bl) {
              ok = false;
              break;
            }
            const int a = local(x % kBlock, y % kBlock, z % kBlock);
            // Unobserved, weakly observed or truncated corners carry no surface position.
            if (!firm(*bl, a) || !(std::abs(bl->t[a]) < 1.f)) {
              ok = false;
              break;
            }
            v[c] = bl->t[a];
            if (v[c] < 0) config |= 1 << c;
          }
          if (!ok || config == 0 || config == 255) continue;
          for (const auto& t : cube_triangles(config))
            for (int r = 0; r < 3; ++r) {
              const int e = t[r];
              const auto ab = edge_corners(e);
              const int ax = edge_axis(e);
              const long long gx = (long long)K[0] * kBlock + i + (ab[0] & 1);
              const long long gy = (long long)K[1] * kBlock + j + (ab[0] >> 1 & 1);
              const long long gz = (long long)K[2] * kBlock + k + (ab[0] >> 2 & 1);
              const std::uint64_t m = (1u << 20) - 1;
              const std::uint64_t key = (((std::uint64_t)(gx + (1 << 19)) & m) |
                                         (((std::uint64_t)(gy + (1 << 19)) & m) << 20) |
                                         (((std::uint64_t)(gz + (1 << 19)) & m) << 40))
                                            << 2 |
                                        (std::uint64_t)ax;
              const double s = v[ab[0]] / (double)(v[ab[0]] - v[ab[1]]);
              Eigen::Vector3d p((double)gx, (double)gy, (double)gz);
              p[ax] += s;
              part.keys.push_back(key);
              part.pos.push_back(p * vox_);
            }
        }
  });
  std::unordered_map<std::uint64_t, int> vid;
  std::vector<Eigen::Vector3d> pts;
  std::vector<std::array<int, 3>> faces;
  for (const Part& p : parts)
    for (size_t t = 0; t + 2 < p.keys.size(); t += 3) {
      std::array<int, 3> f;
      for (int r = 0; r < 3; ++r) {
        auto [it, fresh] = vid.try_emplace(p.keys[t + r], (int)pts.size());
        if (fresh) pts.push_back(p.pos[t + r]);
        f[r] = it->second;
      }
      if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2]) faces.push_back(f);
    }
  Mesh m;
  m.V.resize((Eigen::Index)pts.size(), 3);
  for (size_t i = 0; i < pts.size(); ++i) m.V.row((Eigen::Index)i) = pts[i].transpose();
  m.F.resize((Eigen::Index)faces.size(), 3);
  for (size_t i = 0; i < faces.size(); ++i)
    m.F.row((Eigen::Index)i) << faces[i][0], faces[i][1], faces[i][2];
  return m;
}

}  // namespace velmora::meshing
