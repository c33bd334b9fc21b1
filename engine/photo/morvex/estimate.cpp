/*
 * Measures how an orthophoto is displaced against the base map and expresses it as a similarity in
 * map metres. estimate brings both images onto one common grid, picks corners in the orthophoto,
 * looks for each one's surroundings in the base map by correlation and passes the surviving
 * position pairs to fit_pairs. That fits a transform with RANSAC and accepts it only after a chain
 * of tests. A poor match returns a Result with ok false and a reason, while bad settings and read
 * or warp errors throw. Fields are announced through key as they are filled, so the order of those
 * calls is part of the outcome.
 */
#include "photo/morvex/estimate.hpp"

#include <cmath>
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>

#include <gdal.h>
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdalwarper.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/cpus.hpp"
#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/pyformat.hpp"

namespace velmora::morvex {

WorkGrid work_grid(double w_m, double h_m, const Settings& s) {
  WorkGrid g;
  // Never finer than 0.5 m; large frames get coarser pixels to respect MAX_WORK_SIDE. With a limit
  // of 4000, a frame of 3000 by 2000 m gets 0.75 m and 4000 by 2666 pixels, while one 1000 m wide
  // stays at 0.5.
  g.res = std::max(0.5, std::max(w_m, h_m) / (double)s.MAX_WORK_SIDE);
  g.W = (int)std::trunc(w_m / g.res);
  g.H = (int)std::trunc(h_m / g.res);
  g.SR = (int)std::trunc(s.SEARCH_M / g.res);
  // Shrinks the template on coarse grids so that it covers about the same ground. TPL 40 gives 40
  // at 0.5 m and 20 at 1 m; at 2 m it would give 10, which is raised to 12.
  g.P = g.res <= 0.5 ? (int)s.TPL : std::max(12, (int)std::trunc((double)s.TPL * 0.5 / g.res));
  // Radius around the best match within which a second peak counts as the same one: P = 20 gives
  // 5, P = 12 gives the minimum of 4.
  g.excl = std::max(4, g.P / 4);
  return g;
}

namespace {

// For outcomes before any fit: ok stays false and only two keys are recorded, so the figures
// remain empty.
Result short_result(const std::string& reason) {
  Result r;
  r.key("ok");
  r.reason = reason;
  r.key("reason");
  return r;
}

// The base-map mosaic (blue-green-red, EPSG:3857) warped bilinearly onto the working grid
// in `wkt`, as red-green-blue planes; 0 where the mosaic does not reach.
std::vector<cv::Mat> warp_mosaic(const Mosaic& m, const std::string& wkt, const Bounds& b,
                                 const WorkGrid& g) {
  raster::CreateSpec src_spec;
  src_spec.width = m.mos.cols;
  src_spec.height = m.mos.rows;
  src_spec.bands = 3;
  src_spec.transform =
      raster::Affine::from_origin(m.mx0, m.my1, m.ext / 256, m.ext / 256).to_gdal();
  src_spec.crs_wkt = crs::epsg_wkt(3857);
  raster::Profile mem{"MEM", {}};
  raster::Raster src = raster::Raster::create("", src_spec, mem);
  std::vector<cv::Mat> bgr;
  cv::split(m.mos, bgr);
  // Planes are taken in reverse, so band 1 receives red from the blue-green-red mosaic.
  for (int k = 0; k < 3; ++k) src.write(k + 1, cv::Rect(0, 0, m.mos.cols, m.mos.rows), bgr[2 - k]);

  raster::CreateSpec dst_spec;
  dst_spec.width = g.W;
  dst_spec.height = g.H;
  dst_spec.bands = 3;
  dst_spec.transform = raster::Affine::from_origin(b.left, b.top, g.res, g.res).to_gdal();
  dst_spec.crs_wkt = wkt;
  raster::Raster dst = raster::Raster::create("", dst_spec, mem);

  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->hSrcDS = src.handle();
  wo->hDstDS = dst.handle();
  wo->eResampleAlg = GRA_Bilinear;
  wo->nBandCount = 3;
  // Allocated with CPLMalloc because GDALDestroyWarpOptions frees both lists with GDAL's own
  // allocator.
  wo->panSrcBands = (int*)CPLMalloc(sizeof(int) * 3);
  wo->panDstBands = (int*)CPLMalloc(sizeof(int) * 3);
  for (int k = 0; k < 3; ++k) wo->panSrcBands[k] = wo->panDstBands[k] = k + 1;
  // Starts the target at 0 instead of reading it, so pixels the mosaic misses stay 0; the validity
  // mask in estimate depends on this.
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "0");
  wo->pTransformerArg = GDALCreateGenImgProjTransformer2(src.handle(), dst.handle(), nullptr);
  if (!wo->pTransformerArg) {
    GDALDestroyWarpOptions(wo);
    throw RuntimeError(std::string("cannot warp the base map: ") + CPLGetLastErrorMsg());
  }
  wo->pfnTransformer = GDALGenImgProjTransform;
  GDALWarpOperation op;
  CPLErr e = op.Initialize(wo);
  if (e == CE_None) e = op.ChunkAndWarpImage(0, 0, g.W, g.H);
  // GDALDestroyWarpOptions does not free the transformer, so it is released separately, and only
  // after the warp has used it. The error is checked after both calls so that failure releases
  // them too.
  GDALDestroyGenImgProjTransformer(wo->pTransformerArg);
  GDALDestroyWarpOptions(wo);
  if (e != CE_None)
    throw RuntimeError(std::string("cannot warp the base map: ") + CPLGetLastErrorMsg());
  std::vector<cv::Mat> rgb(3);
  for (int k = 0; k < 3; ++k) rgb[k] = dst.read(k + 1, cv::Rect(0, 0, g.W, g.H), CV_8U);
  return rgb;
}

// Bands 1..min(count, 4) of the whole raster, averaged down to W × H in one decimated read.
std::vector<cv::Mat> read_decimated(const raster::Raster& r, int bands, const WorkGrid& g) {
  std::vector<cv::Mat> out;
  for (int k = 1; k <= bands; ++k) {
    int type = r.gdal_type(k);
    // The buffer has the band's own sample type, so values arrive unscaled. A freshly allocated
    // matrix is continuous, which the zero pixel and line spacings in the read rely on.
    cv::Mat m(g.H, g.W, raster::cv_depth_of(type));
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    // Averaging all source pixels under a working pixel avoids the false texture that picking
    // single ones would give.
    extra.eResampleAlg = GRIORA_Average;
    GDALRasterBandH band = GDALGetRasterBand((GDALDatasetH)r.handle(), k);
    if (GDALRasterIOEx(band, GF_Read, 0, 0, r.width(), r.height(), m.data, g.W, g.H,
                       (GDALDataType)type, 0, 0, &extra) != CE_None)
      throw RuntimeError(std::string("cannot read ") + r.path() + ": " + CPLGetLastErrorMsg());
    out.push_back(m);
  }
  return out;
}

// A plain cast to 8 bits (the low byte of integers, as an array cast does).
cv::Mat cast_u8(const cv::Mat& m) {
  // Returns a header on the same pixels, not a copy.
  if (m.depth() == CV_8U) return m;
  cv::Mat out(m.size(), CV_8U);
  cv::Mat d;
  m.convertTo(d, CV_64F);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      double v = d.at<double>(y, x);
      // No stretching to the 8-bit range takes place: 255 stays 255, 300 becomes 44. NaN and
      // infinity become 0, since converting them to an integer is undefined.
      out.at<uint8_t>(y, x) = std::isfinite(v) ? (uint8_t)(long long)v : 0;
    }
  return out;
}

}  // namespace

// src and dst are paired by index and must have the same length. src holds positions according to
// the orthophoto, dst the same points according to the base map.
Result fit_pairs(const std::vector<std::pair<double, double>>& src,
                 const std::vector<std::pair<double, double>>& dst, const Bounds& b, int zoom,
                 double cover, const Settings& s) {
  const long long n = (long long)src.size();
  const double w_m = b.right - b.left, h_m = b.top - b.bottom;
  Result r;
  r.key("ok");
  // Returns before the centre is computed, with the match count as the only figure.
  if (n < s.MIN_INLIERS) {
    r.reason = "Chi khop duoc " + std::to_string(n) +
               " diem voi ban do nen (can >= " + std::to_string(s.MIN_INLIERS) +
               "); vung it cong trinh / khac thoi diem chup";
    r.key("reason");
    r.matches = n;
    r.key("matches");
    return r;
  }
  // Subtracting one common centre from both sets keeps the numbers small without changing the
  // offset between them. In single precision a northing of 2300000 m would only resolve steps of
  // 0.25 m.
  double c0x = 0, c0y = 0;
  for (auto& p : src) c0x += p.first, c0y += p.second;
  c0x /= (double)n;
  c0y /= (double)n;
  cv::Mat S((int)n, 1, CV_64FC2), D((int)n, 1, CV_64FC2);
  for (int i = 0; i < (int)n; ++i) {
    S.at<cv::Vec2d>(i) = {src[i].first - c0x, src[i].second - c0y};
    D.at<cv::Vec2d>(i) = {dst[i].first - c0x, dst[i].second - c0y};
  }
  std::vector<uchar> inl;
  // The partial model allows rotation, one uniform scale and a shift, but no shear. The inputs are
  // metres, so the RANSAC threshold of 3.0 is 3 m.
  cv::Mat M = cv::estimateAffinePartial2D(S, D, inl, cv::RANSAC, 3.0, 8000, 0.995);
  if (M.empty()) {
    r.reason = "Khong uoc luong duoc phep bien doi";
    r.key("reason");
    r.matches = n;
    r.key("matches");
    return r;
  }
  M.convertTo(M, CV_64F);
  const double m00 = M.at<double>(0, 0), m01 = M.at<double>(0, 1), m02 = M.at<double>(0, 2);
  const double m10 = M.at<double>(1, 0), m11 = M.at<double>(1, 1), m12 = M.at<double>(1, 2);
  long long ni = 0;
  double ss = 0, emin = INFINITY, emax = -INFINITY, nmin = INFINITY, nmax = -INFINITY;
  for (int i = 0; i < (int)n; ++i) {
    // Outliers count neither in the residual nor in the extent, so both describe just the points
    // that support the fit.
    if (!inl[i]) continue;
    ++ni;
    cv::Vec2d p = S.at<cv::Vec2d>(i);
    double px = m00 * p[0] + m01 * p[1] + m02 + c0x, py = m10 * p[0] + m11 * p[1] + m12 + c0y;
    double dx = px - dst[i].first, dy = py - dst[i].second;
    ss += dx * dx + dy * dy;
    emin = std::min(emin, src[i].first), emax = std::max(emax, src[i].first);
    nmin = std::min(nmin, src[i].second), nmax = std::max(nmax, src[i].second);
  }
  const double rms = ni > 0 ? std::sqrt(ss / (double)ni) : 99.0;
  // The weaker axis decides: inliers spanning 900 m of a 1000 m width but 200 m of a 1000 m height
  // give 0.2, below the 0.35 required later. The floor of 1.0 prevents division by zero.
  const double spread =
      ni > 0 ? std::min((emax - emin) / std::max(w_m, 1.0), (nmax - nmin) / std::max(h_m, 1.0))
             : 0.0;
  // The first column of a similarity is scale times cosine and sine. m00 = 1.01 and m10 = 0.0176
  // give a scale of about 1.0102 and a rotation of about 1.0 degree.
  const double sc = std::hypot(m00, m10), rot = std::atan2(m10, m00) * 180.0 / M_PI;
  // Stored before the tests, so a rejected result still shows the figures it was judged by.
  r.matches = n;
  r.inliers = ni;
  r.rms_m = rms;
  r.scale = sc;
  r.rot_deg = rot;
  r.spread = spread;
  r.zoom = zoom;
  r.cover = cover;
  for (const char* k :
       {"matches", "inliers", "rms_m", "scale", "rot_deg", "spread", "zoom", "cover"})
    r.key(k);
  // Leaves ok false and A empty. The tests below run in order and the first to fail supplies the
  // reason.
  auto reject = [&](std::string why) {
    r.reason = std::move(why);
    r.key("reason");
    return r;
  };
  if (ni < s.MIN_INLIERS)
    return reject("Chi " + std::to_string(ni) +
                  " diem khop dong nhat (can >= " + std::to_string(s.MIN_INLIERS) + ")");
  if (rms > s.MAX_RMS_M)
    return reject("Sai so du " + py_format(rms, ".1f") + " m qua lon (> " + py_repr(s.MAX_RMS_M) +
                  " m): khong tin cay");
  if (spread < 0.35)
    return reject("Diem khop chi tap trung o mot goc (" + py_format(spread * 100, ".0f") +
                  "% khung): khong du de sua ty le/xoay");
  // The scale test is a negated range, so NaN is rejected as well.
  if (!(0.9 < sc && sc < 1.1) || std::fabs(rot) > 3.0)
    return reject("Phep bien doi bat thuong (ty le " + py_format(sc, ".3f") + ", xoay " +
                  py_format(rot, ".2f") + " do): khong ap dung");
  // M acts on centred coordinates; this folds the centre into the shift so that A takes plain map
  // coordinates. Without rotation, scale 1.01, centre 1000 and m02 = 2 give -8, and x = 1000 maps
  // to 1010 - 8 = 1002.
  const double tx = m02 + c0x - m00 * c0x - m01 * c0y;
  const double ty = m12 + c0y - m10 * c0x - m11 * c0y;
  raster::Affine A{m00, m01, tx, m10, m11, ty};
  // The shift is reported at the middle of the frame because A.c and A.f alone describe the
  // displacement at the far-off coordinate origin.
  const double ex = (b.left + b.right) / 2, ny = (b.bottom + b.top) / 2;
  const double mx = A.a * ex + A.b * ny + A.c, my = A.d * ex + A.e * ny + A.f;
  r.ok = true;
  r.A = A;
  r.key("A");
  r.shift_center = std::make_pair(mx - ex, my - ny);
  r.key("shift_center");
  return r;
}

Result estimate(const std::string& ortho_path, const TileFetcher& fetch, const Progress& progress,
                const Settings& s) {
  s.Check();
  raster::Raster ds = raster::Raster::open(ortho_path);
  const std::string wkt = ds.crs_wkt();
  // Resolution, search radius and residual limits are all in map units taken as metres, which
  // degrees would make meaningless.
  if (!crs::is_projected(wkt))
    return short_result("Anh khong o he toa do chieu (met)");
  const raster::Affine T = ds.transform();
  // Bounds as the corners of a north-up grid give them.
  Bounds b;
  {
    double x0 = T.c, x1 = T.a * ds.width() + T.b * ds.height() + T.c;
    double y0 = T.f, y1 = T.d * ds.width() + T.e * ds.height() + T.f;
    b.left = std::min(x0, x1), b.right = std::max(x0, x1);
    b.bottom = std::min(y0, y1), b.top = std::max(y0, y1);
  }
  const double w_m = b.right - b.left, h_m = b.top - b.bottom;
  const WorkGrid g = work_grid(w_m, h_m, s);
  // A side of 0.4 m on a 0.5 m grid truncates to zero pixels, and no image could be allocated from
  // that.
  if (g.W < 1 || g.H < 1) throw ValueError("the orthophoto is smaller than one working pixel");
  using clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, double>> timing;
  auto t0 = clock::now();
  // Measures from the previous lap and restarts the clock, so each entry covers its own phase
  // only.
  auto lap = [&](const char* name) {
    auto t = clock::now();
    timing.emplace_back(name, std::chrono::duration<double>(t - t0).count());
    t0 = t;
  };
  Mosaic m = fetch_basemap(b, wkt, fetch, progress, s);
  lap("download");
  std::vector<cv::Mat> base = warp_mosaic(m, wkt, b, g);
  const int nb = std::min(ds.count(), 4);
  if (nb < 3) throw IndexError("the orthophoto needs red, green and blue bands");
  std::vector<cv::Mat> ort = read_decimated(ds, nb, g);
  ds.close();
  lap("warp_read");

  cv::Mat al;
  // A fourth band serves as the coverage mask; with three bands the whole frame counts as covered.
  if (nb > 3)
    al = ort[3] > 0;  // 255 where covered
  else
    al = cv::Mat(g.H, g.W, CV_8U, cv::Scalar(255));
  cv::Mat gB, gO, bgr;
  // Planes are put back into blue-green-red order for the conversion. Both images get the same
  // grey weights, which keeps them comparable.
  cv::merge(std::vector<cv::Mat>{base[2], base[1], base[0]}, bgr);
  cv::cvtColor(bgr, gB, cv::COLOR_BGR2GRAY);
  cv::merge(std::vector<cv::Mat>{cast_u8(ort[2]), cast_u8(ort[1]), cast_u8(ort[0])}, bgr);
  cv::cvtColor(bgr, gO, cv::COLOR_BGR2GRAY);
  // One non-zero channel is enough. Truly black map pixels count as missing too, which the 0.97
  // share below tolerates in small numbers.
  cv::Mat valid_b = cv::max(cv::max(base[0], base[1]), base[2]) > 0;

  std::vector<cv::Point2f> corners;
  // At most 5000 corners, at least 20 pixels apart and only inside the coverage mask.
  cv::goodFeaturesToTrack(gO, corners, 5000, 0.02, 20, al);
  lap("corners");
  if (corners.empty()) return short_result("Anh khong co du goc canh de khop");

  const int P = g.P, SR = g.SR;
  const double tpl_area = 4.0 * P * P, win_area = std::pow(2.0 * P + 2.0 * SR, 2);
  // Each corner is judged on its own; the judgements run on several threads and the pairs
  // are kept in the detector's order, so the result is that of one pass in order.
  std::vector<std::optional<std::pair<cv::Point2d, cv::Point2d>>> found(corners.size());
  std::atomic<long long> templates{0};
  const int workers = std::min(8, usable_cpus());
  parallel_for(corners.size(), workers, [&](size_t i) {
    const int cx = (int)corners[i].x, cy = (int)corners[i].y;
    // Keeps the search window inside both images: with P = 20 and SR = 30, cx must lie between 50
    // and W - 50. A rectangle reaching outside would make OpenCV throw.
    if (cx < P + SR || cy < P + SR || cx > g.W - P - SR || cy > g.H - P - SR) return;
    cv::Rect tr(cx - P, cy - P, 2 * P, 2 * P),
        wr(cx - P - SR, cy - P - SR, 2 * P + 2 * SR, 2 * P + 2 * SR);
    if (cv::countNonZero(al(tr)) / tpl_area < 0.97) return;
    if (cv::countNonZero(valid_b(wr)) / win_area < 0.97) return;
    cv::Mat tpl = gO(tr);
    cv::Scalar mean, sd;
    cv::meanStdDev(tpl, mean, sd);
    // A nearly uniform patch correlates with almost anything, so low contrast is dropped before
    // the costly search.
    if (sd[0] < 14) return;
    ++templates;
    cv::Mat r;
    // The score image is 2 * SR + 1 pixels square, and its middle (SR, SR) stands for no
    // displacement.
    cv::matchTemplate(gB(wr), tpl, r, cv::TM_CCOEFF_NORMED);
    double mx;
    cv::Point loc;
    cv::minMaxLoc(r, nullptr, &mx, nullptr, &loc);
    if (mx < 0.6) return;
    // Blanks the best peak with the lowest possible score so that the next search finds its
    // strongest rival elsewhere. Repeating patterns fail here: 0.80 against 0.75 differs by less
    // than 0.1.
    cv::circle(r, loc, g.excl, cv::Scalar(-1), cv::FILLED);  // r is not needed any more
    double second;
    cv::minMaxLoc(r, nullptr, &second);
    if (mx - second < 0.1) return;
    // The half pixel addresses the pixel centre: left = 1000, cx = 10 and 0.5 m pixels give
    // 1005.25. Northing falls as rows grow.
    const double E = b.left + (cx + 0.5) * g.res, N = b.top - (cy + 0.5) * g.res;
    // With SR = 30 and 0.5 m pixels, a peak at (33, 28) puts the target 1.5 m east and 1.0 m
    // north.
    found[i] = std::make_pair(cv::Point2d(E, N),
                              cv::Point2d(E + (loc.x - SR) * g.res, N - (loc.y - SR) * g.res));
  });
  // Gathered on one thread after the workers end, so src and dst stay aligned index by index.
  std::vector<std::pair<double, double>> src, dst;
  for (auto& f : found)
    if (f) src.emplace_back(f->first.x, f->first.y), dst.emplace_back(f->second.x, f->second.y);
  lap("match");
  Result res = fit_pairs(src, dst, b, m.z, m.cover, s);
  lap("fit");
  timing.emplace_back("templates", (double)templates.load());
  // fit_pairs builds a new Result, so the timings can only be attached afterwards.
  res.timing = std::move(timing);
  return res;
}

}  // namespace velmora::morvex
