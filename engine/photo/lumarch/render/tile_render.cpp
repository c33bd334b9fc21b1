// The per-pixel loops take square roots of sums of squares, never of negative numbers, and
// nothing here reads floating-point exception flags: with no errno to keep and no traps to
// order, the loops can run as vector code (the values are the same). Set before the
// includes so that the inline helpers they bring in share the options and stay inlined.
#pragma GCC optimize("no-math-errno", "no-trapping-math")

#include "photo/lumarch/render/tile_render.hpp"

#include "photo/lumarch/render/render_kernels.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "base/grid_store.hpp"
#include "base/remap8.hpp"
#include "photo/radiometry/blend.hpp"
#include "photo/radiometry/correct.hpp"

namespace velmora::lumarch {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

size_t n_photos(const TileRenderer& t) { return t.fennik->size(); }

// std::max(a, b) and std::exp for the per-cell loops. The library's templates reach this
// file through the precompiled header, ahead of the optimisation options above, and GCC
// will not inline a function compiled with other options: called per cell they cost more
// than the loops' arithmetic. Same values (a < b ? b : a is std::max, NaN cases included).
inline float max_f(float a, float b) { return a < b ? b : a; }
inline float exp_f(float x) { return __builtin_expf(x); }

// Every per-photograph table the geometry reads holds photograph i.
void check_index(const TileRenderer& t, int i) {
  const size_t k = (size_t)i;
  if (i < 0 || k >= n_photos(t) || k >= t.cx->size() || k >= t.cy->size() || k >= t.wimg->size() ||
      k >= t.himg->size())
    throw IndexError("photograph index " + std::to_string(i) + " is out of range");
}

// The largest float32 not above the double b, and the smallest not below it: for a float32 x,
// x > b exactly when x > floor_f(b), and x < b exactly when x < ceil_f(b).
float floor_f(double b) {
  float f = (float)b;
  if ((double)f > b) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
float ceil_f(double b) {
  float f = (float)b;
  if ((double)f < b) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// Entry i of a per-photograph table; IndexError naming the table when it is shorter.
template <class V>
decltype(auto) entry(const V& v, size_t i, const char* name) {
  if (i >= v.size())
    throw IndexError(std::string(name) + ": no entry for photograph " + std::to_string(i));
  return v[i];
}

// sample_dsm over the grid of the columns' x and the rows' y (float32): the same values
// cell for cell, with the grid positions, neighbours and weights found once a column and
// once a row.
template <class T>
void sample_surface_grid(const Dsm& d, const std::vector<float>& xc, const std::vector<float>& yr,
                         T* zo, std::uint8_t* so) {
  const int H = d.Z.rows, W = d.Z.cols;
  if (H == 0 || W == 0) throw ValueError("sample_dsm: the grid is empty");
  if (d.support.rows != H || d.support.cols != W || d.support.type() != CV_8U)
    throw ValueError("sample_dsm: support must be a uint8 grid of the shape of Z");
  const float x0 = (float)d.x0, y1 = (float)d.y1, res = (float)d.res;
  struct Axis {
    bool fin;
    int a, b;
    float t;
    long nn;  // the nearest cell, -1 outside
  };
  auto axis = [](float m, int n) {
    Axis x{};
    x.fin = std::isfinite(m);
    if (!x.fin) return x;
    const float c = std::clamp(m, -1.0f, (float)n);
    const float f0 = std::floor(c);
    x.t = c - f0;
    const int i = (int)f0;
    x.a = std::clamp(i, 0, n - 1);
    x.b = std::clamp(i + 1, 0, n - 1);
    const long nn = std::lrint(std::clamp(m, -2.0f, (float)n + 1));
    x.nn = nn >= 0 && nn < n ? nn : -1;
    return x;
  };
  const int w = (int)xc.size(), h = (int)yr.size();
  std::vector<Axis> cols(w);
  for (int c = 0; c < w; ++c) cols[c] = axis((float)((xc[c] - x0) / res - 0.5f), W);
  for (int r = 0; r < h; ++r) {
    const Axis ry = axis((float)((y1 - yr[r]) / res - 0.5f), H);
    T* z = zo + (size_t)r * (size_t)w;
    std::uint8_t* sp = so + (size_t)r * (size_t)w;
    if (!ry.fin) {
      for (int c = 0; c < w; ++c) {
        z[c] = std::numeric_limits<T>::quiet_NaN();
        sp[c] = 0;
      }
      continue;
    }
    const T* ra = d.Z.ptr<T>(ry.a);
    const T* rb = d.Z.ptr<T>(ry.b);
    const std::uint8_t* srow = ry.nn >= 0 ? d.support.ptr<std::uint8_t>((int)ry.nn) : nullptr;
    const T ay = (T)ry.t;
    for (int c = 0; c < w; ++c) {
      const Axis& cx = cols[c];
      if (!cx.fin) {
        z[c] = std::numeric_limits<T>::quiet_NaN();
        sp[c] = 0;
        continue;
      }
      const T ax = (T)cx.t;
      const T top = ra[cx.a] + (ra[cx.b] - ra[cx.a]) * ax;
      const T bot = rb[cx.a] + (rb[cx.b] - rb[cx.a]) * ax;
      z[c] = top + (bot - top) * ay;
      sp[c] = (srow && cx.nn >= 0) ? (srow[cx.nn] > 0) : 0;
    }
  }
}

// The grids' blocks of cells, BR rows by BC columns (the last ones cut at the edges), and
// the boxes (x, y, z low, then high) of their points, row of blocks by row of blocks.
// Cells whose coordinates are not numbers are left out; a block without any has an
// empty box (low above high).
constexpr int BR = 16, BC = 128;

void block_boxes(const cv::Mat& XX, const cv::Mat& YY, const cv::Mat& ZZ,
                 std::vector<std::array<float, 6>>& blocks) {
  const int h = XX.rows, w = XX.cols;
  const int nbr = (h + BR - 1) / BR, nbc = (w + BC - 1) / BC;
  const bool avx2 = render_kernels_use_avx2();
  blocks.assign((size_t)nbr * (size_t)nbc, {});
  for (int br = 0; br < nbr; ++br)
    for (int bc = 0; bc < nbc; ++bc) {
      auto& b = blocks[(size_t)br * (size_t)nbc + (size_t)bc];
      for (int q = 0; q < 3; ++q) {
        b[q] = std::numeric_limits<float>::infinity();
        b[3 + q] = -b[q];
      }
      const int ca = bc * BC, ce = std::min(w, ca + BC);
      for (int r = br * BR; r < std::min(h, br * BR + BR); ++r)
        widen_bounds(XX.ptr<float>(r) + ca, YY.ptr<float>(r) + ca, ZZ.ptr<float>(r) + ca, ce - ca,
                     b.data(), b.data() + 3, avx2);
    }
}

// Sets to 0 the cells of m (any element size) in `was` but not in `now`.
void clear_outside(cv::Mat& m, const cv::Rect& was, const cv::Rect& now) {
  const size_t es = m.elemSize();
  auto clear = [&](int r, int c0, int c1) {
    if (c1 > c0) std::memset(m.ptr(r) + es * (size_t)c0, 0, es * (size_t)(c1 - c0));
  };
  for (int r = was.y; r < was.y + was.height; ++r) {
    if (now.empty() || r < now.y || r >= now.y + now.height) {
      clear(r, was.x, was.x + was.width);
    } else {
      clear(r, was.x, std::min(was.x + was.width, now.x));
      clear(r, std::max(was.x, now.x + now.width), was.x + was.width);
    }
  }
}

}  // namespace

TileBox TileRenderer::tile_box(long long tx, long long ty) const {
  // Fields read in this order, so that an unset one is named as before.
  const long long tile = settings->TILE, p = pad.get(), h = H.get(), w = W.get();
  return TileGrid{w, h, tile, p}.box(tx, ty);
}

FootBox TileRenderer::foot_box(int i, double cell, double gx0, double gy1, long long Hg,
                               long long Wg) const {
  check_index(*this, i);
  const Eigen::Vector3d& C = (*fennik)[i].C;
  const Eigen::Matrix3d& R = (*fennik)[i].R;
  const double f = (*fennik)[i].f, pcx = cx.get()[i], pcy = cy.get()[i];
  const double wi = wimg.get()[i], hi = himg.get()[i];
  const FootBox whole{0, Hg, 0, Wg};
  const double corners[4][2] = {{0, 0}, {wi, 0}, {wi, hi}, {0, hi}};
  Eigen::Vector3d d[4];
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d e((corners[k][0] - pcx) / f, (corners[k][1] - pcy) / f, 1.0);
    d[k] = R * e;  // e · Rᵀ as a row vector
  }
  for (int k = 0; k < 4; ++k)
    if (!(d[k].z() < -0.001)) return whole;
  const double zs[2] = {zrange->at(0), std::min(C.z() - 1.0, zrange->at(1))};
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
  for (double z : zs) {
    double t[4];
    for (int k = 0; k < 4; ++k) {
      t[k] = (z - C.z()) / d[k].z();
      if (!(t[k] > 0)) return whole;
    }
    for (int k = 0; k < 4; ++k) {
      const double gx = C.x() + t[k] * d[k].x(), gy = C.y() + t[k] * d[k].y();
      xmin = std::min(xmin, gx);
      xmax = std::max(xmax, gx);
      ymin = std::min(ymin, gy);
      ymax = std::max(ymax, gy);
    }
  }
  const long long c0 = (long long)std::floor((xmin - gx0) / cell) - 2;
  const long long c1 = (long long)std::ceil((xmax - gx0) / cell) + 2;
  const long long r0 = (long long)std::floor((gy1 - ymax) / cell) - 2;
  const long long r1 = (long long)std::ceil((gy1 - ymin) / cell) + 2;
  return {std::max(0LL, r0), std::min(Hg, r1), std::max(0LL, c0), std::min(Wg, c1)};
}

bool TileRenderer::covers(int i, double bx0_, double bx1_, double by0_, double by1_, double zlo,
                          double zhi) const {
  check_index(*this, i);
  const auto& vb = entry(vbox.get(), i, "vbox");
  if (vb[0] > bx1_ || vb[1] < bx0_ || vb[2] > by1_ || vb[3] < by0_) return false;
  const Eigen::Vector3d& C = (*fennik)[i].C;
  const Eigen::Matrix3d& R = (*fennik)[i].R;
  const double xs[2] = {bx0_, bx1_}, ys[2] = {by0_, by1_}, zs[2] = {zlo, zhi};
  Eigen::Vector3d q[8];
  int k = 0;
  for (double x : xs)
    for (double y : ys)
      for (double z : zs) {
        // (corner − C) · R as a row vector
        q[k] = R.transpose() * (Eigen::Vector3d(x, y, z) - C);
        if (!(q[k].z() > 1.0)) return true;
        ++k;
      }
  const double f = (*fennik)[i].f, pcx = cx.get()[i], pcy = cy.get()[i];
  double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
  for (const auto& p : q) {
    const double u = f * p.x() / p.z() + pcx, v = f * p.y() / p.z() + pcy;
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  if (umax < 0 || umin > wimg.get()[i] || vmax < 0 || vmin > himg.get()[i]) return false;
  return true;
}

struct TileRenderer::Scratch {
  cv::Mat mx, my, zc, ox, oy, dd, fixed, ew, wl, sn;
  // The memory behind dd and wl, whose sizes change from photograph to photograph.
  cv::Mat dd_store, wl_store;
  // Where samp may hold other than 0 (`samp_set`), when it is known to be 0 elsewhere
  // (`samp_zero`), for the buffer at `samp_at`.
  cv::Rect samp_set;
  bool samp_zero = false;
  const void* samp_at = nullptr;
  // Whether sn and ew are laid out, 0 outside `weighed`.
  bool weights_ready = false;
  // The rows of `fixed` that may hold other than 0 outside the box of the last colour fix.
  cv::Range fixed_dirty{0, INT_MAX};
  // With `full` every cell is projected (tan and rr everywhere), else blocks the
  // photograph cannot see are passed over. With `sample_all` every cell is sampled;
  // without, samp and the occlusion test cover only `win`, the box of the valid cells, and
  // samp is 0 elsewhere with `zero_samp`.
  bool full = true, sample_all = true, zero_samp = false;
  cv::Rect win;
  // The box within which the seam blend's weight grids may hold non-zero values.
  cv::Rect weighed;
  // Without `full`: the boxes (x, y, z low, then high) of the grids' blocks of cells.
  std::vector<std::array<float, 6>> blocks;
};

std::optional<Sample> TileRenderer::sample_img(int i, ImageSource& cache_, const cv::Mat& XX,
                                               const cv::Mat& YY, const cv::Mat& ZZ,
                                               const cv::Mat& SUP, long long, long long,
                                               double bx0_, double bx1_, double by0_,
                                               double by1_) const {
  Sample s;
  Scratch k;
  if (!sample_into(i, cache_, XX, YY, ZZ, SUP, bx0_, bx1_, by0_, by1_, s, k)) return std::nullopt;
  return s;
}

bool TileRenderer::sample_into(int i, ImageSource& cache_, const cv::Mat& XX, const cv::Mat& YY,
                               const cv::Mat& ZZ, const cv::Mat& SUP, double bx0_, double bx1_,
                               double by0_, double by1_, Sample& s, Scratch& k) const {
  check_index(*this, i);
  if (XX.type() != CV_32FC1 || YY.type() != CV_32FC1 || ZZ.type() != CV_32FC1)
    throw TypeError("sample_img: XX, YY and ZZ must be float32 grids");
  if (SUP.type() != CV_8UC1) throw TypeError("sample_img: SUP must be a bool grid");
  if (YY.size() != XX.size() || ZZ.size() != XX.size() || SUP.size() != XX.size())
    throw ValueError("sample_img: XX, YY, ZZ and SUP differ in shape");
  const auto& zr = zrange.get();
  if (!covers(i, bx0_, bx1_, by0_, by1_, zr[0], zr[1])) return false;
  Decoded dec = cache_.get(i);
  if (dec.img.empty()) return false;

  const int h = XX.rows, w = XX.cols;
  const Eigen::Vector3d& Cd = (*fennik)[i].C;
  Eigen::Matrix3f R = (*fennik)[i].R.cast<float>();
  const float Cx = (float)Cd.x(), Cy = (float)Cd.y(), Cz = (float)Cd.z();
  const float fi = (float)(*fennik)[i].f;
  const double pcx = cx.get()[i], pcy = cy.get()[i];
  const float cxi = (float)pcx, cyi = (float)pcy;
  const double wi = wimg.get()[i], hi = himg.get()[i];
  const double m = 0.02 * wi;
  const bool limit = entry(obl_.get(), i, "obl_") && max_gsd_->has_value() && **max_gsd_ != 0.0;
  const float glim = limit ? (float)(**max_gsd_ * (*fennik)[i].f) : 0.0f;

  // Occlusion needs the depth and the depth-map positions, kept only when the photograph
  // has a depth map.
  const Occluder* oc = nullptr;
  if (const OccluderMap* om = occl->get(); om && !om->empty()) {
    auto it = om->find(i);
    if (it != om->end()) {
      oc = &it->second;
      if (oc->D.type() != CV_32FC1) throw TypeError("occluder depth maps must be float32 grids");
    }
  }
  const bool xy = PLANE_XY.get();
  ProjectParams p;
  p.Cx = Cx;
  p.Cy = Cy;
  p.Cz = Cz;
  p.r00 = R(0, 0);
  p.r01 = R(0, 1);
  p.r02 = R(0, 2);
  p.r10 = R(1, 0);
  p.r11 = R(1, 1);
  p.r12 = R(1, 2);
  p.r20 = R(2, 0);
  p.r21 = R(2, 1);
  p.r22 = R(2, 2);
  p.fi = fi;
  p.cxi = cxi;
  p.cyi = cyi;
  // The frame tests compare float32 coordinates with double bounds; the float bounds
  // below give the same answers and let the pass run in float32 throughout.
  p.lo_u = floor_f(m);
  p.hi_u = ceil_f(wi - m);
  p.lo_v = p.lo_u;
  p.hi_v = ceil_f(hi - m);
  p.k_rr = (float)(1.0 / (pcx * pcx + pcy * pcy));
  p.kx = (float)(1.0 / pcx);
  p.ky = (float)(1.0 / pcy);
  p.sc = (float)((double)dec.img.cols / wi);
  p.so = oc ? (float)oc->so : 0.0f;
  p.glim = glim;
  p.limit = limit;
  p.xy = xy;
  p.occ = oc != nullptr;
  // Every grid is made with create, so a caller's scratch of the same size is reused.
  k.mx.create(h, w, CV_32F);
  k.my.create(h, w, CV_32F);
  s.tan.create(h, w, CV_32F);
  s.ok.create(h, w, CV_8U);
  s.rr.create(h, w, xy ? CV_32FC3 : CV_32FC1);
  cv::Mat &mx = k.mx, &my = k.my, &tan = s.tan, &ok = s.ok;
  cv::Mat &zc = k.zc, &ox = k.ox, &oy = k.oy;
  if (oc) {
    zc.create(h, w, CV_32F);
    ox.create(h, w, CV_32F);
    oy.create(h, w, CV_32F);
  }
  // One pass over the grid: the projection, the validity tests (the support among them:
  // the samples do not depend on it), the viewing tangent, the normalised radius and the
  // sampling maps; and the box of the cells valid in the end.
  const bool avx2 = render_kernels_use_avx2();
  long long nvalid = 0;
  int r0 = h, r1 = 0, c0 = w, c1 = 0;
  auto pass = [&](int r, int ca, int cb) {
    const int xs = xy ? 3 : 1;
    ProjectRow row{XX.ptr<float>(r) + ca,
                   YY.ptr<float>(r) + ca,
                   ZZ.ptr<float>(r) + ca,
                   SUP.ptr<std::uint8_t>(r) + ca,
                   mx.ptr<float>(r) + ca,
                   my.ptr<float>(r) + ca,
                   oc ? zc.ptr<float>(r) + ca : nullptr,
                   oc ? ox.ptr<float>(r) + ca : nullptr,
                   oc ? oy.ptr<float>(r) + ca : nullptr,
                   tan.ptr<float>(r) + ca,
                   s.rr.ptr<float>(r) + xs * ca,
                   ok.ptr<std::uint8_t>(r) + ca};
    const ProjectCount pc = project_row(p, row, cb - ca, avx2);
    nvalid += pc.valid;
    if (pc.c1 > pc.c0) {
      r0 = std::min(r0, r);
      r1 = std::max(r1, r + 1);
      c0 = std::min(c0, ca + pc.c0);
      c1 = std::max(c1, ca + pc.c1);
    }
  };
  if (k.full) {
    for (int r = 0; r < h; ++r) pass(r, 0, w);
  } else {
    // Blocks the photograph cannot see are passed over: ok 0, the rest left as it is.
    // All of a block's points lie in the box of its coordinates; when every corner of
    // the box is more than 1 in front of the camera, the box's image lies within the
    // corners' images, and one that misses the frame (a 2 % margin and more away from
    // the valid part) holds no valid cell.
    const Eigen::Matrix3d& Rd = (*fennik)[i].R;
    auto unseen = [&](const float blo[3], const float bhi[3]) {
      for (int q = 0; q < 3; ++q)
        if (!std::isfinite(blo[q]) || !std::isfinite(bhi[q])) return false;
      double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin,
             vmax = -umin;
      for (int q = 0; q < 8; ++q) {
        const Eigen::Vector3d pt((q & 1) ? bhi[0] : blo[0], (q & 2) ? bhi[1] : blo[1],
                                 (q & 4) ? bhi[2] : blo[2]);
        const Eigen::Vector3d e = Rd.transpose() * (pt - Cd);
        if (!(e.z() > 1.0)) return false;
        const double u = (*fennik)[i].f * e.x() / e.z() + pcx,
                     v = (*fennik)[i].f * e.y() / e.z() + pcy;
        umin = std::min(umin, u);
        umax = std::max(umax, u);
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
      }
      return umax < 0.0 || umin > wi || vmax < 0.0 || vmin > hi;
    };
    const int nbr = (h + BR - 1) / BR, nbc = (w + BC - 1) / BC;
    // The grids are the same for every photograph of a tile: their block boxes are found
    // once, by the first photograph (or by the tile, which hands them over).
    if (k.blocks.size() != (size_t)nbr * (size_t)nbc) block_boxes(XX, YY, ZZ, k.blocks);
    for (int br = 0; br < nbr; ++br) {
      const int ra = br * BR, re = std::min(h, ra + BR);
      for (int bc = 0; bc < nbc; ++bc) {
        const int ca = bc * BC, ce = std::min(w, ca + BC);
        const auto& b = k.blocks[(size_t)br * (size_t)nbc + (size_t)bc];
        if (b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5] && unseen(b.data(), b.data() + 3)) {
          for (int r = ra; r < re; ++r) std::memset(ok.ptr<std::uint8_t>(r) + ca, 0, ce - ca);
          continue;
        }
        for (int r = ra; r < re; ++r) pass(r, ca, ce);
      }
    }
  }
  if (nvalid == 0) return false;

  // Sampled everywhere for a caller that reads every cell, else only in the box of the
  // valid cells (remap is a per-cell operation: the same values there).
  const cv::Rect win = k.sample_all ? cv::Rect(0, 0, w, h)
                                    : (r1 > r0 ? cv::Rect(c0, r0, c1 - c0, r1 - r0) : cv::Rect());
  k.win = win;
  if (k.sample_all) {
    remap_linear(dec.img, s.samp, mx, my);
    k.samp_zero = false;
  } else {
    // What is known of samp's cells holds for this buffer only, kept as it is.
    if (s.samp.empty() || s.samp.data != k.samp_at || s.samp.rows != h || s.samp.cols != w ||
        s.samp.type() != dec.img.type())
      k.samp_zero = false;
    s.samp.create(h, w, dec.img.type());
    k.samp_at = s.samp.data;
    if (k.zero_samp) {
      // 0 outside the box: cleared where the last photograph's samples were, or wholly.
      if (k.samp_zero)
        clear_outside(s.samp, k.samp_set, win);
      else
        s.samp.setTo(cv::Scalar::all(0));
      k.samp_zero = true;
      k.samp_set = win;
    } else {
      k.samp_zero = false;
    }
    if (!win.empty()) {
      cv::Mat sub = s.samp(win);
      remap_linear(dec.img, sub, mx(win), my(win));
    }
  }
  if (oc && !win.empty()) {
    cv::Mat& dd = k.dd;
    dd = grid_in(k.dd_store, win.height, win.width, CV_32F);
    cv::remap(oc->D, dd, ox(win), oy(win), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    const float pen = (float)settings->OCC_PEN, tol = (float)settings->OCC_TOL;
    for (int r = 0; r < win.height; ++r) {
      const float* dr = dd.ptr<float>(r);
      const float* zcr = zc.ptr<float>(win.y + r) + win.x;
      float* tr = tan.ptr<float>(win.y + r) + win.x;
      for (int c = 0; c < win.width; ++c)
        if (dr[c] > 0 && zcr[c] > dr[c] + tol) tr[c] += pen;
    }
  }
  return true;
}

cv::Mat TileRenderer::color_fix(int i, const cv::Mat& samp, const cv::Mat& rr) const {
  Scratch k;
  color_fix_into(i, samp, rr, k);
  return k.fixed;
}

bool TileRenderer::color_fix_into(int i, const cv::Mat& samp, const cv::Mat& rr, Scratch& k,
                                  const cv::Rect* box) const {
  check_index(*this, i);
  if (samp.type() != CV_8UC3) throw TypeError("color_fix: samp must be uint8 (h, w, 3)");
  const auto& g3 = gain3.get();
  if (!g3) {
    const float g = (float)entry(gains.get(), i, "gains");
    k.fixed.create(samp.rows, samp.cols, CV_32FC3);
    for (int r = 0; r < samp.rows; ++r) {
      const std::uint8_t* __restrict s = samp.ptr<std::uint8_t>(r);
      float* __restrict o = k.fixed.ptr<float>(r);
      for (int c = 0; c < 3 * samp.cols; ++c) o[c] = (float)s[c] * g;
    }
    k.fixed_dirty = cv::Range(0, INT_MAX);
    // Bytes times a gain well within the float range.
    return std::isfinite(g) && std::fabs(g) < 1e30f;
  }
  radiometry::Correction c;
  const auto& gi = entry(*g3, i, "gain3");
  for (int ch = 0; ch < 3; ++ch) c.gain[ch] = (double)(float)gi[ch];
  const auto& vg = vig.get();
  c.vignette = vg[0] != 0.0 || vg[1] != 0.0;
  if (c.vignette) {
    c.a = vg[0];
    c.b = vg[1];
  }
  if (const auto& p3 = plane3.get(); p3 && rr.channels() == 3) c.plane = entry(*p3, i, "plane3");
  if (const auto& g = gamma3.get(); g) c.gamma = entry(*g, i, "gamma3");
  if (box)
    return radiometry::apply_into_box(samp, rr, c, radiometry.get(), *box, k.fixed, &k.fixed_dirty);
  radiometry::apply_into(samp, rr, c, radiometry.get(), k.fixed);
  k.fixed_dirty = cv::Range(0, INT_MAX);
  return false;
}

namespace {

// Heights (float32) and support of the surface `d` over the grid of the columns' x and
// the rows' y.
void sample_heights(const Dsm& d, const std::vector<float>& xcol, const std::vector<float>& yrow,
                    cv::Mat& z, cv::Mat& sup) {
  const int h = (int)yrow.size(), w = (int)xcol.size();
  if (d.Z.type() != CV_32F && d.Z.type() != CV_64F)
    throw TypeError("sample_dsm: Z must be float32 or float64");
  // float32 heights straight into z (a caller's grid of the size is kept)
  cv::Mat zt;
  if (d.Z.depth() == CV_64F) {
    zt.create(h, w, CV_64F);
  } else {
    z.create(h, w, CV_32F);
    zt = z;
  }
  sup.create(h, w, CV_8U);
  if (zt.depth() == CV_64F)
    sample_surface_grid<double>(d, xcol, yrow, zt.ptr<double>(), sup.ptr<std::uint8_t>());
  else
    sample_surface_grid<float>(d, xcol, yrow, zt.ptr<float>(), sup.ptr<std::uint8_t>());
  if (zt.depth() == CV_64F) zt.convertTo(z, CV_32F);
}

}  // namespace

struct TileRenderer::Window {
  TileBox tb;
  std::vector<double> xs, ys;                     // pixel centres of the columns and rows
  std::vector<float> xcol, yrow;                  // the same in float32
  cv::Mat XX, YY, ZZ, SUP;                        // the padded window's points on the surface
  double gbx0 = 0, gbx1 = 0, gby0 = 0, gby1 = 0;  // its ground box
};

// The working grids of one tile. A render takes a set that an earlier tile left, so that
// its grids are memory already in use, not pages the system must find and clear again;
// the grids are views over buffers that only grow (`grid_in`), laid out again for a window
// of another size.
struct TileRenderer::Work {
  Window g;
  Sample smp;
  Scratch scr;
  // The memory behind the grids.
  struct {
    cv::Mat XX, YY, ZZ, SUP, fz, fsup, fil, acc, wsum, lwmax, cnt;
    cv::Mat samp, ok, tan, rr, mx, my, zc, ox, oy, fixed, ew, sn, fb_acc, fb_w;
  } mem;
  // What the grids are laid out for: the window's size, rr's type, occlusion's grids.
  int h = -1, w = -1, rr_type = -1;
  bool occ = false;

  void layout(int h_, int w_, int rr_type_, bool occ_) {
    if (h_ == h && w_ == w && rr_type_ == rr_type && occ_ == occ) return;
    h = h_;
    w = w_;
    rr_type = rr_type_;
    occ = occ_;
    g.XX = grid_in(mem.XX, h, w, CV_32F);
    g.YY = grid_in(mem.YY, h, w, CV_32F);
    g.ZZ = grid_in(mem.ZZ, h, w, CV_32F);
    g.SUP = grid_in(mem.SUP, h, w, CV_8U);
    smp.samp = grid_in(mem.samp, h, w, CV_8UC3);
    smp.ok = grid_in(mem.ok, h, w, CV_8U);
    smp.tan = grid_in(mem.tan, h, w, CV_32F);
    if (rr_type >= 0)
      smp.rr = grid_in(mem.rr, h, w, rr_type);
    else
      smp.rr.release();
    scr.mx = grid_in(mem.mx, h, w, CV_32F);
    scr.my = grid_in(mem.my, h, w, CV_32F);
    if (occ) {
      scr.zc = grid_in(mem.zc, h, w, CV_32F);
      scr.ox = grid_in(mem.ox, h, w, CV_32F);
      scr.oy = grid_in(mem.oy, h, w, CV_32F);
    } else {
      scr.zc.release();
      scr.ox.release();
      scr.oy.release();
    }
    scr.fixed = grid_in(mem.fixed, h, w, CV_32FC3);
    // What the grids held says nothing of the new layout.
    scr.fixed_dirty = cv::Range(0, INT_MAX);
    scr.samp_zero = false;
    scr.weights_ready = false;
  }
};

std::shared_ptr<TileRenderer::Work> TileRenderer::take_work() const {
  {
    std::lock_guard<std::mutex> lk(work_mu_);
    if (!work_.empty()) {
      std::shared_ptr<Work> wk = std::move(work_.back());
      work_.pop_back();
      return wk;
    }
  }
  return std::make_shared<Work>();
}

void TileRenderer::drop_work() {
  std::vector<std::shared_ptr<Work>> gone;
  std::lock_guard<std::mutex> lk(work_mu_);
  gone.swap(work_);
}

void TileRenderer::window(long long tx, long long ty, Window& g, Work* wk) const {
  // 1. window
  g.tb = tile_box(tx, ty);
  const TileBox& tb = g.tb;
  const int h = (int)tb.h, w = (int)tb.w, h0 = (int)tb.h0, w0 = (int)tb.w0;
  if (h0 <= 0 || w0 <= 0) throw ValueError("render: the tile lies outside the raster");
  if (wk) {
    // (without raising for a field the photographs' sampling names when it is unset)
    const int rr_type = !PLANE_XY.is_set() ? -1 : PLANE_XY.get() ? CV_32FC3 : CV_32FC1;
    wk->layout(h, w, rr_type, occl.is_set() && occl.get() && !occl.get()->empty());
  }
  const double rs = res.get(), ox = x0.get(), oy = y1.get();
  // 2. pixel centres
  std::vector<double>& xs = g.xs;
  std::vector<double>& ys = g.ys;
  xs.resize(w);
  ys.resize(h);
  for (int c = 0; c < w; ++c) xs[c] = ox + ((double)(tb.txp + c) + 0.5) * rs;
  for (int r = 0; r < h; ++r) ys[r] = oy - ((double)(tb.typ + r) + 0.5) * rs;
  g.XX.create(h, w, CV_32F);
  g.YY.create(h, w, CV_32F);
  for (int r = 0; r < h; ++r) {
    float* a = g.XX.ptr<float>(r);
    float* b = g.YY.ptr<float>(r);
    const float yv = (float)ys[r];
    for (int c = 0; c < w; ++c) {
      a[c] = (float)xs[c];
      b[c] = yv;
    }
  }
  // 3. surface
  // XX repeats one row of x, YY one column of y: sampled as that grid.
  g.xcol.resize(w);
  g.yrow.resize(h);
  for (int c = 0; c < w; ++c) g.xcol[c] = (float)xs[c];
  for (int r = 0; r < h; ++r) g.yrow[r] = (float)ys[r];
  sample_heights(dsm.get(), g.xcol, g.yrow, g.ZZ, g.SUP);
  // 4. ground box of the window
  g.gbx0 = xs[0];
  g.gbx1 = xs[w - 1];
  g.gby0 = ys[h - 1];
  g.gby1 = ys[0];
}

bool TileRenderer::may_see(int i, const std::vector<std::array<float, 6>>& blocks) const {
  check_index(*this, i);
  const Eigen::Vector3d& C = (*fennik)[i].C;
  const Eigen::Matrix3d& R = (*fennik)[i].R;
  const double f = (*fennik)[i].f, pcx = cx.get()[i], pcy = cy.get()[i];
  const double wi = wimg.get()[i], hi = himg.get()[i];
  // The frame a valid cell's projection falls in (the bounds the projection compares
  // with), widened by a few pixels for its float32 rounding.
  const double m = 0.02 * wi, slack = 4.0;
  const double lo_u = (double)floor_f(m) - slack, hi_u = (double)ceil_f(wi - m) + slack;
  const double lo_v = lo_u, hi_v = (double)ceil_f(hi - m) + slack;
  for (const auto& b : blocks) {
    // No cell of the block has a height: none is valid.
    if (!(b[2] <= b[5])) continue;
    for (int q = 0; q < 6; ++q)
      if (!std::isfinite(b[q])) return true;
    // The block's points lie in its box. With every corner of the box in front of the
    // camera (more than the projection's 1 and a margin), the images of the points lie
    // within the box of the corners' images.
    double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
    for (int q = 0; q < 8; ++q) {
      const Eigen::Vector3d pt((q & 1) ? b[3] : b[0], (q & 2) ? b[4] : b[1], (q & 4) ? b[5] : b[2]);
      const Eigen::Vector3d e = R.transpose() * (pt - C);
      if (!(e.z() > 1.5)) return true;
      const double u = f * e.x() / e.z() + pcx, v = f * e.y() / e.z() + pcy;
      umin = std::min(umin, u);
      umax = std::max(umax, u);
      vmin = std::min(vmin, v);
      vmax = std::max(vmax, v);
    }
    if (!(umax < lo_u || umin > hi_u || vmax < lo_v || vmin > hi_v)) return true;
  }
  return false;
}

std::vector<int> TileRenderer::photos_of(const Window& g,
                                         const std::vector<std::array<float, 6>>& blocks) const {
  const auto& zr = zrange.get();
  const int n = (int)n_photos(*this);
  std::vector<int> ids;
  for (int i = 0; i < n; ++i)
    if (covers(i, g.gbx0, g.gbx1, g.gby0, g.gby1, zr[0], zr[1]) && may_see(i, blocks))
      ids.push_back(i);
  return ids;
}

std::vector<int> TileRenderer::tile_photos(long long tx, long long ty) const {
  Window g;
  window(tx, ty, g);
  std::vector<std::array<float, 6>> blocks;
  block_boxes(g.XX, g.YY, g.ZZ, blocks);
  return photos_of(g, blocks);
}

TileResult TileRenderer::render(long long tx, long long ty) const {
  const Settings& S = settings.get();
  // The working grids an earlier tile left, handed on to a later one when this one ends
  // (not when it fails: what the grids hold is then not known).
  std::shared_ptr<Work> wk = take_work();
  // 1.–4. the padded window, its points on the surface and its ground box
  Window& g = wk->g;
  window(tx, ty, g, wk.get());
  const TileBox& tb = g.tb;
  const int h = (int)tb.h, w = (int)tb.w, h0 = (int)tb.h0, w0 = (int)tb.w0;
  const cv::Mat &XX = g.XX, &YY = g.YY, &ZZ = g.ZZ, &SUP = g.SUP;
  const double gbx0 = g.gbx0, gbx1 = g.gbx1, gby0 = g.gby0, gby1 = g.gby1;
  auto& mem = wk->mem;
  // The fill mask, sampled like heights.
  const Dsm& D = dsm.get();
  std::optional<cv::Mat> FIL;
  if (const auto& fg = fillg.get(); fg) {
    Dsm fd{D.x0, D.y1, *fg, D.res, D.support};
    if (fd.Z.depth() != CV_32F && fd.Z.depth() != CV_64F) fg->convertTo(fd.Z, CV_32F);
    cv::Mat fz = grid_in(mem.fz, h, w, CV_32F), fsup = grid_in(mem.fsup, h, w, CV_8U);
    sample_heights(fd, g.xcol, g.yrow, fz, fsup);
    cv::Mat m = grid_in(mem.fil, h, w, CV_8U);
    cv::compare(fz, 0.5, m, cv::CMP_GT);
    FIL = m;
  }
  // 5. accumulators: the count here, the sums below once the scheme is known
  const float NEGf = (float)S.NEG;
  cv::Mat cnt = grid_in(mem.cnt, h, w, CV_8U);
  cnt.setTo(cv::Scalar::all(0));
  // The pyramid blend takes each photograph as it comes, so that the working grids of
  // one photograph are reused by the next.
  std::optional<radiometry::MultibandBlend> mbb;
  cv::Mat fb_acc, fb_w;
  // 6. the photographs that may have a valid cell in the window, decoded ahead; any
  // other is passed over below, as it would be for having none.
  // The working grids of one photograph, reused by the next.
  Sample& smp = wk->smp;
  Scratch& scr = wk->scr;
  block_boxes(XX, YY, ZZ, scr.blocks);
  const std::vector<int> ids = photos_of(g, scr.blocks);
  ImageSource& src = *cache.get();
  src.prefetch(ids);

  const auto& sw = seam_w.get();
  const bool mb = use_mb.get();
  const float seam_tau = (float)S.SEAM_TAU, tau = (float)S.TAU;
  long long sf = 1;
  if (sw) {
    if (!*seam_f) throw RuntimeError("TileRenderer: seam_w is set but seam_f is none");
    sf = **seam_f;
    if (sf <= 0) throw ValueError("TileRenderer: seam_f must be a positive number of pixels");
  }
  const float half_neg = (float)(S.NEG / 2);
  // In the seam schemes the best log-weight of a cell is NEG until a photograph has a
  // valid sample there and 0 from then on, so the cell is covered exactly when its count
  // is not 0; for a NEG for which that holds, the count stands for it.
  const bool covered_by_count =
      sw.has_value() && NEGf < 0.0f && !(NEGf > half_neg) && 0.0f > half_neg;
  cv::Mat acc, wsum, lwmax;
  // With the pyramid blend the sums are its result, or 0 when no photograph reaches it.
  const bool sums = !(sw && mb);
  if (sums) {
    acc = grid_in(mem.acc, h, w, CV_32FC3);
    wsum = grid_in(mem.wsum, h, w, CV_32F);
    acc.setTo(cv::Scalar::all(0));
    wsum.setTo(cv::Scalar::all(0));
  }
  if (!covered_by_count) {
    lwmax = grid_in(mem.lwmax, h, w, CV_32F);
    lwmax.setTo(cv::Scalar(NEGf));
  }
  // 7. photographs in index order
  // Only the valid cells are sampled, in their box. The seam schemes read every cell's
  // colour fix (the pyramid, the products with zero weights): there every cell is
  // projected, so that the fix sees the same radius everywhere, and the samples outside
  // the box are 0. A cell without a valid sample only ever enters with weight 0, where a
  // finite colour gives nothing and a non-finite one the same not-a-number either way.
  scr.full = sw.has_value();
  scr.sample_all = false;
  // A colour solution is applied to the whole grid in runs, as it is everywhere.
  const bool fix_whole = gain3->has_value();
  scr.zero_samp = fix_whole || sw.has_value();
  for (int i : ids) {
    if (abort.is_set()) throw Cancelled();
    if (!sample_into(i, src, XX, YY, ZZ, SUP, gbx0, gbx1, gby0, gby1, smp, scr)) continue;
    const Sample* sm = &smp;
    const cv::Mat& okm = sm->ok;
    const cv::Mat& tan = sm->tan;
    // Every valid cell lies in the box.
    const cv::Rect win = scr.win;
    if (sw) {
      const SeamWeight& sl = entry(*sw, i, "seam_w");
      // Read only in the box of the valid cells. A cell's warped value depends on its
      // position alone, not on the grid's size: the grid ends where the box does.
      grid_in(scr.wl_store, h, w, CV_32F);  // room for every box of the window
      cv::Mat& wl = scr.wl;
      wl = grid_in(scr.wl_store, win.y + win.height, win.x + win.width, CV_32F);
      if (sl.w.empty()) {
        wl.setTo(cv::Scalar::all(0));
      } else {
        if (sl.w.type() != CV_32FC1) throw TypeError("seam weights must be float32 blocks");
        const float fsf = (float)sf;
        cv::Matx23f Ml(
            1.0f / fsf, 0.0f, (float)(((double)tb.txp + 0.5) / (double)sf - 0.5 - (double)sl.c0),
            0.0f, 1.0f / fsf, (float)(((double)tb.typ + 0.5) / (double)sf - 0.5 - (double)sl.r0));
        if (!win.empty())
          cv::warpAffine(sl.w, wl, Ml, wl.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                         cv::BORDER_CONSTANT, cv::Scalar::all(0));
      }
      // The viewing weight of each valid cell (0 elsewhere), kept for the soft blend of a
      // photograph whose seam weights are all small. Both grids are 0 outside the box of
      // the valid cells: what the last photograph set there is cleared first.
      cv::Mat& ew = scr.ew;
      cv::Mat& sn = scr.sn;
      if (!scr.weights_ready) {
        sn = grid_in(mem.sn, h, w, CV_32F);
        ew = grid_in(mem.ew, h, w, CV_32F);
        sn.setTo(cv::Scalar::all(0));
        ew.setTo(cv::Scalar::all(0));
        scr.weighed = cv::Rect();
        scr.weights_ready = true;
      }
      // (the loop below writes every cell of the new box)
      clear_outside(sn, scr.weighed, win);
      clear_outside(ew, scr.weighed, win);
      scr.weighed = win;
      // With the count of the valid cells. exp(x) for x below −7 lies under 0.001 (by 9 %,
      // far beyond expf's error), where the floor gives 0.001. The largest seam weight is
      // only compared with 0.05: any weight above it tells the same.
      bool strong = false;
      const int ce = win.x + win.width;
      for (int r = win.y; r < win.y + win.height; ++r) {
        const std::uint8_t* __restrict o = okm.ptr<std::uint8_t>(r);
        const float* __restrict t = tan.ptr<float>(r);
        const float* __restrict wr = wl.ptr<float>(r);
        float* __restrict s = sn.ptr<float>(r);
        float* __restrict e = ew.ptr<float>(r);
        std::uint8_t* __restrict k = cnt.ptr<std::uint8_t>(r);
        // the viewing weights, a library call a valid cell ...
        for (int c = win.x; c < ce; ++c) {
          float v = 0.0f;
          if (o[c]) {
            const float x = -t[c] / seam_tau;
            v = x < -7.0f ? 0.001f : max_f(exp_f(x), 0.001f);
          }
          e[c] = v;
        }
        // ... then the rest, in vector code
        int any = 0;
        for (int c = win.x; c < ce; ++c) {
          const bool v = o[c] != 0;
          const float sv = wr[c] + 0.001f * e[c];
          const float sc = v ? sv : 0.0f;
          s[c] = sc;
          k[c] = (std::uint8_t)(k[c] + (std::uint8_t)(v & (k[c] != 255)));
          any |= (int)(sc > 0.05f);
        }
        strong = strong || any;
      }
      // Outside the box the weights are 0: with finite colours there the blends below
      // take nothing from those cells, and pass over them.
      const bool finite_outside = color_fix_into(i, sm->samp, sm->rr, scr, &win);
      const cv::Rect blend = finite_outside ? win : cv::Rect(0, 0, w, h);
      const cv::Mat& fixed = scr.fixed;
      if (mb) {
        if (strong) {
          if (!mbb) mbb.emplace(h, w, (int)S.MB_LEVELS);
          mbb->add(fixed, sn);
        } else {
          if (fb_acc.empty()) {
            fb_acc = grid_in(mem.fb_acc, h, w, CV_32FC3);
            fb_w = grid_in(mem.fb_w, h, w, CV_32F);
            fb_acc.setTo(cv::Scalar::all(0));
            fb_w.setTo(cv::Scalar::all(0));
          }
          const int n = blend.width;
          for (int r = blend.y; r < blend.y + blend.height; ++r) {
            const float* __restrict e = ew.ptr<float>(r) + blend.x;
            const float* __restrict fx = fixed.ptr<float>(r) + 3 * blend.x;
            float* __restrict fa = fb_acc.ptr<float>(r) + 3 * blend.x;
            float* __restrict fw = fb_w.ptr<float>(r) + blend.x;
            for (int c = 0; c < n; ++c) {
              const float wf = e[c];
              fa[3 * c] += fx[3 * c] * wf;
              fa[3 * c + 1] += fx[3 * c + 1] * wf;
              fa[3 * c + 2] += fx[3 * c + 2] * wf;
              fw[c] += wf;
            }
          }
        }
      } else {
        const int n = blend.width;
        for (int r = blend.y; r < blend.y + blend.height; ++r) {
          const float* __restrict s = sn.ptr<float>(r) + blend.x;
          const float* __restrict fx = fixed.ptr<float>(r) + 3 * blend.x;
          float* __restrict a = acc.ptr<float>(r) + 3 * blend.x;
          float* __restrict ws = wsum.ptr<float>(r) + blend.x;
          for (int c = 0; c < n; ++c) {
            a[3 * c] += fx[3 * c] * s[c];
            a[3 * c + 1] += fx[3 * c + 1] * s[c];
            a[3 * c + 2] += fx[3 * c + 2] * s[c];
            ws[c] += s[c];
          }
        }
      }
      // Outside the box no cell is valid: the maximum with NEG leaves lwmax as it is.
      if (!covered_by_count)
        for (int r = win.y; r < win.y + win.height; ++r) {
          const std::uint8_t* o = okm.ptr<std::uint8_t>(r);
          float* lm = lwmax.ptr<float>(r);
          for (int c = win.x; c < win.x + win.width; ++c) lm[c] = max_f(lm[c], o[c] ? 0.0f : NEGf);
        }
    } else {
      // The count and the blend in one pass over the box. Without a colour solution the
      // gain is applied here, cell by cell, as color_fix does; with one, the colour fix
      // runs over the whole grid first. Either way its checks come first.
      cv::Mat fixed;
      float g = 0.0f;
      if (fix_whole) {
        color_fix_into(i, sm->samp, sm->rr, scr, &win);
      } else {
        check_index(*this, i);
        if (sm->samp.type() != CV_8UC3) throw TypeError("color_fix: samp must be uint8 (h, w, 3)");
        g = (float)entry(gains.get(), i, "gains");
      }
      if (win.empty()) continue;
      if (fix_whole) fixed = scr.fixed(win);
      const bool avx2 = render_kernels_use_avx2();
      for (int rw = 0; rw < win.height; ++rw) {
        const int r = win.y + rw;
        SoftMaxRow row{okm.ptr<std::uint8_t>(r) + win.x,
                       tan.ptr<float>(r) + win.x,
                       sm->samp.ptr<std::uint8_t>(r) + 3 * win.x,
                       fix_whole ? fixed.ptr<float>(rw) : nullptr,
                       g,
                       tau,
                       cnt.ptr<std::uint8_t>(r) + win.x,
                       acc.ptr<float>(r) + 3 * win.x,
                       wsum.ptr<float>(r) + win.x,
                       lwmax.ptr<float>(r) + win.x};
        soft_max_row(row, win.width, avx2);
      }
    }
  }
  // 8. pyramid blend
  // With `unit` every cell's weight sum is 1 (acc is the blend itself).
  bool unit = false;
  if (mb && (mbb || !fb_acc.empty())) {
    cv::Mat blended, has;
    if (mbb) {
      std::tie(blended, has) = mbb->result();
    } else {
      blended = cv::Mat::zeros(h, w, CV_32FC3);
      has = cv::Mat::zeros(h, w, CV_8U);
    }
    if (!fb_acc.empty()) {
      for (int r = 0; r < h; ++r) {
        const std::uint8_t* hs = has.ptr<std::uint8_t>(r);
        const float* fw = fb_w.ptr<float>(r);
        const float* fa = fb_acc.ptr<float>(r);
        float* b = blended.ptr<float>(r);
        for (int c = 0; c < w; ++c)
          if (fw[c] > 0 && !hs[c])
            for (int ch = 0; ch < 3; ++ch) b[3 * c + ch] = fa[3 * c + ch] / fw[c];
      }
    }
    acc = blended;
    unit = true;
    mbb.reset();
    fb_acc.release();
    fb_w.release();
  } else if (!sums) {
    // No photograph reached the blend: colour 0 (0 over a weight of 1 as over 1e-12).
    acc = grid_in(mem.acc, h, w, CV_32FC3);
    acc.setTo(cv::Scalar::all(0));
    unit = true;
  }
  // 9. crop to the core; the count handed out is the tile's own
  cv::Mat cnt_out;
  if (tb.h != tb.h0 || tb.w != tb.w0) {
    const cv::Rect core((int)(tb.w - tb.w0) / 2, (int)(tb.h - tb.h0) / 2, w0, h0);
    acc = acc(core);
    if (!unit) wsum = wsum(core);
    if (!covered_by_count) lwmax = lwmax(core);
    cnt_out = cnt(core).clone();
    if (FIL) *FIL = (*FIL)(core);
  } else {
    cnt_out = cnt.clone();
  }
  // 11. (before the cap below, which leaves a count of 0 as it is and any other above 0)
  // 10. a filled surface counts as seen once at most
  if (FIL) {
    for (int r = 0; r < h0; ++r) {
      const std::uint8_t* fl = FIL->ptr<std::uint8_t>(r);
      std::uint8_t* k = cnt_out.ptr<std::uint8_t>(r);
      for (int c = 0; c < w0; ++c)
        if (fl[c] && k[c] > 1) k[c] = 1;
    }
  }
  // 11.–14. colour, alpha, bands
  TileResult out;
  for (auto& b : out.data) b.create(h0, w0, CV_8U);
  const float floor_w = (float)1e-12;
  for (int r = 0; r < h0; ++r) {
    const float* __restrict a = acc.ptr<float>(r);
    const float* __restrict ws = unit ? nullptr : wsum.ptr<float>(r);
    const float* __restrict lm = covered_by_count ? nullptr : lwmax.ptr<float>(r);
    const std::uint8_t* __restrict kc = cnt_out.ptr<std::uint8_t>(r);
    std::uint8_t* __restrict R_ = out.data[0].ptr<std::uint8_t>(r);
    std::uint8_t* __restrict G_ = out.data[1].ptr<std::uint8_t>(r);
    std::uint8_t* __restrict B_ = out.data[2].ptr<std::uint8_t>(r);
    std::uint8_t* __restrict A_ = out.data[3].ptr<std::uint8_t>(r);
    // Clipped to 0 .. 255 (not-a-number to 0) and truncated.
    auto level = [](float x) {
      x = x > 0.0f ? x : 0.0f;
      x = x < 255.0f ? x : 255.0f;
      return (std::uint8_t)(int)x;
    };
    for (int c = 0; c < w0; ++c) {
      const float d = !ws ? 1.0f : ws[c] < floor_w ? floor_w : ws[c];
      B_[c] = level(a[3 * c] / d);
      G_[c] = level(a[3 * c + 1] / d);
      R_[c] = level(a[3 * c + 2] / d);
      A_[c] = (lm ? lm[c] > half_neg : kc[c] != 0) ? 255 : 0;
    }
  }
  out.cnt = cnt_out;
  // The tile is done: its working grids go to the next one.
  {
    std::lock_guard<std::mutex> lk(work_mu_);
    work_.push_back(std::move(wk));
  }
  return out;
}

void TileRenderer::close_dst() {
  if (dst.is_set()) dst.mut().close();
}

void TileRenderer::finish() {
  auto& q = pend.mut();
  if (q.empty()) throw IndexError("finish: no tile is pending");
  PendingTile p = std::move(q.front());
  q.pop_front();
  write(p.tx, p.ty, p.fut.get());
}

void TileRenderer::write(long long tx, long long ty, TileResult&& res_) {
  const cv::Mat& b0 = res_.data[0];
  const cv::Rect win((int)tx, (int)ty, b0.cols, b0.rows);
  raster::Raster& out = dst.mut();
  for (int b = 0; b < 4; ++b) out.write(b + 1, win, res_.data[b]);
  if (auto& cv_ = cov.mut(); cv_) cv_->add(ty, tx, res_.cnt);
  done_set.mut().insert({tx, ty});
  const long long d = ++done.mut();
  const long long nt = ntiles.get();
  if (d % 5 == 0 || d == nt)
    report(progress.get(), "  o " + std::to_string(d) + "/" + std::to_string(nt));
}

void TileRenderer::checkpoint() {
  const auto& key = tiles_key.get();
  if (!key) return;
  // The handle is left closed (not open) on every path out of here, so a failed reopen
  // surfaces as it is and the driver's final close does nothing.
  close_dst();
  const auto& c = cov.get();
  save_tiles(ck.get(), key, done_set.get(), c ? &*c : nullptr, false, ntiles.get());
  std::vector<std::string> opts;
  if (write_threads > 1) opts.push_back("NUM_THREADS=" + std::to_string(write_threads));
  dst = raster::Raster::open(out_path.get(), raster::Raster::Mode::Update, opts);
  t_ck = _t.get()();
}

namespace {

NpyArray grid_array(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  if (!f.isContinuous()) f = f.clone();
  return NpyArray::from_bytes("<f4", {(size_t)f.rows, (size_t)f.cols}, f.data,
                              f.total() * f.elemSize());
}

}  // namespace

void save_tiles(CheckpointStore* ck, const std::optional<std::string>& key,
                const std::set<TileKey>& done_set, const cressin::Coverage* cov, bool complete,
                long long total) {
  if (!ck || !ck->active() || !key || key->empty()) return;
  NpzArchive e = tiles_archive(*key, {done_set.begin(), done_set.end()}, complete);
  if (cov) {
    e.emplace_back("cov_n", grid_array(cov->totals.n));
    for (size_t t = 0; t < cressin::THRESHOLDS.size(); ++t)
      e.emplace_back("cov_" + std::to_string(cressin::THRESHOLDS[t]),
                     grid_array(cov->totals.sum[t]));
  }
  store_tiles(ck, key, e, complete, (long long)done_set.size(), total);
}

}  // namespace velmora::lumarch
