/*
 * Builds a height grid from scattered 3D points and reads heights back from such a grid at ground
 * positions. The build filters outliers, checks that the grid fits in memory, interpolates over a
 * triangulation, fills the gaps, marks trusted cells and blurs last. That order matters, because
 * each stage relies on what the one before left in the grid. Sampling only reads the grid and
 * writes to the caller's arrays.
 */
#include "photo/lumarch/dsm/dsm.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/kdtree.hpp"
#include "base/pool.hpp"
#include "base/pyformat.hpp"
#include "base/qhull.hpp"
#include "base/stats.hpp"


namespace velmora::lumarch {

std::vector<double> point_heights(const Points& X) {
  std::vector<double> z((size_t)X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) z[(size_t)i] = X(i, 2);
  return z;
}


namespace {

// One thread, plus one for each full 20000 items, up to eight or the usable CPUs: 19999 items run
// on one thread and 50000 on three.
int threads_for(size_t work) {
  return (int)std::clamp<size_t>(work / 20000 + 1, 1, (size_t)std::min(8, usable_cpus()));
}

// xy holds x and y in turn, so point i is at xy[2 * i] and xy[2 * i + 1], and xy is twice as long
// as z. The trees read xy through a pointer, so it must not change while one is in use.
struct Pts {
  std::vector<double> xy, z;
  size_t size() const { return z.size(); }
};

// One outlier pass: a point stays when its height differs from the median of its (up to)
// eight nearest horizontal neighbours by less than `thr`.
Pts outlier_pass(const Pts& p, double thr) {
  const size_t n = p.size();
  KdPoints<2> cloud{&p.xy};
  KdTree<2> tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  // Nine counts the point itself, which leaves eight neighbours. With fewer points all of them are
  // asked for.
  const size_t k = std::min<size_t>(n, 9);
  // Bytes, not vector<bool>: threads write neighbouring entries at the same time, and packed bits
  // would share a byte.
  std::vector<std::uint8_t> keep(n, 0);
  const size_t chunk = 4096, nchunks = (n + chunk - 1) / chunk;
  parallel_for(nchunks, threads_for(n), [&](size_t c) {
    std::vector<size_t> idx(k);
    std::vector<double> d2(k), nb;
    for (size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
      const size_t got = tree.knnSearch(&p.xy[2 * i], k, idx.data(), d2.data());
      // The point itself is dropped; among points at one position, itself if listed.
      size_t self = 0;
      // When ten or more points share one position, the query may not list point i. Then self
      // stays 0 and the first hit is dropped in its place, so the median never uses more than
      // eight heights.
      for (size_t j = 0; j < got; ++j)
        if (idx[j] == i) {
          self = j;
          break;
        }
      nb.clear();
      for (size_t j = 0; j < got; ++j)
        if (j != self) nb.push_back(p.z[idx[j]]);
      const double med = median(std::span<const double>(nb));
      keep[i] = std::fabs(p.z[i] - med) < thr ? 1 : 0;
    }
  });
  // Survivors are gathered after the parallel part, in one thread, so they keep their input order.
  Pts out;
  for (size_t i = 0; i < n; ++i)
    if (keep[i]) {
      out.xy.push_back(p.xy[2 * i]);
      out.xy.push_back(p.xy[2 * i + 1]);
      out.z.push_back(p.z[i]);
    }
  return out;
}

// Delaunay triangles of the horizontal positions, as scipy's triangulation makes them
// (Qhull with "d Qt Qbb Qc Qz Q12"). ValueError with Qhull's first message line when it
// refuses (too few or collinear points).
std::vector<std::array<int, 3>> delaunay(const std::vector<double>& xy) {
  const int n = (int)(xy.size() / 2);
  if (n < 3) throw ValueError("build_dsm: fewer than three points remain after the outlier filter");
  QhullRun run(xy.data(), n, "qhull d Qt Qbb Qc Qz Q12");
  const int code = run.code();
  std::vector<std::array<int, 3>> tri;
  if (!code) {
    // Qhull's loop macros use the variables qh, facet, vertex and vertexp by name, so these must
    // keep their names.
    qhT* qh = run.qh();
    facetT* facet;
    vertexT *vertex, **vertexp;
    FORALLfacets {
      if (facet->upperdelaunay) continue;
      std::array<int, 3> t{};
      int m = 0;
      FOREACHvertex_(facet->vertices) {
        // Only facets with exactly three vertices, all of them input points, become triangles. Qz
        // makes Qhull add a point of its own, and the range test below keeps it from being used as
        // an index into the heights.
        if (m < 3) t[(size_t)m] = qh_pointid(qh, vertex->point);
        ++m;
      }
      if (m == 3 && t[0] >= 0 && t[1] >= 0 && t[2] >= 0 && t[0] < n && t[1] < n && t[2] < n)
        tri.push_back(t);
    }
  }
  if (code) {
    std::string first;
    std::istringstream in(run.errors());
    while (std::getline(in, first))
      if (!first.empty()) break;
    throw ValueError("build_dsm: the points cannot be triangulated (" +
                     (first.empty() ? std::string("Qhull error ") + std::to_string(code) : first) +
                     ")");
  }
  return tri;
}

// The answer -1 stands for no usable number: a file that cannot be read, an empty one, the word
// "max" (no cgroup limit), or text that stoll rejects.
long long read_number(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  if (!(in >> s) || s == "max") return -1;
  try {
    return std::stoll(s);
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::size_t free_memory_bytes() {
  long long avail = -1;
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long long kb;
    std::string unit;
    while (in >> key >> kb) {
      // Takes the rest of the line, with its unit if there is one, so that the next read starts at
      // a key.
      std::getline(in, unit);
      if (key == "MemAvailable:") {
        avail = kb * 1024;
        break;
      }
    }
  }
  const long long lim = read_number("/sys/fs/cgroup/memory.max");
  const long long cur = read_number("/sys/fs/cgroup/memory.current");
  // With 8 GiB available, a limit of 4 GiB and 3 GiB in use, the answer is 1 GiB. Use above the
  // limit counts as no room.
  if (lim > 0 && cur >= 0) {
    const long long room = std::max(0LL, lim - cur);
    avail = avail < 0 ? room : std::min(avail, room);
  }
  // When nothing could be read, the largest value keeps the check in build_dsm from refusing a
  // grid for lack of information.
  return avail < 0 ? std::numeric_limits<std::size_t>::max() : (std::size_t)avail;
}

Dsm build_dsm(const Eigen::Ref<const Points>& X, double margin, double res, double support_m,
              double outlier_m) {
  // Written as a negation so that NaN is refused as well.
  if (!(res > 0) || !std::isfinite(res))
    throw ValueError("build_dsm: res must be a positive number");
  // Rows with a NaN or infinite coordinate would poison the tree, the hull and the bounds.
  Pts p;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (!(std::isfinite(X(i, 0)) && std::isfinite(X(i, 1)) && std::isfinite(X(i, 2)))) continue;
    p.xy.push_back(X(i, 0));
    p.xy.push_back(X(i, 1));
    p.z.push_back(X(i, 2));
  }
  if (p.size() < 2)
    throw ValueError("build_dsm: needs at least two points with finite coordinates");
  // The second pass builds a new tree from the survivors, so its medians are free of the heights
  // that the first pass removed.
  for (int pass = 0; pass < 2; ++pass) {
    p = outlier_pass(p, outlier_m);
    if (p.size() == 0) throw ValueError("build_dsm: the outlier filter left no points");
  }
  const size_t n = p.size();

  double minx = p.xy[0], maxx = p.xy[0], miny = p.xy[1], maxy = p.xy[1];
  for (size_t i = 1; i < n; ++i) {
    minx = std::min(minx, p.xy[2 * i]);
    maxx = std::max(maxx, p.xy[2 * i]);
    miny = std::min(miny, p.xy[2 * i + 1]);
    maxy = std::max(maxy, p.xy[2 * i + 1]);
  }
  Dsm d;
  d.x0 = minx - margin;
  const double y0 = miny - margin, x1 = maxx + margin;
  d.y1 = maxy + margin;
  d.res = res;
  // Kept in double until the check below has passed, since a huge extent would overflow an int.
  // For x from 0 to 10, margin 2 and res 0.5, the width of 14 m gives 28 + 1 = 29 columns.
  const double fc = std::ceil((x1 - d.x0) / res) + 1, fr = std::ceil((d.y1 - y0) / res) + 1;
  // Heights in double, in float32 and blurred, the support and the point set: about 26
  // bytes a cell. A few stray points far from the flight can ask for billions of cells.
  const double need = fc * fr * 26.0 + (double)n * 64.0;
  const double have = (double)free_memory_bytes();
  if (!(need <= have) || fc > std::numeric_limits<int>::max() / 2 ||
      fr > std::numeric_limits<int>::max() / 2) {
    throw MemoryError(
        "build_dsm: a grid of " + py_format(fr, ".0f") + " x " + py_format(fc, ".0f") +
        " cells at " + py_repr(res) + " m needs about " + py_format(need / 1e9, ".1f") +
        " GB, more than the " + py_format(have / 1e9, ".1f") +
        " GB of free memory; drop the points far from the flight or use a coarser res");
  }
  const int cols = (int)fc, rows = (int)fr;

  std::vector<double> gx((size_t)cols), gy((size_t)rows);
  for (int j = 0; j < cols; ++j) gx[(size_t)j] = d.x0 + ((double)j + 0.5) * res;
  for (int i = 0; i < rows; ++i) gy[(size_t)i] = d.y1 - ((double)i + 0.5) * res;

  // Linear heights inside each triangle: scipy's barycentric rule, with its tolerance on
  // the edges.
  cv::Mat Zd((int)rows, cols, CV_64F, cv::Scalar(std::numeric_limits<double>::quiet_NaN()));
  {
    const auto tri = delaunay(p.xy);
    const double eps = 100 * std::numeric_limits<double>::epsilon();
    for (const auto& t : tri) {
      const double ax = p.xy[2 * t[0]], ay = p.xy[2 * t[0] + 1];
      const double bx = p.xy[2 * t[1]], by = p.xy[2 * t[1] + 1];
      const double cx = p.xy[2 * t[2]], cy = p.xy[2 * t[2] + 1];
      const double m00 = ax - cx, m01 = bx - cx, m10 = ay - cy, m11 = by - cy;
      const double det = m00 * m11 - m01 * m10;
      const double scale =
          std::max(std::fabs(m00) + std::fabs(m10), std::fabs(m01) + std::fabs(m11));
      // The determinant is compared with the squared edge size, so the test does not depend on the
      // triangle's scale. Cells that no other triangle covers stay NaN and get the nearest point's
      // height later.
      if (!(std::fabs(det) > 1e-13 * scale * scale)) continue;  // degenerate sliver
      // Inverse of the matrix of edges from c; times the offset from c it gives the weights of a
      // and b, and c takes the rest. With a (1, 0), b (0, 1), c (0, 0) and heights 10, 20, 30, the
      // centre (0.25, 0.25) has weights 0.25, 0.25, 0.5 and height 22.5.
      const double i00 = m11 / det, i01 = -m01 / det, i10 = -m10 / det, i11 = m00 / det;
      const double za = p.z[(size_t)t[0]], zb = p.z[(size_t)t[1]], zc = p.z[(size_t)t[2]];
      const double tminx = std::min({ax, bx, cx}), tmaxx = std::max({ax, bx, cx});
      const double tminy = std::min({ay, by, cy}), tmaxy = std::max({ay, by, cy});
      // The triangle's bounds as cell indices, widened by a cell against rounding and cut to the
      // grid. Rows count southwards, so the largest y gives the first row. The weights decide
      // which centres are really inside.
      const int j0 = std::max(0, (int)std::floor((tminx - d.x0) / res - 0.5) - 1);
      const int j1 = std::min(cols - 1, (int)std::ceil((tmaxx - d.x0) / res - 0.5) + 1);
      const int r0 = std::max(0, (int)std::floor((d.y1 - tmaxy) / res - 0.5) - 1);
      const int r1 = std::min(rows - 1, (int)std::ceil((d.y1 - tminy) / res - 0.5) + 1);
      for (int r = r0; r <= r1; ++r) {
        double* row = Zd.ptr<double>(r);
        const double qy = gy[(size_t)r] - cy;
        for (int j = j0; j <= j1; ++j) {
          const double qx = gx[(size_t)j] - cx;
          const double c0 = i00 * qx + i01 * qy, c1 = i10 * qx + i11 * qy, c2 = 1.0 - c0 - c1;
          if (c0 < -eps || c1 < -eps || c2 < -eps || c0 > 1 + eps || c1 > 1 + eps || c2 > 1 + eps)
            continue;
          // A centre on a shared edge is written by both triangles; the later one stands, and the
          // two agree up to rounding.
          row[j] = c0 * za + c1 * zb + c2 * zc;
        }
      }
    }
  }

  // Hull fill and trust from one nearest-point query per cell centre.
  d.support = cv::Mat(rows, cols, CV_8U, cv::Scalar(0));
  {
    KdPoints<2> cloud{&p.xy};
    KdTree<2> tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
    // Each task writes only its own row of Zd and support, and the tree is only read, so no lock
    // is needed.
    parallel_for((size_t)rows, threads_for((size_t)rows * (size_t)cols), [&](size_t r) {
      double* zr = Zd.ptr<double>((int)r);
      std::uint8_t* sr = d.support.ptr<std::uint8_t>((int)r);
      double q[2];
      size_t idx;
      double d2;
      q[1] = gy[r];
      for (int j = 0; j < cols; ++j) {
        q[0] = gx[(size_t)j];
        tree.knnSearch(q, 1, &idx, &d2);
        // Only cells that no triangle reached are still NaN here; interpolated heights stay.
        if (!std::isfinite(zr[j])) zr[j] = p.z[idx];
        sr[j] = std::sqrt(d2) <= support_m ? 1 : 0;
      }
    });
  }
  // This runs after the fill and replaces interpolated heights too, for instance inside long
  // triangles that span a gap in the points.
  const double zmed = median(std::span<const double>(p.z));
  for (int r = 0; r < rows; ++r) {
    double* zr = Zd.ptr<double>(r);
    const std::uint8_t* sr = d.support.ptr<std::uint8_t>(r);
    for (int j = 0; j < cols; ++j)
      if (!sr[j]) zr[j] = zmed;
  }
  Zd.convertTo(d.Z, CV_32F);
  Zd.release();
  // Sigma is in cells: 1 m at res 0.5 is 2. The zero size lets OpenCV choose the kernel from
  // sigma. Every cell must be finite by now, as the blur would spread a NaN to its neighbours.
  cv::GaussianBlur(d.Z, d.Z, cv::Size(0, 0), 1.0 / res);
  return d;
}

// P is the type of the positions only. z_out must point to elements of Z's own type, double or
// float, and both outputs need room for one entry per position.
template <class P>
void sample_dsm(const Dsm& d, std::span<const P> xx, std::span<const P> yy, void* z_out,
                std::uint8_t* sup_out) {
  if (xx.size() != yy.size()) throw ValueError("sample_dsm: XX and YY differ in size");
  const int H = d.Z.rows, W = d.Z.cols;
  if (H == 0 || W == 0) throw ValueError("sample_dsm: the grid is empty");
  if (d.support.rows != H || d.support.cols != W || d.support.type() != CV_8U)
    throw ValueError("sample_dsm: support must be a uint8 grid of the shape of Z");
  const bool f64 = d.Z.type() == CV_64F;
  if (!f64 && d.Z.type() != CV_32F) throw TypeError("sample_dsm: Z must be float32 or float64");
  const P x0 = (P)d.x0, y1 = (P)d.y1, res = (P)d.res;
  const size_t n = xx.size();
  auto run = [&](auto* zo, auto tag) {
    using T = decltype(tag);
    for (size_t i = 0; i < n; ++i) {
      // Cell centres lie at whole numbers: with x0 100 and res 0.5, x = 101.1 gives 1.7, which is
      // 0.7 of the way from column 1 to column 2.
      const float mx = (float)((xx[i] - x0) / res - (P)0.5);
      const float my = (float)((y1 - yy[i]) / res - (P)0.5);
      if (!(std::isfinite(mx) && std::isfinite(my))) {
        zo[i] = std::numeric_limits<T>::quiet_NaN();
        sup_out[i] = 0;
        continue;
      }
      // Beyond the outer centres the edge cells repeat: clamping first keeps the integer
      // parts in range whatever the distance.
      const float cx = std::clamp(mx, -1.0f, (float)W), cy = std::clamp(my, -1.0f, (float)H);
      const float fx0 = std::floor(cx), fy0 = std::floor(cy);
      const float ax = cx - fx0, ay = cy - fy0;
      const int ix = (int)fx0, iy = (int)fy0;
      // Past an edge both indices meet on the same cell, so the fraction has no effect: mx = -0.3
      // gives ix = -1 and xa = xb = 0.
      const int xa = std::clamp(ix, 0, W - 1), xb = std::clamp(ix + 1, 0, W - 1);
      const int ya = std::clamp(iy, 0, H - 1), yb = std::clamp(iy + 1, 0, H - 1);
      const T* ra = d.Z.ptr<T>(ya);
      const T* rb = d.Z.ptr<T>(yb);
      const T top = ra[xa] + (ra[xb] - ra[xa]) * (T)ax;
      const T bot = rb[xa] + (rb[xb] - rb[xa]) * (T)ax;
      zo[i] = top + (bot - top) * (T)ay;
      // The nearest centre is the cell holding the position: -0.4 rounds to column 0, -0.6 to -1,
      // outside. The clamp reaches past the grid on both sides, so far positions still fail the
      // range test and lrint never overflows.
      const long nx = std::lrint(std::clamp(mx, -2.0f, (float)W + 1)),
                 ny = std::lrint(std::clamp(my, -2.0f, (float)H + 1));
      sup_out[i] = (nx >= 0 && nx < W && ny >= 0 && ny < H)
                       ? (d.support.ptr<std::uint8_t>((int)ny)[nx] > 0)
                       : 0;
    }
  };
  if (f64)
    run(static_cast<double*>(z_out), double{});
  else
    run(static_cast<float*>(z_out), float{});
}

// The template's body is in this source file, so a further position type needs its own line here
// to link.
template void sample_dsm<float>(const Dsm&, std::span<const float>, std::span<const float>, void*,
                                std::uint8_t*);
template void sample_dsm<double>(const Dsm&, std::span<const double>, std::span<const double>,
                                 void*, std::uint8_t*);

double ground_z(std::span<const double> heights) {
  if (heights.empty()) return 0.0;
  return percentile(heights, 10.0);
}

}  // namespace velmora::lumarch
