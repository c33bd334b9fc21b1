/*
 * Renders ground tiles by projecting each ground pixel of a window into the photographs and
 * blending the colours found there. render lays out a padded window, samples the surface under it,
 * then passes each photograph through sample_img for geometry and raw colour and color_fix for
 * correction before adding it to running sums. The sums are normalised, cropped to the tile core
 * and returned as four bands and a view count, without changing the renderer's own fields. finish
 * and checkpoint do change them: finish writes the oldest pending result and marks it done, and
 * checkpoint closes the raster before it saves the list of done tiles.
 */
#include "photo/lumarch/tile_render.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "photo/radiometry/blend.hpp"
#include "photo/radiometry/correct.hpp"

namespace velmora::lumarch {

// Follows the system clock, so the value can step backwards when that clock is adjusted; a
// difference of two readings is not guaranteed to be positive.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

size_t n_photos(const TileRenderer& t) { return t.fennik->C.size(); }

// Stands in front of unchecked operator[] reads on the per-photograph arrays. The limit comes from
// one array alone, so the others must be at least as long.
void check_index(const TileRenderer& t, int i) {
  if (i < 0 || (size_t)i >= n_photos(t))
    throw IndexError("photograph index " + std::to_string(i) + " is out of range");
}

}  // namespace

// Trims the core at the right and bottom edges, then grows it by the pad on all four sides. With
// TILE 512, pad 64, raster width 1300 and tx 1024, the core is 276 wide, the window starts at 960
// and is 404 wide. The window may begin at a negative pixel or run past the raster; a core size of
// zero or less means the tile lies outside.
TileBox TileRenderer::tile_box(long long tx, long long ty) const {
  const long long tile = settings->TILE, p = pad.get();
  const long long h0 = std::min(tile, H.get() - ty), w0 = std::min(tile, W.get() - tx);
  return {h0, w0, tx - p, ty - p, h0 + 2 * p, w0 + 2 * p};
}

// Bounds the grid rows and columns a photograph can see by casting its four corner rays down to
// two heights. Ends are exclusive. When no finite bound can be trusted the whole grid is returned,
// which costs time but loses nothing. A footprint off the grid gives a start at or beyond its end,
// to be read as empty.
FootBox TileRenderer::foot_box(int i, double cell, double gx0, double gy1, long long Hg,
                               long long Wg) const {
  check_index(*this, i);
  const Eigen::Vector3d& C = fennik->C[i];
  const Eigen::Matrix3d& R = fennik->R[i];
  const double f = fennik->f[i], pcx = cx.get()[i], pcy = cy.get()[i];
  const double wi = wimg.get()[i], hi = himg.get()[i];
  const FootBox whole{0, Hg, 0, Wg};
  const double corners[4][2] = {{0, 0}, {wi, 0}, {wi, hi}, {0, hi}};
  Eigen::Vector3d d[4];
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d e((corners[k][0] - pcx) / f, (corners[k][1] - pcy) / f, 1.0);
    d[k] = R * e;  // e · Rᵀ as a row vector
  }
  // A ray that is level or rising has no usable ground hit, and one close to level lands extremely
  // far away. The negated comparison also sends NaN to the whole-grid answer.
  for (int k = 0; k < 4; ++k)
    if (!(d[k].z() < -0.001)) return whole;
  // The upper plane is held one unit below the camera so that the rays can reach it. Along a ray
  // the ground position is linear in z, so the two end heights bound the heights between them.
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
  // Two spare cells on each side absorb rounding. With cell 2, gx0 100 and x from 109 to 121, the
  // columns are floor(4.5) - 2 = 2 to ceil(10.5) + 2 = 13. Rows count down from gy1, so the
  // largest y gives the first row.
  const long long c0 = (long long)std::floor((xmin - gx0) / cell) - 2;
  const long long c1 = (long long)std::ceil((xmax - gx0) / cell) + 2;
  const long long r0 = (long long)std::floor((gy1 - ymax) / cell) - 2;
  const long long r1 = (long long)std::ceil((gy1 - ymin) / cell) + 2;
  return {std::max(0LL, r0), std::min(Hg, r1), std::max(0LL, c0), std::min(Wg, c1)};
}

// Decides cheaply whether a photograph may see a ground box, before anything is decoded. The
// stored box {xmin, xmax, ymin, ymax} is tried first, then the eight corners of the box are
// projected. The projection test errs towards true, because sample_img still judges each pixel by
// itself.
bool TileRenderer::covers(int i, double bx0_, double bx1_, double by0_, double by1_, double zlo,
                          double zhi) const {
  check_index(*this, i);
  const auto& vb = vbox.get().at(i);
  if (vb[0] > bx1_ || vb[1] < bx0_ || vb[2] > by1_ || vb[3] < by0_) return false;
  const Eigen::Vector3d& C = fennik->C[i];
  const Eigen::Matrix3d& R = fennik->R[i];
  const double xs[2] = {bx0_, bx1_}, ys[2] = {by0_, by1_}, zs[2] = {zlo, zhi};
  Eigen::Vector3d q[8];
  int k = 0;
  for (double x : xs)
    for (double y : ys)
      for (double z : zs) {
        // (corner − C) · R as a row vector
        q[k] = R.transpose() * (Eigen::Vector3d(x, y, z) - C);
        // A corner beside or behind the camera has no meaningful projection, so the photograph is
        // kept. This also guarantees a divisor above 1 in the loop below.
        if (!(q[k].z() > 1.0)) return true;
        ++k;
      }
  const double f = fennik->f[i], pcx = cx.get()[i], pcy = cy.get()[i];
  double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
  for (const auto& p : q) {
    const double u = f * p.x() / p.z() + pcx, v = f * p.y() / p.z() + pcy;
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  // With the whole box in front of the camera, its image lies within the bounds of the projected
  // corners. If those bounds miss the frame on one side, so does the box.
  if (umax < 0 || umin > wimg.get()[i] || vmax < 0 || vmin > himg.get()[i]) return false;
  return true;
}

// Projects the window into one photograph and returns its uncorrected colours, validity mask,
// obliqueness and radiometric coordinates. An empty result means the photograph adds nothing: it
// misses the box, has no decoded image, or has no pixel that passes the geometric tests.
std::optional<Sample> TileRenderer::sample_img(int i, ImageSource& cache_, const cv::Mat& XX,
                                               const cv::Mat& YY, const cv::Mat& ZZ,
                                               const cv::Mat& SUP, long long, long long,
                                               double bx0_, double bx1_, double by0_,
                                               double by1_) const {
  check_index(*this, i);
  // The loops below read rows through typed pointers, which check nothing; another depth or size
  // would be misread as float or run past the row.
  if (XX.type() != CV_32FC1 || YY.type() != CV_32FC1 || ZZ.type() != CV_32FC1)
    throw TypeError("sample_img: XX, YY and ZZ must be float32 grids");
  if (SUP.type() != CV_8UC1) throw TypeError("sample_img: SUP must be a bool grid");
  if (YY.size() != XX.size() || ZZ.size() != XX.size() || SUP.size() != XX.size())
    throw ValueError("sample_img: XX, YY, ZZ and SUP differ in shape");
  const auto& zr = zrange.get();
  if (!covers(i, bx0_, bx1_, by0_, by1_, zr[0], zr[1])) return std::nullopt;
  Decoded dec = cache_.get(i);
  if (dec.img.empty()) return std::nullopt;

  const int h = XX.rows, w = XX.cols;
  const Eigen::Vector3d& Cd = fennik->C[i];
  // From here the arithmetic is float32, so ground coordinates need an origin near the site.
  // Around 5,000,000 neighbouring float values are 0.5 apart, which would swamp a fine pixel grid.
  Eigen::Matrix3f R = fennik->R[i].cast<float>();
  const float Cx = (float)Cd.x(), Cy = (float)Cd.y(), Cz = (float)Cd.z();
  const float fi = (float)fennik->f[i];
  const double pcx = cx.get()[i], pcy = cy.get()[i];
  const float cxi = (float)pcx, cyi = (float)pcy;
  const double wi = wimg.get()[i], hi = himg.get()[i];
  // The border margin is 2% of the width and is used on the top and bottom as well: a
  // 4000-pixel-wide photograph loses 80 pixels on each side.
  const double m = 0.02 * wi;
  const bool limit = obl_.get().at(i) && max_gsd_->has_value() && **max_gsd_ != 0.0;
  // Prepares the test D² <= limit * f * height, where D is the distance from camera to ground
  // point. D² / (f * height) is the ground pixel stretched by the slant: D 100, height 80 and f
  // 1000 give 0.125, so a limit of 0.1 rejects it (10000 against 8000).
  const float glim = limit ? (float)(**max_gsd_ * fennik->f[i]) : 0.0f;

  cv::Mat u(h, w, CV_32F), v(h, w, CV_32F), zc(h, w, CV_32F), tan(h, w, CV_32F);
  cv::Mat ok(h, w, CV_8U);
  bool any = false;
  for (int r = 0; r < h; ++r) {
    const float* xr = XX.ptr<float>(r);
    const float* yr = YY.ptr<float>(r);
    const float* zr_ = ZZ.ptr<float>(r);
    float* ur = u.ptr<float>(r);
    float* vr = v.ptr<float>(r);
    float* zcr = zc.ptr<float>(r);
    float* tr = tan.ptr<float>(r);
    std::uint8_t* okr = ok.ptr<std::uint8_t>(r);
    for (int c = 0; c < w; ++c) {
      const float dX = xr[c] - Cx, dY = yr[c] - Cy, dZ = zr_[c] - Cz;
      // Multiplies the offset by the columns of R, the same transposed rotation that covers uses,
      // so both agree on where a point lands.
      const float xc = R(0, 0) * dX + R(1, 0) * dY + R(2, 0) * dZ;
      const float yc = R(0, 1) * dX + R(1, 1) * dY + R(2, 1) * dZ;
      const float z = R(0, 2) * dX + R(1, 2) * dY + R(2, 2) * dZ;
      const float q = fi / z;
      const float uu = xc * q + cxi, vv = yc * q + cyi;
      ur[c] = uu;
      vr[c] = vv;
      zcr[c] = z;
      // A NaN height, or a z of zero, fails these comparisons and is masked out, so the division
      // above needs no guard of its own.
      bool good = z > 1.0f && uu > m && uu < wi - m && vv > m && vv < hi - m;
      if (good && limit) good = dX * dX + dY * dY + dZ * dZ <= glim * std::max(-dZ, 0.001f);
      okr[c] = good ? 1 : 0;
      any = any || good;
      // Horizontal distance over height is the tangent of the viewing angle from the vertical: 0
      // straight down, 1 at 45 degrees. Smaller values win in the blend. The floor of 1 keeps the
      // divisor positive.
      tr[c] = std::hypot(dX, dY) / std::max(-dZ, 1.0f);
    }
  }
  if (!any) return std::nullopt;

  // The decoded image may be smaller than the full photograph, so full-size coordinates are scaled
  // by the width ratio. The half pixel moves from corner-based coordinates to remap's centre-based
  // ones: u = 100.5 at half size becomes 50.25 - 0.5 = 49.75. One ratio serves both axes, so the
  // decoded image must keep its proportions.
  const float sc = (float)((double)dec.img.cols / wi);
  cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F);
  for (int r = 0; r < h; ++r) {
    const float* ur = u.ptr<float>(r);
    const float* vr = v.ptr<float>(r);
    float* a = mx.ptr<float>(r);
    float* b = my.ptr<float>(r);
    for (int c = 0; c < w; ++c) {
      a[c] = ur[c] * sc - 0.5f;
      b[c] = vr[c] * sc - 0.5f;
    }
  }
  Sample s;
  cv::remap(dec.img, s.samp, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  for (int r = 0; r < h; ++r) {
    std::uint8_t* okr = ok.ptr<std::uint8_t>(r);
    const std::uint8_t* sr = SUP.ptr<std::uint8_t>(r);
    // Surface support is applied after the early exit, so a returned Sample can still have a mask
    // that is zero everywhere.
    for (int c = 0; c < w; ++c) okr[c] = (okr[c] && sr[c]) ? 1 : 0;
  }

  // No map, or no entry for this photograph, means that no pixel is penalised.
  if (const OccluderMap* om = occl->get(); om && !om->empty()) {
    auto it = om->find(i);
    if (it != om->end()) {
      const Occluder& oc = it->second;
      if (oc.D.type() != CV_32FC1) throw TypeError("occluder depth maps must be float32 grids");
      const float so = (float)oc.so;
      for (int r = 0; r < h; ++r) {
        const float* ur = u.ptr<float>(r);
        const float* vr = v.ptr<float>(r);
        float* a = mx.ptr<float>(r);
        float* b = my.ptr<float>(r);
        for (int c = 0; c < w; ++c) {
          a[c] = ur[c] * so - 0.5f;
          b[c] = vr[c] * so - 0.5f;
        }
      }
      cv::Mat dd;
      // Nearest-neighbour lookup keeps the depths on both sides of an edge apart; interpolation
      // would invent a surface between them. Lookups outside the map give 0, which the test below
      // reads as no depth.
      cv::remap(oc.D, dd, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
      const float pen = (float)settings->OCC_PEN, tol = (float)settings->OCC_TOL;
      for (int r = 0; r < h; ++r) {
        const float* dr = dd.ptr<float>(r);
        const float* zcr = zc.ptr<float>(r);
        float* tr = tan.ptr<float>(r);
        // A point farther away than the stored depth plus the tolerance is hidden: with depth 80
        // and tolerance 1, a point at 95 is penalised and one at 80.5 is not. The penalty raises
        // the obliqueness and leaves the mask alone, so a hidden view can still fill a pixel that
        // nothing better covers.
        for (int c = 0; c < w; ++c)
          if (dr[c] > 0 && zcr[c] > dr[c] + tol) tr[c] += pen;
      }
    }
  }

  // Scales the squared radius so that it is 1 at the image origin and 0 at the principal point.
  const float k_rr = (float)(1.0 / (pcx * pcx + pcy * pcy));
  const bool xy = PLANE_XY.get();
  const float kx = (float)(1.0 / pcx), ky = (float)(1.0 / pcy);
  s.rr.create(h, w, xy ? CV_32FC3 : CV_32FC1);
  for (int r = 0; r < h; ++r) {
    float* ur = u.ptr<float>(r);
    float* vr = v.ptr<float>(r);
    float* o = s.rr.ptr<float>(r);
    for (int c = 0; c < w; ++c) {
      // Overwrites u and v with offsets from the principal point, so this loop must come after the
      // image and occluder lookups, which need the original coordinates.
      ur[c] -= cxi;
      vr[c] -= cyi;
      const float rv = (ur[c] * ur[c] + vr[c] * vr[c]) * k_rr;
      if (xy) {
        o[3 * c] = rv;
        o[3 * c + 1] = ur[c] * kx;
        o[3 * c + 2] = vr[c] * ky;
      } else {
        o[c] = rv;
      }
    }
  }
  s.ok = ok;
  s.tan = tan;
  return s;
}

// Turns raw bytes into corrected float colours without clamping them to 0..255. Without
// per-channel gains a single factor per photograph applies and rr is ignored; otherwise the
// corrections that are present are gathered and handed to radiometry::apply.
cv::Mat TileRenderer::color_fix(int i, const cv::Mat& samp, const cv::Mat& rr) const {
  check_index(*this, i);
  if (samp.type() != CV_8UC3) throw TypeError("color_fix: samp must be uint8 (h, w, 3)");
  const auto& g3 = gain3.get();
  if (!g3) {
    const float g = (float)gains.get().at(i);
    cv::Mat out(samp.rows, samp.cols, CV_32FC3);
    for (int r = 0; r < samp.rows; ++r) {
      const std::uint8_t* s = samp.ptr<std::uint8_t>(r);
      float* o = out.ptr<float>(r);
      for (int c = 0; c < 3 * samp.cols; ++c) o[c] = (float)s[c] * g;
    }
    return out;
  }
  radiometry::Correction c;
  const auto& gi = g3->at(i);
  for (int ch = 0; ch < 3; ++ch) c.gain[ch] = (double)(float)gi[ch];
  const auto& vg = vig.get();
  // Two zero coefficients switch the vignette step off.
  c.vignette = vg[0] != 0.0 || vg[1] != 0.0;
  if (c.vignette) {
    c.a = vg[0];
    c.b = vg[1];
  }
  // The plane needs the x and y channels that sample_img adds when PLANE_XY is set; with a
  // single-channel rr it is left out even if coefficients exist.
  if (const auto& p3 = plane3.get(); p3 && rr.channels() == 3) c.plane = p3->at(i);
  if (const auto& g = gamma3.get(); g) c.gamma = g->at(i);
  cv::Mat img;
  samp.convertTo(img, CV_32FC3);
  return radiometry::apply(img, rr, c, radiometry.get());
}

// tx and ty are the raster pixel offsets of the core's top-left corner, not tile numbers. Throws
// ValueError for a tile outside the raster and Cancelled once the abort flag is seen.
TileResult TileRenderer::render(long long tx, long long ty) const {
  const Settings& S = settings.get();
  // 1. window
  const TileBox tb = tile_box(tx, ty);
  const int h = (int)tb.h, w = (int)tb.w, h0 = (int)tb.h0, w0 = (int)tb.w0;
  if (h0 <= 0 || w0 <= 0) throw ValueError("render: the tile lies outside the raster");
  const double rs = res.get(), ox = x0.get(), oy = y1.get();
  // 2. pixel centres
  std::vector<double> xs(w), ys(h);
  // Each centre is computed in double from its own index and rounded to float once, so errors do
  // not build up across the row. With origin 100 and pixel 0.1 the first centre is 100.05.
  for (int c = 0; c < w; ++c) xs[c] = ox + ((double)(tb.txp + c) + 0.5) * rs;
  for (int r = 0; r < h; ++r) ys[r] = oy - ((double)(tb.typ + r) + 0.5) * rs;
  cv::Mat XX(h, w, CV_32F), YY(h, w, CV_32F);
  for (int r = 0; r < h; ++r) {
    float* a = XX.ptr<float>(r);
    float* b = YY.ptr<float>(r);
    const float yv = (float)ys[r];
    for (int c = 0; c < w; ++c) {
      a[c] = (float)xs[c];
      b[c] = yv;
    }
  }
  // 3. surface (and fill mask sampled like heights)
  const Dsm& D = dsm.get();
  const size_t npx = (size_t)h * (size_t)w;
  // Samples a grid at each window pixel, working in double when the grid is double. The result is
  // float32 either way, as sample_img demands. The spans treat the window as one run of npx
  // values, which needs continuous matrices.
  auto heights = [&](const Dsm& d, cv::Mat& z, cv::Mat& sup) {
    cv::Mat zt(h, w, d.Z.depth() == CV_64F ? CV_64F : CV_32F);
    sup.create(h, w, CV_8U);
    sample_dsm<float>(d, std::span<const float>(XX.ptr<float>(), npx),
                      std::span<const float>(YY.ptr<float>(), npx), zt.data,
                      sup.ptr<std::uint8_t>());
    if (zt.depth() == CV_32F)
      z = zt;
    else
      zt.convertTo(z, CV_32F);
  };
  cv::Mat ZZ, SUP;
  heights(D, ZZ, SUP);
  std::optional<cv::Mat> FIL;
  if (const auto& fg = fillg.get(); fg) {
    Dsm fd{D.x0, D.y1, *fg, D.res, D.support};
    // fd.Z shares its pixels with the fill grid at first; converting to another depth allocates a
    // new buffer, so the shared grid stays as it was.
    if (fd.Z.depth() != CV_32F && fd.Z.depth() != CV_64F) fg->convertTo(fd.Z, CV_32F);
    cv::Mat fz, fsup;
    heights(fd, fz, fsup);
    cv::Mat m;
    // Sampling can give values between 0 and 1; those above 0.5 count as filled and exactly 0.5
    // does not.
    cv::compare(fz, 0.5, m, cv::CMP_GT);
    FIL = m;
  }
  // 4. ground box of the window
  const double gbx0 = xs[0], gbx1 = xs[w - 1], gby0 = ys[h - 1], gby1 = ys[0];
  // 5. accumulators
  const float NEGf = (float)S.NEG;
  cv::Mat acc = cv::Mat::zeros(h, w, CV_32FC3), wsum = cv::Mat::zeros(h, w, CV_32F);
  // NEG marks a pixel that no photograph has reached. The alpha band is derived from this map at
  // the end.
  cv::Mat lwmax(h, w, CV_32F, cv::Scalar(NEGf));
  cv::Mat cnt = cv::Mat::zeros(h, w, CV_8U);
  std::vector<cv::Mat> mb_imgs, mb_wts;
  cv::Mat fb_acc, fb_w;
  // 6. prefetch
  const auto& zr = zrange.get();
  const int n = (int)n_photos(*this);
  std::vector<int> ids;
  // Uses the same box and heights as the covers call in sample_img, so the prefetched photographs
  // are the ones that will be asked for.
  for (int i = 0; i < n; ++i)
    if (covers(i, gbx0, gbx1, gby0, gby1, zr[0], zr[1])) ids.push_back(i);
  ImageSource& src = *cache.get();
  src.prefetch(ids);

  const auto& sw = seam_w.get();
  const bool mb = use_mb.get();
  const float seam_tau = (float)S.SEAM_TAU, tau = (float)S.TAU;
  // Seam weights need their scale factor as well; value() throws when it is absent.
  const long long sf = sw ? seam_f->value() : 1;
  // 7. photographs in index order
  for (int i = 0; i < n; ++i) {
    // Tested once per photograph, so a cancelled tile ends after the current photograph at the
    // latest.
    if (abort.is_set()) throw Cancelled();
    std::optional<Sample> sm = sample_img(i, src, XX, YY, ZZ, SUP, h, w, gbx0, gbx1, gby0, gby1);
    if (!sm) continue;
    const cv::Mat& okm = sm->ok;
    const cv::Mat& tan = sm->tan;
    // The count stops at 255, since one more would wrap the byte to 0. Penalised hidden pixels are
    // still counted because their mask stays set.
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* o = okm.ptr<std::uint8_t>(r);
      std::uint8_t* k = cnt.ptr<std::uint8_t>(r);
      for (int c = 0; c < w; ++c)
        if (o[c] && k[c] < 255) ++k[c];
    }
    if (sw) {
      const SeamWeight& sl = sw->at(i);
      cv::Mat wl;
      // An empty block carries no seam weight, yet the photograph can still fill gaps through the
      // small angle term below.
      if (sl.w.empty()) {
        wl = cv::Mat::zeros(h, w, CV_32F);
      } else {
        if (sl.w.type() != CV_32FC1) throw TypeError("seam weights must be float32 blocks");
        const float fsf = (float)sf;
        // Maps a window pixel to the coarse block, centre to centre; WARP_INVERSE_MAP makes
        // warpAffine use the matrix in that direction. With sf 8, txp 0 and c0 0, column 4 maps to
        // 4.5 / 8 - 0.5 = 0.0625.
        cv::Matx23f Ml(
            1.0f / fsf, 0.0f, (float)(((double)tb.txp + 0.5) / (double)sf - 0.5 - (double)sl.c0),
            0.0f, 1.0f / fsf, (float)(((double)tb.typ + 0.5) / (double)sf - 0.5 - (double)sl.r0));
        cv::warpAffine(sl.w, wl, Ml, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
      }
      cv::Mat sn(h, w, CV_32F);
      float snmax = 0.0f;
      for (int r = 0; r < h; ++r) {
        const std::uint8_t* o = okm.ptr<std::uint8_t>(r);
        const float* t = tan.ptr<float>(r);
        const float* wr = wl.ptr<float>(r);
        float* s = sn.ptr<float>(r);
        for (int c = 0; c < w; ++c) {
          // The angle term lies between 0.000001 and 0.001, so it hardly matters beside a seam
          // weight near 1, but it settles pixels where the seam weights are zero.
          s[c] = o[c] ? wr[c] + 0.001f * std::max(std::exp(-t[c] / seam_tau), 0.001f) : 0.0f;
          snmax = std::max(snmax, s[c]);
        }
      }
      cv::Mat fixed = color_fix(i, sm->samp, sm->rr);
      if (mb) {
        // A photograph with nothing but the angle term peaks at 0.001 and stays out of the
        // pyramid. It goes into one shared fallback sum instead of keeping two window-sized
        // buffers of its own.
        if (snmax > 0.05f) {
          mb_imgs.push_back(fixed);
          mb_wts.push_back(sn);
        } else {
          if (fb_acc.empty()) {
            fb_acc = cv::Mat::zeros(h, w, CV_32FC3);
            fb_w = cv::Mat::zeros(h, w, CV_32F);
          }
          for (int r = 0; r < h; ++r) {
            const std::uint8_t* o = okm.ptr<std::uint8_t>(r);
            const float* t = tan.ptr<float>(r);
            const float* fx = fixed.ptr<float>(r);
            float* fa = fb_acc.ptr<float>(r);
            float* fw = fb_w.ptr<float>(r);
            for (int c = 0; c < w; ++c) {
              const float wf = o[c] ? std::max(std::exp(-t[c] / seam_tau), 0.001f) : 0.0f;
              for (int ch = 0; ch < 3; ++ch) fa[3 * c + ch] += fx[3 * c + ch] * wf;
              fw[c] += wf;
            }
          }
        }
      } else {
        for (int r = 0; r < h; ++r) {
          const float* s = sn.ptr<float>(r);
          const float* fx = fixed.ptr<float>(r);
          float* a = acc.ptr<float>(r);
          float* ws = wsum.ptr<float>(r);
          for (int c = 0; c < w; ++c) {
            for (int ch = 0; ch < 3; ++ch) a[3 * c + ch] += fx[3 * c + ch] * s[c];
            ws[c] += s[c];
          }
        }
      }
      for (int r = 0; r < h; ++r) {
        const std::uint8_t* o = okm.ptr<std::uint8_t>(r);
        float* lm = lwmax.ptr<float>(r);
        // In seam mode this map only records whether a valid view exists: 0 for yes, NEG for no.
        for (int c = 0; c < w; ++c) lm[c] = std::max(lm[c], o[c] ? 0.0f : NEGf);
      }
    } else {
      cv::Mat fixed = color_fix(i, sm->samp, sm->rr);
      for (int r = 0; r < h; ++r) {
        const std::uint8_t* o = okm.ptr<std::uint8_t>(r);
        const float* t = tan.ptr<float>(r);
        const float* fx = fixed.ptr<float>(r);
        float* a = acc.ptr<float>(r);
        float* ws = wsum.ptr<float>(r);
        float* lm = lwmax.ptr<float>(r);
        for (int c = 0; c < w; ++c) {
          // Running soft maximum of -tan / tau. The best view so far has weight 1, and older sums
          // are scaled down when a better one arrives, so the weights cannot all underflow. With
          // tau 0.1, tan 0.5 gives -5 and a following tan 0.3 gives -3: the old sum is multiplied
          // by exp(-2) = 0.135 and the new view enters with 1. A masked pixel leaves the sums
          // unchanged.
          const float lw = o[c] ? -t[c] / tau : NEGf;
          const float newmx = std::max(lm[c], lw);
          const float so = std::exp(std::min(lm[c] - newmx, 0.0f));
          const float wf = o[c] ? std::exp(lw - newmx) : 0.0f;
          for (int ch = 0; ch < 3; ++ch) a[3 * c + ch] = a[3 * c + ch] * so + fx[3 * c + ch] * wf;
          ws[c] = ws[c] * so + wf;
          lm[c] = newmx;
        }
      }
    }
  }
  // 8. pyramid blend
  if (mb && (!mb_imgs.empty() || !fb_acc.empty())) {
    // Without seam weights both lists stay empty even when mb is set, and the soft maximum result
    // above is used.
    cv::Mat blended, has;
    if (!mb_imgs.empty()) {
      std::tie(blended, has) = radiometry::multiband(mb_imgs, mb_wts, (int)S.MB_LEVELS);
    } else {
      blended = cv::Mat::zeros(h, w, CV_32FC3);
      has = cv::Mat::zeros(h, w, CV_8U);
    }
    // The fallback fills just the pixels the pyramid left empty, so it cannot tint blended ones.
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
    // The blended colours are already normalised; a weight of 1 makes the later division harmless.
    // Unseen pixels get it too, and lwmax still makes them transparent.
    wsum = cv::Mat::ones(h, w, CV_32F);
    mb_imgs.clear();
    mb_wts.clear();
    fb_acc.release();
    fb_w.release();
  }
  // 9. crop to the core
  if (tb.h != tb.h0 || tb.w != tb.w0) {
    // The offset works out to the pad. Cropping has to follow the pyramid blend, which draws on
    // the surrounding pixels. cnt is cloned because it leaves in the result, where a view would
    // keep the padded buffer alive.
    const cv::Rect core((int)(tb.w - tb.w0) / 2, (int)(tb.h - tb.h0) / 2, w0, h0);
    acc = acc(core);
    wsum = wsum(core);
    lwmax = lwmax(core);
    cnt = cnt(core).clone();
    if (FIL) *FIL = (*FIL)(core);
  }
  // 10. a filled surface counts as seen once at most
  if (FIL) {
    for (int r = 0; r < h0; ++r) {
      const std::uint8_t* fl = FIL->ptr<std::uint8_t>(r);
      std::uint8_t* k = cnt.ptr<std::uint8_t>(r);
      for (int c = 0; c < w0; ++c)
        if (fl[c] && k[c] > 1) k[c] = 1;
    }
  }
  // 11.–14. colour, alpha, bands
  TileResult out;
  for (auto& b : out.data) b.create(h0, w0, CV_8U);
  // Tells untouched pixels from seen ones, so real log weights must stay above NEG / 2. With NEG
  // -1000 and tau 0.1, a tan above 50 would drop below -500 and turn transparent.
  const float half_neg = (float)(S.NEG / 2);
  const float floor_w = (float)1e-12;
  for (int r = 0; r < h0; ++r) {
    const float* a = acc.ptr<float>(r);
    const float* ws = wsum.ptr<float>(r);
    const float* lm = lwmax.ptr<float>(r);
    std::uint8_t* R_ = out.data[0].ptr<std::uint8_t>(r);
    std::uint8_t* G_ = out.data[1].ptr<std::uint8_t>(r);
    std::uint8_t* B_ = out.data[2].ptr<std::uint8_t>(r);
    std::uint8_t* A_ = out.data[3].ptr<std::uint8_t>(r);
    for (int c = 0; c < w0; ++c) {
      const float d = std::max(ws[c], floor_w);
      std::uint8_t v[3];
      for (int ch = 0; ch < 3; ++ch) {
        float x = a[3 * c + ch] / d;
        // NaN is handled first because clamp lets it through and converting it to a byte is
        // undefined. The cast truncates, so 254.9 becomes 254.
        x = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 255.0f);
        v[ch] = (std::uint8_t)x;
      }
      // OpenCV images hold blue first; the output bands are red, green, blue, alpha.
      B_[c] = v[0];
      G_[c] = v[1];
      R_[c] = v[2];
      A_[c] = lm[c] > half_neg ? 255 : 0;
    }
  }
  out.cnt = cnt;
  return out;
}

void TileRenderer::close_dst() {
  if (dst.is_set()) dst.mut().close();
}

// Takes results in queue order. The tile leaves the queue before its result is fetched, so an
// error from get() leaves raster, coverage and done set untouched but the tile is no longer
// pending.
void TileRenderer::finish() {
  auto& q = pend.mut();
  if (q.empty()) throw IndexError("finish: no tile is pending");
  PendingTile p = std::move(q.front());
  q.pop_front();
  TileResult res_ = p.fut.get();
  const cv::Mat& b0 = res_.data[0];
  const cv::Rect win((int)p.tx, (int)p.ty, b0.cols, b0.rows);
  raster::Raster& out = dst.mut();
  for (int b = 0; b < 4; ++b) out.write(b + 1, win, res_.data[b]);
  if (auto& cv_ = cov.mut(); cv_) cv_->add(p.ty, p.tx, res_.cnt);
  // Marked after the bands are written, so that a checkpoint does not list a tile whose write
  // failed. Note the order: x first here, y first for the coverage.
  done_set.mut().insert({p.tx, p.ty});
  const long long d = ++done.mut();
  const long long nt = ntiles.get();
  if (d % 5 == 0 || d == nt)
    report(progress.get(), "  o " + std::to_string(d) + "/" + std::to_string(nt));
}

// Closing comes first so that the raster is finished on disk before the archive claims its tiles
// as done. Without a key nothing happens and the raster stays open.
void TileRenderer::checkpoint() {
  const auto& key = tiles_key.get();
  if (!key) return;
  // The handle is left closed (not open) on every path out of here, so a failed reopen
  // surfaces as it is and the driver's final close does nothing.
  close_dst();
  const auto& c = cov.get();
  save_tiles(ck.get(), key, done_set.get(), c ? &*c : nullptr, false, ntiles.get());
  dst = raster::Raster::open(out_path.get(), raster::Raster::Mode::Update);
  // The timer restarts after the save and reopen, so their duration does not count towards the
  // next interval.
  t_ck = _t.get()();
}

namespace {

NpyArray grid_array(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  // from_bytes gets a single run of bytes, so rows with gaps between them must be packed first.
  if (!f.isContinuous()) f = f.clone();
  return NpyArray::from_bytes("<f4", {(size_t)f.rows, (size_t)f.cols}, f.data,
                              f.total() * f.elemSize());
}

}  // namespace

// Does nothing without an active store and a non-empty key. Otherwise it writes the key, the done
// tiles as an n by 2 array, the complete flag and, when given, the coverage grids.
void save_tiles(CheckpointStore* ck, const std::optional<std::string>& key,
                const std::set<TileKey>& done_set, const cressin::Coverage* cov, bool complete,
                long long total) {
  if (!ck || !ck->active() || !key || key->empty()) return;
  std::vector<TileKey> tiles = sorted_tiles({done_set.begin(), done_set.end()});
  std::vector<std::int64_t> flat;
  for (const auto& [a, b] : tiles) {
    flat.push_back(a);
    flat.push_back(b);
  }
  NpzArchive e;
  e.emplace_back("key", NpyArray::from_strings({*key}, {}));
  e.emplace_back("done", NpyArray::from(flat, {tiles.size(), 2}));
  e.emplace_back("complete", NpyArray::scalar(complete));
  if (cov) {
    e.emplace_back("cov_n", grid_array(cov->totals.n));
    for (size_t t = 0; t < cressin::THRESHOLDS.size(); ++t)
      e.emplace_back("cov_" + std::to_string(cressin::THRESHOLDS[t]),
                     grid_array(cov->totals.sum[t]));
  }
  // Best effort: an operating-system error leaves the previous archive and the run goes on.
  try {
    ck->save(kTilesFile, e);
    // Skipped for a complete run, and also when the save throws, so partial progress is not
    // announced for an archive that was not written. Errors other than OSError still reach the
    // caller.
    if (!complete) ck->partial(kTilesStep, (long long)done_set.size(), total);
  } catch (const OSError&) {}
}

}  // namespace velmora::lumarch
