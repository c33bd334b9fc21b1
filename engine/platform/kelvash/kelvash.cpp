// The closed mesher. CGAL lives in this one translation unit (its headers are heavy).
//
// Labels: a tetrahedron is outside (source side) or inside (sink side). A ray from a camera
// to a point it saw crosses free space: each facet it crosses costs its weight when the
// cell nearer the camera is outside and the one nearer the point inside; the cell holding
// the camera is tied to the outside, the cells just behind the point to the inside. Cells
// beyond the convex hull are outside. A facet-quality term makes cutting through flat
// slivers dear and cutting along the well-shaped surface facets cheap.
#include "platform/kelvash/kelvash.hpp"

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Delaunay_triangulation_cell_base_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>
#include <maxflow.h>

#include <Eigen/Dense>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <unordered_map>

#include <sys/mman.h>

#include "base/errors.hpp"
#include "base/cpus.hpp"
#include "base/pool.hpp"
#include "base/memory.hpp"

namespace velmora::kelvash {
namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_3<uint32_t, K>;
using Cb = CGAL::Triangulation_cell_base_with_info_3<uint32_t, K, CGAL::Delaunay_triangulation_cell_base_3<K>>;
using Tds = CGAL::Triangulation_data_structure_3<Vb, Cb>;
using DT = CGAL::Delaunay_triangulation_3<K, Tds, CGAL::Fast_location>;
using Point = K::Point_3;
using Cell = DT::Cell_handle;
using Vertex = DT::Vertex_handle;
using BK = maxflow::Graph<double, double, double>;

constexpr uint32_t kInfinite = std::numeric_limits<uint32_t>::max();
constexpr int kMaxViews = 8;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string grouped(long long n) {
  std::string s = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return n < 0 ? "-" + out : out;
}

// ------------------------------------------------------------------ merging
struct VoxelKey {
  int32_t x, y, z;
  int32_t level;
  bool operator==(const VoxelKey& o) const {
    return x == o.x && y == o.y && z == o.z && level == o.level;
  }
};
struct VoxelHash {
  size_t operator()(const VoxelKey& k) const {
    uint64_t h = (uint64_t)(uint32_t)k.x * 0x9E3779B97F4A7C15ULL;
    h ^= (uint64_t)(uint32_t)k.y * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    h ^= (uint64_t)(uint32_t)k.z * 0x165667B19E3779F9ULL + (h << 6) + (h >> 2);
    h ^= (uint64_t)(uint32_t)k.level * 0x27D4EB2F165667C5ULL + (h << 6) + (h >> 2);
    return (size_t)h;
  }
};

// Voxel -> point number, open addressing with linear probing: the merge looks up every depth
// pixel's voxel and, to drop lone points, the 81 voxels about every point, mostly absent ones,
// which a node-based map answers with a cache miss or two each.
class VoxelIndex {
 public:
  // The number stored under k, or k stored with v when absent; whether it was absent.
  std::pair<uint32_t*, bool> try_emplace(const VoxelKey& k, uint32_t v) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    size_t i = slot(k);
    for (;; i = (i + 1) & mask_) {
      Slot& e = slots_[i];
      if (e.v == kEmpty) {
        e.k = k, e.v = v;
        ++size_;
        return {&e.v, true};
      }
      if (e.k == k) return {&e.v, false};
    }
  }
  const uint32_t* find(const VoxelKey& k) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = slot(k);; i = (i + 1) & mask_) {
      const Slot& e = slots_[i];
      if (e.v == kEmpty) return nullptr;
      if (e.k == k) return &e.v;
    }
  }
  void reserve(size_t n) {
    while (2 * n > slots_.size()) grow();
  }
  void clear() {
    for (Slot& e : slots_) e.v = kEmpty;
    size_ = 0;
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  struct Slot {
    VoxelKey k;
    uint32_t v = kEmpty;
  };
  size_t slot(const VoxelKey& k) const {
    uint64_t h = VoxelHash()(k);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return (size_t)h & mask_;
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& e : old)
      if (e.v != kEmpty) try_emplace(e.k, e.v);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0, size_ = 0;
};

struct Merged {
  double x = 0, y = 0, z = 0;
  float r = 0, g = 0, b = 0;
  float foot = 0;  // summed pixel footprints (depth / fx)
  uint32_t n = 0;
  int32_t level = 0;
  uint8_t nv = 0;
  uint16_t views[kMaxViews];
  void add_view(uint16_t v) {
    for (int k = 0; k < nv; ++k)
      if (views[k] == v) return;
    if (nv < kMaxViews) views[nv++] = v;
  }
  void absorb(const Merged& o) {
    x += o.x, y += o.y, z += o.z;
    r += o.r, g += o.g, b += o.b;
    foot += o.foot;
    n += o.n;
    for (int k = 0; k < o.nv; ++k) add_view(o.views[k]);
  }
};

class Merger {
 public:
  Merger(long long cap, double merge_px) : cap_(cap), merge_px_(merge_px) {}

  void add(double x, double y, double z, double foot, const uint8_t* bgr, uint16_t view) {
    const int level = (int)std::lround(std::log2(merge_px_ * foot)) + coarsen_;
    const double inv = std::ldexp(1.0, -level);
    const VoxelKey k{(int32_t)std::floor(x * inv), (int32_t)std::floor(y * inv),
                     (int32_t)std::floor(z * inv), level};
    auto [it, fresh] = index_.try_emplace(k, (uint32_t)pts_.size());
    if (fresh) {
      pts_.emplace_back();
      pts_.back().level = level;
    }
    Merged& m = pts_[*it];
    m.x += x, m.y += y, m.z += z;
    m.r += bgr[2], m.g += bgr[1], m.b += bgr[0];
    m.foot += (float)foot;
    m.n += 1;
    m.add_view(view);
    if ((long long)pts_.size() > cap_) coarsen();
  }

  std::vector<Merged>& points() { return pts_; }
  int coarsened() const { return coarsen_; }

 private:
  // Doubles every voxel until the points fit again in three quarters of the cap.
  void coarsen() {
    while ((long long)pts_.size() > cap_ * 3 / 4) {
      if (++coarsen_ > 40) break;
      std::vector<Merged> old;
      old.swap(pts_);
      index_.clear();
      for (Merged& m : old) {
        const int level = m.level + 1;
        const double inv = std::ldexp(1.0, -level);
        const VoxelKey k{(int32_t)std::floor(m.x / m.n * inv), (int32_t)std::floor(m.y / m.n * inv),
                         (int32_t)std::floor(m.z / m.n * inv), level};
        auto [it, fresh] = index_.try_emplace(k, (uint32_t)pts_.size());
        if (fresh) {
          m.level = level;
          pts_.push_back(m);
        } else {
          pts_[*it].absorb(m);
        }
      }
    }
  }

  long long cap_;
  double merge_px_;
  int coarsen_ = 0;
  std::vector<Merged> pts_;
  VoxelIndex index_;
};

// ------------------------------------------------------------------ noisy maps
// The spread of a map's depths about their neighbours, in pixel footprints (depth / fx): for
// each pixel whose four neighbours have depth, its depth less their mean; the median of the
// magnitudes, scaled to a normal spread. A smooth surface leaves next to nothing (the mean of
// a plane's neighbours lies within a hair of it), and depth edges and stray depths are a tail
// the median does not see.
double depth_scatter(const cv::Mat& D, double fx) {
  std::vector<float> r;
  r.reserve((size_t)D.total() / 2);
  for (int y = 1; y + 1 < D.rows; ++y) {
    const float *u = D.ptr<float>(y - 1), *c = D.ptr<float>(y), *d = D.ptr<float>(y + 1);
    for (int x = 1; x + 1 < D.cols; ++x) {
      const float z = c[x], a = c[x - 1], b = c[x + 1], p = u[x], q = d[x];
      if (!(z > 0 && a > 0 && b > 0 && p > 0 && q > 0)) continue;
      if (!std::isfinite(z + a + b + p + q)) continue;
      r.push_back(std::abs(z - 0.25f * (a + b + p + q)) * (float)fx / z);
    }
  }
  if (r.size() < 16) return 0.0;
  std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
  // |z - mean of 4| of independent noise s has the spread s sqrt(1 + 1/4); its median
  // magnitude is 0.6745 of that
  return r[r.size() / 2] / (0.6745 * std::sqrt(1.25));
}

// Each depth replaced by the median of the depths in the (2 rad + 1)^2 window about it (pixels
// without depth take no part and stay without): the median keeps depth edges and planes (the
// median of a plane's depths about a pixel is its own), takes the noise down by about the
// window's side and drops a lone stray depth.
cv::Mat median_depth(const cv::Mat& D, int rad) {
  cv::Mat out(D.size(), CV_32FC1, cv::Scalar(0));
  std::vector<float> w;
  w.reserve((size_t)(2 * rad + 1) * (2 * rad + 1));
  for (int y = 0; y < D.rows; ++y) {
    const float* c = D.ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < D.cols; ++x) {
      if (!(c[x] > 0) || !std::isfinite(c[x])) continue;
      w.clear();
      for (int yy = std::max(0, y - rad); yy <= std::min(D.rows - 1, y + rad); ++yy) {
        const float* r = D.ptr<float>(yy);
        for (int xx = std::max(0, x - rad); xx <= std::min(D.cols - 1, x + rad); ++xx)
          if (r[xx] > 0 && std::isfinite(r[xx])) w.push_back(r[xx]);
      }
      std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());
      o[x] = w[w.size() / 2];
    }
  }
  return out;
}

// ------------------------------------------------------------------ graph helpers
// |distance of the circumcentre from the facet's plane| / circumradius: near 1 when the
// cell's sphere barely reaches past the facet (a well-shaped surface facet), near 0 when
// the facet cuts through the middle of the sphere.
double facet_cos(const Point& o, double r, const Point& a, const Point& b, const Point& c) {
  const Eigen::Vector3d A(a.x(), a.y(), a.z()), B(b.x(), b.y(), b.z()), C(c.x(), c.y(), c.z());
  Eigen::Vector3d n = (B - A).cross(C - A);
  const double len = n.norm();
  if (!(len > 0) || !(r > 0)) return 0.0;
  const double h = std::abs(n.dot(Eigen::Vector3d(o.x(), o.y(), o.z()) - A)) / len;
  return std::min(1.0, h / r);
}


inline Eigen::Vector3d E(const Point& p) { return {p.x(), p.y(), p.z()}; }

// ------------------------------------------------------------------ the walks
// The ray walks run on a compact copy of the triangulation: a cell is one cache line with
// its vertex and neighbour numbers and the votes it receives, in an order that follows the
// points' spatially sorted storage; points in one array. A walk touches hundreds of cells,
// and CGAL's own cells (handles to separately allocated vertices) with the votes in arrays
// of their own cost several cache misses each.
struct alignas(64) Tet {
  uint32_t v[4];  // vertex numbers; kInfVertex for the infinite vertex
  uint32_t n[4];  // neighbour i (opposite vertex i) << 2 | this cell's index in that neighbour
  // votes: rays entering through facet i, rays ending here or leaving the hull from here
  // (outside), rays through the cells behind their point (inside)
  uint32_t arc[4] = {0, 0, 0, 0};
  uint32_t src = 0, snk = 0;
};
static_assert(sizeof(Tet) == 64);
constexpr uint32_t kInfVertex = std::numeric_limits<uint32_t>::max();

// Storage in 2 MB pages where the system grants them: a walk's steps land on cells all over
// the array, and with 4 KB pages nearly every step misses the address cache as well.
template <class T>
struct HugePages {
  using value_type = T;
  HugePages() = default;
  template <class U>
  HugePages(const HugePages<U>&) {}
  T* allocate(size_t n) {
    constexpr size_t kPage = size_t(1) << 21;
    const size_t bytes = n * sizeof(T);
    if (bytes < kPage) return std::allocator<T>().allocate(n);
    void* p = std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, (bytes + kPage - 1) / kPage * kPage, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < (size_t(1) << 21))
      std::allocator<T>().deallocate(p, n);
    else
      std::free(p);
  }
  template <class U>
  bool operator==(const HugePages<U>&) const { return true; }
};

struct Compact {
  std::vector<Tet, HugePages<Tet>> tets;      // finite cells first, then the infinite ones
  std::vector<Point, HugePages<Point>> pts;   // by vertex number
  std::vector<uint32_t> old;  // finite cell number -> the cell's info() (the graph's node)
  std::vector<uint32_t> vnum; // point (vertex info()) -> vertex number
  std::vector<uint32_t> vcell;  // vertex number -> the number of its cell v->cell()
  uint32_t nfinite = 0;
  bool infinite(uint32_t c) const { return c >= nfinite; }
};

// Numbers the vertices in their storage order (spatially sorted by the insertion) and the
// cells by their lowest vertex, finite before infinite; `info()` of each cell is restored.
Compact compact(DT& dt, size_t npoints) {
  Compact g;
  const size_t nv = dt.number_of_vertices();
  g.pts.reserve(nv);
  g.vnum.assign(npoints, kInfVertex);
  for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) {
    g.vnum[v->info()] = (uint32_t)g.pts.size();
    g.pts.push_back(v->point());
  }
  const size_t nall = dt.tds().number_of_cells();
  if (nall >= (size_t(1) << 30)) throw MemoryError("the triangulation has too many cells to walk");
  auto num = [&](Vertex v) { return dt.is_infinite(v) ? kInfVertex : g.vnum[v->info()]; };
  // counting sort by the lowest vertex; the infinite cells after all finite ones
  std::vector<uint32_t> first(nv + 3, 0);
  auto key = [&](Cell c) {
    uint32_t k = kInfVertex;
    for (int i = 0; i < 4; ++i) k = std::min(k, num(c->vertex(i)));
    return dt.is_infinite(c) ? (uint32_t)nv + 1 : k;
  };
  for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) ++first[key(c) + 1];
  for (size_t i = 0; i + 1 < first.size(); ++i) first[i + 1] += first[i];
  g.nfinite = first[nv + 1];
  std::vector<uint32_t> info(nall);
  for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
    const uint32_t k = first[key(c)]++;
    info[k] = c->info();
    c->info() = k;
  }
  g.tets.resize(nall);
  for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) {
    Tet& t = g.tets[c->info()];
    for (int i = 0; i < 4; ++i) {
      const Cell b = c->neighbor(i);
      t.v[i] = num(c->vertex(i));
      t.n[i] = b->info() << 2 | (uint32_t)b->index(c);
    }
  }
  g.vcell.resize(g.pts.size());
  for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v)
    g.vcell[g.vnum[v->info()]] = v->cell()->info();
  for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c) c->info() = info[c->info()];
  info.resize(g.nfinite);
  g.old = std::move(info);
  return g;
}

// The cells about vertex `vn` in the order of CGAL's incident_cells (depth first from the
// vertex's own cell), marked in the caller's list, not in the cells, so that walks can run
// on many threads at once.
void star(const Compact& g, uint32_t vn, std::vector<uint32_t>& out, std::vector<uint32_t>& stack) {
  out.clear();
  stack.clear();
  const uint32_t d = g.vcell[vn];
  out.push_back(d);
  stack.push_back(d);
  while (!stack.empty()) {
    const uint32_t c = stack.back();
    stack.pop_back();
    const Tet& t = g.tets[c];
    for (int i = 0; i < 4; ++i) {
      if (t.v[i] == vn) continue;
      const uint32_t next = t.n[i] >> 2;
      if (std::find(out.begin(), out.end(), next) != out.end()) continue;
      stack.push_back(next);
      out.push_back(next);
    }
  }
}

constexpr uint32_t kNoCell = std::numeric_limits<uint32_t>::max();

// Whether T lies beyond facet j of c (on the other side from vertex j), exactly: cells are
// positively oriented, so putting T in place of vertex j turns the orientation negative.
inline bool beyond(const Compact& g, const Tet& c, int j, const Point& T) {
  const Point* q[4] = {&g.pts[c.v[0]], &g.pts[c.v[1]], &g.pts[c.v[2]], &g.pts[c.v[3]]};
  q[j] = &T;
  return CGAL::orientation(*q[0], *q[1], *q[2], *q[3]) == CGAL::NEGATIVE;
}

// The exit among the facets other than `entry`, from their plane parameters `tt` and the
// exact side of T (`is_beyond(j)`): the first plane met that T lies beyond, testing in the
// order of `tt` (the lowest index among equal ones); where a `tt` is not a number, which
// does not order, the running minimum over the facets T lies beyond, in index order.
template <class Beyond>
[[gnu::always_inline]] inline int choose_exit(const double* tt, int entry, Beyond&& is_beyond) {
  int cand[4], nc = 0;
  bool nan = false;
  for (int j = 0; j < 4; ++j) {
    if (j == entry) continue;
    nan |= std::isnan(tt[j]);
    // insertion by (tt, j): j rises, so an equal tt goes after
    int k = nc++;
    for (; k > 0 && tt[cand[k - 1]] > tt[j]; --k) cand[k] = cand[k - 1];
    cand[k] = j;
  }
  int exit = -1;
  if (!nan) {
    for (int k = 0; k < nc && exit < 0; ++k)
      if (is_beyond(cand[k])) exit = cand[k];
  } else {
    double t_exit = std::numeric_limits<double>::infinity();
    for (int j = 0; j < 4; ++j) {
      if (j == entry || !is_beyond(j)) continue;
      if (exit < 0 || tt[j] < t_exit) t_exit = tt[j], exit = j;
    }
  }
  return exit;
}

// The facet by which the segment P + s d (s in [0, 1], T = P + d) leaves cell t, entered by
// facet `entry` (-1: none), or -1 when T lies in t. Which facets T lies beyond is decided
// exactly; among them the exit is the first facet plane the segment reaches (in floating
// point; the lowest facet index among equal ones). The planes are met in the order of `tt`,
// so the exact test runs in that order and stops at the first facet T lies beyond: mostly
// one test a step instead of three.
inline int exit_facet(const Compact& g, const Tet& t, int entry, const Eigen::Vector3d& P,
                      const Eigen::Vector3d& d, const Point& T) {
  double tt[4];
  for (int j = 0; j < 4; ++j) {
    if (j == entry) continue;
    const Eigen::Vector3d a = E(g.pts[t.v[(j + 1) & 3]]), b = E(g.pts[t.v[(j + 2) & 3]]),
                          e = E(g.pts[t.v[(j + 3) & 3]]), o = E(g.pts[t.v[j]]);
    Eigen::Vector3d n = (b - a).cross(e - a);
    if (n.dot(o - a) > 0) n = -n;
    const double den = n.dot(d);
    tt[j] = den > 0 ? n.dot(a - P) / den : std::numeric_limits<double>::max();
  }
  return choose_exit(tt, entry, [&](int j) { return beyond(g, t, j, T); });
}

#if defined(__x86_64__)
// exit_facet on four lanes at once, one a facet, with the same exit: the exact side of T for
// each facet from the determinant and error bound of CGAL's own static filter where that
// bound decides, CGAL's predicate otherwise; when T lies beyond one facet only, that is the
// exit and the planes are not needed; else `tt` by the same arithmetic in the same order
// (no fused multiply-add), so the same to the last bit, and the same choice.
#define KV_AVX2 __attribute__((target("avx2")))
KV_AVX2 inline __m256d vmul(__m256d x, __m256d y) { return _mm256_mul_pd(x, y); }
KV_AVX2 inline __m256d vsub(__m256d x, __m256d y) { return _mm256_sub_pd(x, y); }
KV_AVX2 inline __m256d vadd(__m256d x, __m256d y) { return _mm256_add_pd(x, y); }
KV_AVX2 inline __m256d vabs(__m256d x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }

KV_AVX2 int exit_facet_avx2(const Compact& g, const Tet& t, int entry,
                                                     const Eigen::Vector3d& P, const Eigen::Vector3d& d,
                                                     const Point& T) {
  const Point &p0 = g.pts[t.v[0]], &p1 = g.pts[t.v[1]], &p2 = g.pts[t.v[2]], &p3 = g.pts[t.v[3]];
  const __m256d X = _mm256_set_pd(p3.x(), p2.x(), p1.x(), p0.x());
  const __m256d Y = _mm256_set_pd(p3.y(), p2.y(), p1.y(), p0.y());
  const __m256d Z = _mm256_set_pd(p3.z(), p2.z(), p1.z(), p0.z());
  // lane j: a = vertex j + 1, b = j + 2, e = j + 3, o = j (mod 4)
  const __m256d ax = _mm256_permute4x64_pd(X, 0x39), ay = _mm256_permute4x64_pd(Y, 0x39),
                az = _mm256_permute4x64_pd(Z, 0x39);
  const __m256d bx = _mm256_permute4x64_pd(X, 0x4E), by = _mm256_permute4x64_pd(Y, 0x4E),
                bz = _mm256_permute4x64_pd(Z, 0x4E);
  const __m256d ex = _mm256_permute4x64_pd(X, 0x93), ey = _mm256_permute4x64_pd(Y, 0x93),
                ez = _mm256_permute4x64_pd(Z, 0x93);
  const __m256d zero = _mm256_setzero_pd();
  // orientation(T, a, b, e), as CGAL's filter computes it
  const __m256d tx = _mm256_set1_pd(T.x()), ty = _mm256_set1_pd(T.y()), tz = _mm256_set1_pd(T.z());
  const __m256d pqx = vsub(ax, tx), pqy = vsub(ay, ty), pqz = vsub(az, tz);
  const __m256d prx = vsub(bx, tx), pry = vsub(by, ty), prz = vsub(bz, tz);
  const __m256d psx = vsub(ex, tx), psy = vsub(ey, ty), psz = vsub(ez, tz);
  const __m256d mx = _mm256_max_pd(vabs(pqx), _mm256_max_pd(vabs(prx), vabs(psx)));
  const __m256d my = _mm256_max_pd(vabs(pqy), _mm256_max_pd(vabs(pry), vabs(psy)));
  const __m256d mz = _mm256_max_pd(vabs(pqz), _mm256_max_pd(vabs(prz), vabs(psz)));
  const __m256d m01 = vsub(vmul(pqx, pry), vmul(prx, pqy));
  const __m256d m02 = vsub(vmul(pqx, psy), vmul(psx, pqy));
  const __m256d m12 = vsub(vmul(prx, psy), vmul(psx, pry));
  const __m256d det = vadd(vsub(vmul(m01, psz), vmul(m02, prz)), vmul(m12, pqz));
  const __m256d eps = vmul(vmul(vmul(_mm256_set1_pd(5.1107127829973299e-15), mx), my), mz);
  const __m256d lo = _mm256_min_pd(mx, _mm256_min_pd(my, mz)), hi = _mm256_max_pd(mx, _mm256_max_pd(my, mz));
  const __m256d sure = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(lo, _mm256_set1_pd(1e-97), _CMP_GE_OQ), _mm256_cmp_pd(hi, _mm256_set1_pd(1e102), _CMP_LT_OQ)),
      _mm256_or_pd(_mm256_cmp_pd(det, eps, _CMP_GT_OQ), _mm256_cmp_pd(det, _mm256_sub_pd(zero, eps), _CMP_LT_OQ)));
  const int known = _mm256_movemask_pd(sure);
  // T beyond facet j: orientation(..., T at j, ...) negative, which is (-1)^j orientation(T, a, b, e)
  const int side = _mm256_movemask_pd(_mm256_cmp_pd(det, zero, _CMP_LT_OQ)) ^ 0xA;
  // one facet T lies beyond, the others surely not: that is the exit, whatever the order of
  // the planes (both of exit_facet's choices take the only facet T lies beyond)
  const int cands = 0xF & ~(entry >= 0 ? 1 << entry : 0);
  if ((known & cands) == cands) {
    const int out = side & cands;
    if (out == 0) return -1;
    if ((out & (out - 1)) == 0) return __builtin_ctz(out);
  }
  // n = (b - a) x (e - a), turned away from o
  const __m256d ux = vsub(bx, ax), uy = vsub(by, ay), uz = vsub(bz, az);
  const __m256d wx = vsub(ex, ax), wy = vsub(ey, ay), wz = vsub(ez, az);
  __m256d nx = vsub(vmul(uy, wz), vmul(uz, wy));
  __m256d ny = vsub(vmul(uz, wx), vmul(ux, wz));
  __m256d nz = vsub(vmul(ux, wy), vmul(uy, wx));
  const __m256d so = vadd(vadd(vmul(nx, vsub(X, ax)), vmul(ny, vsub(Y, ay))), vmul(nz, vsub(Z, az)));
  const __m256d flip = _mm256_and_pd(_mm256_cmp_pd(so, zero, _CMP_GT_OQ), _mm256_set1_pd(-0.0));
  nx = _mm256_xor_pd(nx, flip), ny = _mm256_xor_pd(ny, flip), nz = _mm256_xor_pd(nz, flip);
  const __m256d den = vadd(vadd(vmul(nx, _mm256_set1_pd(d.x())), vmul(ny, _mm256_set1_pd(d.y()))),
                          vmul(nz, _mm256_set1_pd(d.z())));
  const __m256d num = vadd(vadd(vmul(nx, vsub(ax, _mm256_set1_pd(P.x()))), vmul(ny, vsub(ay, _mm256_set1_pd(P.y())))),
                          vmul(nz, vsub(az, _mm256_set1_pd(P.z()))));
  const __m256d tt4 = _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::max()), _mm256_div_pd(num, den),
                                       _mm256_cmp_pd(den, zero, _CMP_GT_OQ));
  alignas(32) double tt[4];
  _mm256_store_pd(tt, tt4);
  auto is_beyond = [&](int j) { return (known >> j) & 1 ? ((side >> j) & 1) != 0 : beyond(g, t, j, T); };
  return choose_exit(tt, entry, is_beyond);
}
#undef KV_AVX2
const bool kAvx2 = __builtin_cpu_supports("avx2");
#else
const bool kAvx2 = false;
#endif

inline int next_facet(const Compact& g, const Tet& t, int entry, const Eigen::Vector3d& P, const Eigen::Vector3d& d,
                      const Point& T) {
#if defined(__x86_64__)
  if (kAvx2) return exit_facet_avx2(g, t, entry, P, d, T);
#endif
  return exit_facet(g, t, entry, P, d, T);
}

// Walks the segment from vertex `vn` (whose cells `around` holds, from star()) to T through
// the tetrahedra, each step's exit as exit_facet chooses it. `cross(a, b, i)` is told
// each step from cell a into its neighbour b, a being b's neighbour i. Returns the cell
// holding T, or kNoCell when the walk left the hull (or found no way). After `max_steps`
// steps (0: no limit) it stops and returns the cell it is in.
template <class Cross>
uint32_t walk(const Compact& g, uint32_t vn, const std::vector<uint32_t>& around, const Eigen::Vector3d& T,
              Cross&& cross, long long max_steps = 0) {
  const Eigen::Vector3d P = E(g.pts[vn]), d = T - P;
  const Point Tp(T.x(), T.y(), T.z());
  // the start: a finite cell around v whose cone holds the direction (T on the inner side
  // of its three facets through v)
  uint32_t cur = kNoCell;
  for (const uint32_t c : around) {
    if (g.infinite(c)) continue;
    const Tet& t = g.tets[c];
    bool in = true;
    for (int j = 0; j < 4 && in; ++j)
      if (t.v[j] != vn && beyond(g, t, j, Tp)) in = false;
    if (in) {
      cur = c;
      break;
    }
  }
  if (cur == kNoCell) return kNoCell;  // the direction leaves the hull at once
  int entry = -1;
  const long long limit = max_steps > 0 ? max_steps : 100000;
  for (long long step = 0; step < limit; ++step) {
    const Tet& t = g.tets[cur];
    // the next cell is one of these three: fetched while the exit is being found
    for (int j = 0; j < 4; ++j)
      if (j != entry) __builtin_prefetch(&g.tets[t.n[j] >> 2], 1);
    const int exit = next_facet(g, t, entry, P, d, Tp);
    if (exit < 0) return cur;  // T lies in this cell
    const uint32_t next = t.n[exit] >> 2;
    const int back = (int)(t.n[exit] & 3);
    cross(cur, next, back);
    if (g.infinite(next)) return kNoCell;
    entry = back;
    cur = next;
  }
  return cur;
}

inline void bump(uint32_t& counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void Settings::Check() const {
  if (!(MERGE_PX > 0)) throw ValueError("MERGE_PX must be positive");
  if (!(NOISY_PX >= 0)) throw ValueError("NOISY_PX must not be negative");
  if (SMOOTH_MAX_RADIUS < 1 || SMOOTH_MAX_RADIUS > 8)
    throw ValueError("SMOOTH_MAX_RADIUS must lie between 1 and 8");
  if (MIN_VIEWS < 1) throw ValueError("MIN_VIEWS must be at least 1");
  if (MAX_STEPS < 0) throw ValueError("MAX_STEPS must not be negative");
  if (MAX_RAYS < 1 || MAX_RAYS > kMaxViews)
    throw ValueError("MAX_RAYS must lie between 1 and " + std::to_string(kMaxViews));
  if (!(BEHIND_PX > 0)) throw ValueError("BEHIND_PX must be positive");
  if (!(RAY_WEIGHT > 0)) throw ValueError("RAY_WEIGHT must be positive");
  if (!(QUALITY_WEIGHT >= 0)) throw ValueError("QUALITY_WEIGHT must not be negative");
  if (!(BYTES_PER_POINT > 0)) throw ValueError("BYTES_PER_POINT must be positive");
  if (MEM_BUDGET < 0) throw ValueError("MEM_BUDGET must not be negative");
  if (MIN_POINTS < 4) throw ValueError("MIN_POINTS must be at least 4");
  if (WORKERS < 0) throw ValueError("WORKERS must not be negative");
  if (!(MAX_EDGE_VOXELS > 0)) throw ValueError("MAX_EDGE_VOXELS must be positive");
}

long long split_long_edges(std::vector<Eigen::Vector3d>& V, std::vector<std::array<float, 3>>& rgb,
                           std::vector<std::array<uint32_t, 3>>& F, double max_len) {
  const size_t nv0 = V.size();
  const double lim2 = max_len * max_len;
  // Every pass splits the long edges of the faces at once, a face by how many of its edges
  // are split, so that both faces of an edge take the same midpoint. The pieces' edges are
  // never longer than the face's own, so the passes end; the cap guards a NaN corner.
  for (int pass = 0; pass < 64; ++pass) {
    std::unordered_map<uint64_t, uint32_t> mid;
    auto key = [](uint32_t a, uint32_t b) { return a < b ? ((uint64_t)a << 32) | b : ((uint64_t)b << 32) | a; };
    for (const auto& f : F)
      for (int k = 0; k < 3; ++k) {
        const uint32_t a = f[k], b = f[(k + 1) % 3];
        if ((V[a] - V[b]).squaredNorm() <= lim2) continue;
        auto [it, fresh] = mid.try_emplace(key(a, b), (uint32_t)V.size());
        if (!fresh) continue;
        V.push_back(0.5 * (V[a] + V[b]));
        rgb.push_back({0.5f * (rgb[a][0] + rgb[b][0]), 0.5f * (rgb[a][1] + rgb[b][1]),
                       0.5f * (rgb[a][2] + rgb[b][2])});
      }
    if (mid.empty()) break;
    std::vector<std::array<uint32_t, 3>> out;
    out.reserve(F.size() + 3 * mid.size());
    for (const auto& f : F) {
      uint32_t m[3];
      int n = 0;
      for (int k = 0; k < 3; ++k) {
        auto it = mid.find(key(f[k], f[(k + 1) % 3]));
        m[k] = it == mid.end() ? UINT32_MAX : it->second;
        n += it != mid.end();
      }
      if (n == 0) {
        out.push_back(f);
      } else if (n == 3) {
        out.push_back({f[0], m[0], m[2]});
        out.push_back({m[0], f[1], m[1]});
        out.push_back({m[2], m[1], f[2]});
        out.push_back({m[0], m[1], m[2]});
      } else {
        // turn the face so that its first split edge is (c0, c1), c = the corners in order
        int k0 = 0;
        if (n == 1)
          while (m[k0] == UINT32_MAX) ++k0;
        else
          while (m[k0] == UINT32_MAX || m[(k0 + 2) % 3] != UINT32_MAX) ++k0;
        const uint32_t c0 = f[k0], c1 = f[(k0 + 1) % 3], c2 = f[(k0 + 2) % 3], m0 = m[k0];
        if (n == 1) {
          out.push_back({c0, m0, c2});
          out.push_back({m0, c1, c2});
        } else {  // (c0, c1) and (c1, c2) split, (c2, c0) whole
          const uint32_t m1 = m[(k0 + 1) % 3];
          out.push_back({m0, c1, m1});
          out.push_back({c0, m0, m1});
          out.push_back({c0, m1, c2});
        }
      }
    }
    F.swap(out);
  }
  return (long long)(V.size() - nv0);
}

long long default_budget() {
  const RamFigures r = total_ram();
  if (r.free) return (long long)(0.6 * (double)*r.free);
  if (r.total) return (long long)(0.3 * (double)*r.total);
  return kUnknownTotalBudget;
}

Mesh build(const std::vector<DepthInput>& maps, const Settings& s, const Progress& progress,
           Stats* stats_out) {
  s.Check();
  Stats st;
  if (maps.size() > 65535) throw ValueError("too many depth maps (at most 65535)");
  for (const DepthInput& m : maps) {
    if (!m.view) throw ValueError(m.name + " has no view");
    if (m.depth.type() != CV_32FC1) throw ValueError(m.name + ": the depth map must be float32");
    if (m.depth.rows != m.view->h || m.depth.cols != m.view->w)
      throw ValueError(m.name + " has shape (" + std::to_string(m.depth.rows) + ", " +
                       std::to_string(m.depth.cols) + "), its view is (" +
                       std::to_string(m.view->h) + ", " + std::to_string(m.view->w) + ")");
  }
  st.budget = s.MEM_BUDGET > 0 ? s.MEM_BUDGET : default_budget();
  const long long cap = (long long)((double)st.budget / s.BYTES_PER_POINT);
  if (cap < s.MIN_POINTS)
    throw MemoryError("the closed mesh needs at least " + grouped(s.MIN_POINTS) +
                      " points of about " + grouped((long long)s.BYTES_PER_POINT) +
                      " bytes, but the memory budget of " + grouped(st.budget) +
                      " bytes holds only " + grouped(cap) +
                      ": free memory, or give the mesher a larger MEM_BUDGET");

  // ---- 1. points: every depth pixel lifted and merged; a noisy map through a median first
  double t = now();
  const int workers = s.WORKERS > 0 ? (int)s.WORKERS : usable_cpus();
  std::vector<cv::Mat> smooth(maps.size());
  std::vector<double> scatter(maps.size(), 0.0);
  if (s.NOISY_PX > 0)
    parallel_for(maps.size(), workers, [&](size_t k) {
      scatter[k] = depth_scatter(maps[k].depth, maps[k].view->fx());
      if (scatter[k] > s.NOISY_PX)
        smooth[k] = median_depth(maps[k].depth,
                                 (int)std::clamp<long long>(std::lround(scatter[k]), 1, s.SMOOTH_MAX_RADIUS));
    });
  for (size_t k = 0; k < maps.size(); ++k) {
    st.scatter = std::max(st.scatter, scatter[k]);
    st.smoothed += !smooth[k].empty();
  }
  Merger merger(cap, s.MERGE_PX);
  for (size_t k = 0; k < maps.size(); ++k) {
    const sorvil::View& v = *maps[k].view;
    const cv::Mat& D = smooth[k].empty() ? maps[k].depth : smooth[k];
    const bool colour = v.bgr.type() == CV_8UC3 && v.bgr.rows == v.h && v.bgr.cols == v.w;
    const Eigen::Matrix3d R = v.Rcw();
    const Eigen::Vector3d C = v.C();
    const double fx = v.fx(), fy = v.fy(), cx = v.cx(), cy = v.cy();
    static const uint8_t grey[3] = {128, 128, 128};
    for (int y = 0; y < v.h; ++y) {
      const float* d = D.ptr<float>(y);
      const uint8_t* c = colour ? v.bgr.ptr<uint8_t>(y) : nullptr;
      const double py = (y - cy) / fy;
      for (int x = 0; x < v.w; ++x) {
        const double z = d[x];
        if (!(z > 0) || !std::isfinite(z)) continue;
        ++st.pixels;
        const Eigen::Vector3d X = C + R * Eigen::Vector3d((x - cx) / fx * z, py * z, z);
        merger.add(X.x(), X.y(), X.z(), z / fx, c ? c + 3 * x : grey, (uint16_t)k);
      }
    }
  }
  if (st.pixels == 0) throw ValueError("no depth");
  std::vector<Merged>& merged = merger.points();
  st.merged = (long long)merged.size();
  st.coarsen = merger.coarsened();
  if (st.coarsen > 40)
    throw MemoryError("the depth maps do not merge into the " + grouped(cap) +
                      " points the memory budget holds: free memory, or give the mesher a larger "
                      "MEM_BUDGET");
  std::vector<uint32_t> keep;
  {
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < merged.size(); ++i)
      if (merged[i].nv >= s.MIN_VIEWS) seen.push_back(i);
    // A point with no other seen point in the voxels about it, at its own voxel size or the
    // next, is a stray depth that happened to agree with another: dropped, since one such
    // point far behind a surface opens a big tetrahedron there.
    VoxelIndex at;
    at.reserve(seen.size());
    auto key = [](const Merged& m, int level) {
      const double inv = std::ldexp(1.0, -level);
      return VoxelKey{(int32_t)std::floor(m.x / m.n * inv), (int32_t)std::floor(m.y / m.n * inv),
                      (int32_t)std::floor(m.z / m.n * inv), level};
    };
    for (uint32_t i : seen) at.try_emplace(key(merged[i], merged[i].level), i);
    for (uint32_t i : seen) {
      const Merged& m = merged[i];
      bool near = false;
      for (int dl = -1; dl <= 1 && !near; ++dl) {
        const VoxelKey k0 = key(m, m.level + dl);
        for (int dx = -1; dx <= 1 && !near; ++dx)
          for (int dy = -1; dy <= 1 && !near; ++dy)
            for (int dz = -1; dz <= 1 && !near; ++dz) {
              const uint32_t* it = at.find({k0.x + dx, k0.y + dy, k0.z + dz, k0.level});
              near = it && *it != i;
            }
      }
      if (near) keep.push_back(i);
    }
  }
  st.kept = (long long)keep.size();
  st.t_merge = now() - t;
  report(progress, "  " + grouped(st.kept) + " points (" + grouped(st.pixels) +
                       " depth pixels merged into " + grouped(st.merged) +
                       (st.coarsen ? ", voxels x" + std::to_string(1LL << std::min(st.coarsen, 40)) : "") +
                       (st.smoothed ? ", " + grouped(st.smoothed) + " noisy maps smoothed" : "") + ")");
  Mesh mesh;
  auto finish = [&] {
    if (stats_out) *stats_out = st;
    return mesh;
  };
  if (keep.size() < 4) return finish();

  // ---- 2. Delaunay triangulation (spatially sorted insertion)
  t = now();
  std::vector<std::pair<Point, uint32_t>> pts;
  pts.reserve(keep.size());
  for (uint32_t j = 0; j < keep.size(); ++j) {
    const Merged& m = merged[keep[j]];
    pts.emplace_back(Point(m.x / m.n, m.y / m.n, m.z / m.n), j);
  }
  DT dt;
  dt.insert(pts.begin(), pts.end());
  std::vector<std::pair<Point, uint32_t>>().swap(pts);
  if (dt.dimension() < 3) return finish();
  std::vector<Vertex> vh(keep.size());
  for (auto v = dt.finite_vertices_begin(); v != dt.finite_vertices_end(); ++v) vh[v->info()] = v;
  uint32_t ncell = 0;
  for (auto c = dt.all_cells_begin(); c != dt.all_cells_end(); ++c)
    c->info() = dt.is_infinite(c) ? kInfinite : ncell++;
  st.tetrahedra = ncell;
  st.t_delaunay = now() - t;
  report(progress, "  " + grouped(st.tetrahedra) + " tetrahedra");

  // ---- 3. visibility: the rays from each point to the cameras that saw it
  t = now();
  std::vector<Eigen::Vector3d> centres(maps.size());
  std::vector<double> fxs(maps.size());
  for (size_t k = 0; k < maps.size(); ++k) {
    centres[k] = maps[k].view->C();
    fxs[k] = maps[k].view->fx();
  }
  // arc[4c + i]: capacity from cell c to its neighbour i; src/snk: terminal links. A vote
  // adds RAY_WEIGHT; the walks count votes in the compact cells, so that the sums do not
  // depend on how the rays were shared among the threads.
  std::vector<double> arc, src, snk;
  {
    Compact g = compact(dt, keep.size());
    const size_t nf = g.nfinite;
    std::atomic<long long> rays{0}, all_steps{0};
    const size_t chunk = 4096, nchunks = (keep.size() + chunk - 1) / chunk;
    parallel_for(nchunks, workers, [&](size_t ci) {
      std::vector<uint32_t> around, stack, behind;
      long long walked = 0, steps = 0;
      for (size_t j = ci * chunk; j < std::min(keep.size(), (ci + 1) * chunk); ++j) {
        const uint32_t vn = g.vnum[j];
        if (vn == kInfVertex) continue;  // a duplicate of another point
        const Merged& m = merged[keep[j]];
        const Eigen::Vector3d P = E(g.pts[vn]);
        const int nr = std::min<int>(m.nv, (int)s.MAX_RAYS);
        bool have_star = false;
        for (int r = 0; r < nr; ++r) {
          const int k = m.views[r];
          const Eigen::Vector3d Cc = centres[k];
          const Eigen::Vector3d dir = Cc - P;
          const double dist = dir.norm();
          if (!(dist > 0)) continue;
          ++walked;
          if (!have_star) star(g, vn, around, stack), have_star = true;
          // towards the camera: free space; the camera's cell (inside the hull) is outside.
          // The first ray of a point goes all the way, so that no free cell far out is left
          // without a vote; the others stop after MAX_STEPS cells.
          const uint32_t cam = walk(g, vn, around, Cc, [&](uint32_t a, uint32_t b, int back) {
            ++steps;
            if (g.infinite(b))
              bump(g.tets[a].src);
            else
              bump(g.tets[b].arc[back]);
          }, r == 0 ? 0 : s.MAX_STEPS);
          if (cam != kNoCell) bump(g.tets[cam].src);
          // behind the point: inside, unless the point lies on the hull with nothing behind
          const double foot = dist / fxs[k];
          const Eigen::Vector3d Q = P - dir / dist * (s.BEHIND_PX * foot);
          behind.clear();
          bool open = false;
          const uint32_t last = walk(g, vn, around, Q, [&](uint32_t a, uint32_t b, int) {
            behind.push_back(a);
            if (g.infinite(b)) open = true;
          });
          if (last == kNoCell) open = true;
          if (!open) {
            behind.push_back(last);
            for (const uint32_t c : behind) bump(g.tets[c].snk);
          }
        }
      }
      rays += walked;
      all_steps += steps;
    });
    st.steps = all_steps.load();
    st.rays = rays.load();
    // the votes into the graph's numbering
    arc.assign(4 * (size_t)ncell, 0.0);
    src.assign(ncell, 0.0);
    snk.assign(ncell, 0.0);
    const double w = s.RAY_WEIGHT;
    for (size_t c = 0; c < nf; ++c) {
      const size_t o = g.old[c];
      const Tet& q = g.tets[c];
      for (int i = 0; i < 4; ++i) arc[4 * o + i] = q.arc[i] * w;
      src[o] = q.src * w;
      snk[o] = q.snk * w;
    }
  }
  st.t_rays = now() - t;
  report(progress, "  " + grouped(st.rays) + " rays walked");

  // ---- 4. minimum cut
  t = now();
  std::vector<uint8_t> inside(ncell, 0);
  {
    // circumcentres and radii for the quality term
    std::vector<Point> cc(ncell);
    std::vector<double> rad(ncell);
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
      const uint32_t i = c->info();
      cc[i] = CGAL::circumcenter(c->vertex(0)->point(), c->vertex(1)->point(), c->vertex(2)->point(),
                                 c->vertex(3)->point());
      rad[i] = std::sqrt(CGAL::squared_distance(cc[i], c->vertex(0)->point()));
    }
    const double lam = s.QUALITY_WEIGHT;
    BK g((int)ncell, (int)std::min<size_t>(2 * (size_t)ncell + 16, (size_t)std::numeric_limits<int>::max()));
    g.add_node((int)ncell);
    for (auto f = dt.finite_facets_begin(); f != dt.finite_facets_end(); ++f) {
      Cell a = f->first;
      int ia = f->second;
      Cell b = a->neighbor(ia);
      if (dt.is_infinite(a)) {
        std::swap(a, b);
        ia = a->index(b);
      }
      const int ib = b->index(a);
      const Point& p0 = a->vertex((ia + 1) & 3)->point();
      const Point& p1 = a->vertex((ia + 2) & 3)->point();
      const Point& p2 = a->vertex((ia + 3) & 3)->point();
      const uint32_t na = a->info();
      const double ca = facet_cos(cc[na], rad[na], p0, p1, p2);
      if (dt.is_infinite(b)) {
        // the hull: b is outside, a inside cuts this facet
        g.add_tweights((int)na, src[na] + lam * (1.0 - ca), snk[na]);
        src[na] = snk[na] = 0;
        continue;
      }
      const uint32_t nb = b->info();
      const double q = lam * (1.0 - std::min(ca, facet_cos(cc[nb], rad[nb], p0, p1, p2)));
      g.add_edge((int)na, (int)nb, arc[4 * (size_t)na + ia] + q, arc[4 * (size_t)nb + ib] + q);
    }
    for (uint32_t i = 0; i < ncell; ++i)
      if (src[i] != 0 || snk[i] != 0) g.add_tweights((int)i, src[i], snk[i]);
    std::vector<double>().swap(arc);
    std::vector<double>().swap(src);
    std::vector<double>().swap(snk);
    g.maxflow();
    for (uint32_t i = 0; i < ncell; ++i) inside[i] = g.what_segment((int)i) == BK::SINK;
  }
  st.t_cut = now() - t;

  // ---- 5. the cut's facets, oriented outward; non-manifold edges mended, vertices split
  t = now();
  auto is_in = [&](const Cell& c) { return !dt.is_infinite(c) && inside[c->info()]; };
  // An edge where the inside meets itself (four or more surface facets) is mended by
  // turning over the smaller runs of cells round it; a few passes settle it.
  for (int pass = 0; pass < 24; ++pass) {
    std::unordered_map<uint64_t, std::pair<int, DT::Edge>> edges;
    for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
      if (!inside[c->info()]) continue;
      for (int i = 0; i < 4; ++i) {
        if (is_in(c->neighbor(i))) continue;
        for (int a = 0; a < 4; ++a)
          for (int b = a + 1; b < 4; ++b) {
            if (a == i || b == i) continue;
            uint64_t u = c->vertex(a)->info(), x = c->vertex(b)->info();
            if (u > x) std::swap(u, x);
            auto& e = edges[(u << 32) | x];
            e.first += 1;
            e.second = DT::Edge(c, a, b);
          }
      }
    }
    int mended = 0;
    for (auto& [key, e] : edges) {
      if (e.first <= 2) continue;
      // the cells round the edge in order, as runs of one label
      std::vector<Cell> ring;
      auto circ = dt.incident_cells(e.second), done = circ;
      do ring.push_back(circ);
      while (++circ != done);
      const size_t n = ring.size();
      size_t s0 = 0;  // start at a label change, so that no run wraps round
      while (s0 < n && is_in(ring[s0]) == is_in(ring[(s0 + n - 1) % n])) ++s0;
      if (s0 == n) continue;
      struct Run { bool in; double vol; bool fixed; std::vector<Cell> cells; };
      std::vector<Run> runs;
      for (size_t k = 0; k < n; ++k) {
        const Cell& c = ring[(s0 + k) % n];
        const bool in = is_in(c);
        if (runs.empty() || runs.back().in != in) runs.push_back({in, 0.0, false, {}});
        Run& r = runs.back();
        r.cells.push_back(c);
        if (dt.is_infinite(c))
          r.fixed = true;
        else
          r.vol += std::abs(CGAL::volume(c->vertex(0)->point(), c->vertex(1)->point(),
                                         c->vertex(2)->point(), c->vertex(3)->point()));
      }
      // keep the largest run of one label and turn the other runs of that label over, the
      // label whose turned runs hold the least volume; runs beyond the hull stay outside
      double cost[2] = {0, 0};
      size_t keep[2] = {n, n};
      for (int lab = 0; lab < 2; ++lab) {
        for (size_t r = 0; r < runs.size(); ++r)
          if (runs[r].in == (bool)lab &&
              (keep[lab] == n || runs[r].fixed || (!runs[keep[lab]].fixed && runs[r].vol > runs[keep[lab]].vol)))
            keep[lab] = r;
        for (size_t r = 0; r < runs.size(); ++r)
          if (runs[r].in == (bool)lab && r != keep[lab])
            cost[lab] += runs[r].fixed ? std::numeric_limits<double>::infinity() : runs[r].vol;
      }
      // turn inside runs outside, or outside runs in; late passes only fill, which settles
      const int lab = pass < 12 && cost[1] < cost[0] ? 1 : 0;
      if (!std::isfinite(cost[lab])) continue;
      for (size_t r = 0; r < runs.size(); ++r) {
        if (runs[r].in != (bool)lab || r == keep[lab] || runs[r].fixed) continue;
        for (const Cell& c : runs[r].cells) {
          inside[c->info()] = lab ? 0 : 1;
          ++mended;
        }
      }
    }
    if (!mended) break;
  }
  std::vector<std::array<uint32_t, 3>> faces;
  for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
    if (!inside[c->info()]) continue;
    for (int i = 0; i < 4; ++i) {
      if (is_in(c->neighbor(i))) continue;
      Vertex a = c->vertex((i + 1) & 3), b = c->vertex((i + 2) & 3), d = c->vertex((i + 3) & 3);
      if (CGAL::orientation(a->point(), b->point(), d->point(), c->vertex(i)->point()) == CGAL::POSITIVE)
        std::swap(b, d);
      faces.push_back({a->info(), b->info(), d->info()});
    }
  }
  // dense vertex numbering
  std::vector<int32_t> vid(keep.size(), -1);
  std::vector<uint32_t> src_of;  // new vertex -> point
  for (auto& f : faces)
    for (uint32_t& u : f) {
      if (vid[u] < 0) {
        vid[u] = (int32_t)src_of.size();
        src_of.push_back(u);
      }
      u = (uint32_t)vid[u];
    }
  // split vertices whose faces form more than one fan
  {
    const size_t nv0 = src_of.size();
    std::vector<uint32_t> start(nv0 + 1, 0), inc(3 * faces.size());
    for (auto& f : faces)
      for (uint32_t u : f) ++start[u + 1];
    for (size_t i = 0; i < nv0; ++i) start[i + 1] += start[i];
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t fi = 0; fi < faces.size(); ++fi)
      for (uint32_t u : faces[fi]) inc[fill[u]++] = fi;
    std::vector<uint32_t> parent;
    std::unordered_map<uint32_t, uint32_t> first_face_of;
    for (uint32_t u = 0; u < nv0; ++u) {
      const uint32_t b = start[u], e = start[u + 1];
      if (e - b < 2) continue;
      parent.resize(e - b);
      std::iota(parent.begin(), parent.end(), 0u);
      auto root = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
      };
      first_face_of.clear();
      for (uint32_t k = b; k < e; ++k)
        for (uint32_t w2 : faces[inc[k]]) {
          if (w2 == u) continue;
          auto [it, fresh] = first_face_of.try_emplace(w2, k - b);
          if (!fresh) parent[root(k - b)] = root(it->second);
        }
      const uint32_t r0 = root(0);
      std::unordered_map<uint32_t, uint32_t> fan_vertex;
      for (uint32_t k = b; k < e; ++k) {
        const uint32_t r = root(k - b);
        if (r == r0) continue;
        auto [it, fresh] = fan_vertex.try_emplace(r, (uint32_t)src_of.size());
        if (fresh) src_of.push_back(src_of[u]);
        for (uint32_t& x : faces[inc[k]])
          if (x == u) x = it->second;
      }
    }
  }
  std::vector<Eigen::Vector3d> pos(src_of.size());
  std::vector<std::array<float, 3>> col(src_of.size());
  std::vector<double> voxel(src_of.size());
  for (size_t i = 0; i < src_of.size(); ++i) {
    const Merged& m = merged[keep[src_of[i]]];
    const Point& p = vh[src_of[i]]->point();
    pos[i] = {p.x(), p.y(), p.z()};
    col[i] = {m.r / m.n, m.g / m.n, m.b / m.n};
    voxel[i] = std::ldexp(1.0, m.level);
  }
  if (!voxel.empty()) {
    std::nth_element(voxel.begin(), voxel.begin() + voxel.size() / 2, voxel.end());
    split_long_edges(pos, col, faces, s.MAX_EDGE_VOXELS * voxel[voxel.size() / 2]);
  }
  const size_t nv = pos.size(), nf = faces.size();
  mesh.V.resize((Eigen::Index)nv, 3);
  mesh.rgb.resize((Eigen::Index)nv, 3);
  mesh.normals.setZero((Eigen::Index)nv, 3);
  mesh.F.resize((Eigen::Index)nf, 3);
  for (size_t i = 0; i < nv; ++i) {
    mesh.V.row((Eigen::Index)i) = pos[i].transpose();
    auto to8 = [&](float c) { return (uint8_t)std::clamp(std::lround(c), 0L, 255L); };
    mesh.rgb.row((Eigen::Index)i) << to8(col[i][0]), to8(col[i][1]), to8(col[i][2]);
  }
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> N = Eigen::MatrixXd::Zero((Eigen::Index)nv, 3);
  for (size_t fi = 0; fi < nf; ++fi) {
    const auto& f = faces[fi];
    mesh.F.row((Eigen::Index)fi) << (int32_t)f[0], (int32_t)f[1], (int32_t)f[2];
    const Eigen::Vector3d a = mesh.V.row(f[0]), b = mesh.V.row(f[1]), c = mesh.V.row(f[2]);
    const Eigen::Vector3d n = (b - a).cross(c - a);  // twice the area, along the normal
    for (uint32_t u : f) N.row(u) += n.transpose();
  }
  for (size_t i = 0; i < nv; ++i) {
    const double l = N.row((Eigen::Index)i).norm();
    if (l > 0) mesh.normals.row((Eigen::Index)i) = (N.row((Eigen::Index)i) / l).cast<float>();
  }
  st.faces = (long long)nf;
  st.t_extract = now() - t;
  report(progress, "  " + grouped(st.faces) + " faces (" +
                       std::to_string((long long)std::lround(st.t_merge + st.t_delaunay + st.t_rays +
                                                             st.t_cut + st.t_extract)) +
                       " s)");
  return finish();
}

}  // namespace velmora::kelvash
