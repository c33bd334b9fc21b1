/*
 * Grows a height grid over the ground its photographs cover and fills the new cells with a
 * baseline plus spread-out residuals. extend_dsm adds whole cells around the old grid, averages
 * the known heights into coarse blocks, fits a tilted plane to them and swaps it for a corrected
 * DEM if that passes several tests. The difference between known heights and baseline is then
 * spread outwards, and the sum is brought back to full resolution, clamped and overwritten with
 * the known heights. dem_prior runs the same extension but takes heights from it only if
 * info["source"] says "dem". Rows run south from y1, columns east from x0.
 */
#include "photo/lumarch/dsm/extend.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/raster.hpp"
#include "base/stats.hpp"
#include "base/warp.hpp"
#include "photo/lumarch/dsm/fit.hpp"

namespace velmora::lumarch {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Negative growth becomes zero, so the extended grid never cuts into the old one: 2.1 gives 3
// cells, while -3.2 gives 0.
long long ceil_int(double v) { return std::max(0LL, (long long)std::ceil(v)); }

// Block sums of an (H2, W2) grid over f x f blocks; cells beyond the grid count zero.
cv::Mat coarse_sum(const cv::Mat& a, int f, int hc, int wc) {
  // The sums are kept in double, because adding many float heights in single precision would lose
  // digits; only the finished sums become float32.
  cv::Mat acc(hc, wc, CV_64F, cv::Scalar(0));
  for (int r = 0; r < a.rows; ++r) {
    const float* ar = a.ptr<float>(r);
    double* cr = acc.ptr<double>(r / f);
    for (int c = 0; c < a.cols; ++c) cr[c / f] += ar[c];
  }
  cv::Mat out;
  acc.convertTo(out, CV_32F);
  return out;
}

// Coarse grid back to the extended grid: linear resize to whole blocks, then cut.
cv::Mat full(const cv::Mat& a, int f, int H2, int W2) {
  // The coarse grid was rounded up to whole blocks, so the enlarged one can overhang. With H2 =
  // 2500 and f = 3 there are 834 block rows, which give 2502 rows, and the cut drops the last 2.
  cv::Mat up;
  cv::resize(a, up, cv::Size(a.cols * f, a.rows * f), 0, 0, cv::INTER_LINEAR);
  return up(cv::Rect(0, 0, W2, H2)).clone();
}

// Longitude/latitude box of the projected rectangle's four corners.
std::array<double, 4> lonlat_box(long long epsg, const double e[2], const double n[2]) {
  const crs::Transform tr(epsg, 4326);
  std::array<double, 4> box{};
  double lon[4], lat[4];
  int k = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j, ++k) {
      const auto o = tr(e[i], n[j]);
      lon[k] = o[0];
      lat[k] = o[1];
    }
  // The order is west, south, east, north, the order in which DemSource::Download takes its
  // arguments.
  box = {*std::min_element(lon, lon + 4), *std::min_element(lat, lat + 4),
         *std::max_element(lon, lon + 4), *std::max_element(lat, lat + 4)};
  for (double v : box)
    if (!std::isfinite(v))
      throw ValueError("the grid's corners do not transform to longitude and latitude");
  return box;
}

}  // namespace

std::optional<Extended> extend_dsm(const CameraSet& cams, const Frame& frame, const Dsm& dsm,
                                   std::span<const double> wimg, std::span<const double> himg,
                                   const DemSource& dem, const Progress& say, const Settings& s) {
  const cv::Mat& Z = dsm.Z;
  const cv::Mat& sup = dsm.support;
  // The typed at<> reads below depend on these types and on equal shapes, so a mismatch has to
  // stop here.
  if (Z.type() != CV_32F || sup.type() != CV_8U || Z.size() != sup.size())
    throw ValueError(
        "extend_dsm: the surface must be float32 heights with a uint8 support of one shape");
  const int H = Z.rows, W = Z.cols;
  const double res = dsm.res, x0 = dsm.x0, y1 = dsm.y1;

  // A trusted cell without a finite height is no known height.
  cv::Mat known(H, W, CV_8U);
  std::vector<float> zk;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const float z = Z.at<float>(r, c);
      const bool k = sup.at<std::uint8_t>(r, c) > 0 && std::isfinite(z);
      known.at<std::uint8_t>(r, c) = k;
      if (k) zk.push_back(z);
    }
  if (zk.size() < 50) return std::nullopt;
  // The outer half percent at each end is left out, so a few stray heights can't widen the range
  // that filled cells are clamped to later. The median serves as the level ground plane for the
  // footprints.
  const double zlo = percentile(std::span<const float>(zk), 0.5);
  const double zhi = percentile(std::span<const float>(zk), 99.5);
  const double z0 = median(std::span<const float>(zk));

  std::vector<Outline> polys;
  for (auto& o : image_footprints(cams, z0, wimg, himg, 0.02, s.FILL_MAX_NADIR))
    if (o) polys.push_back(*o);
  if (polys.empty()) return std::nullopt;
  double minx = polys[0](0, 0), maxx = minx, miny = polys[0](0, 1), maxy = miny;
  for (const auto& p : polys) {
    minx = std::min(minx, p.col(0).minCoeff());
    maxx = std::max(maxx, p.col(0).maxCoeff());
    miny = std::min(miny, p.col(1).minCoeff());
    maxy = std::max(maxy, p.col(1).maxCoeff());
  }
  // Growth is counted in whole cells, so old cells land exactly on new ones and need no
  // resampling. With x0 = 100, minx = 97.3 and res = 0.5, the west side needs 5.4 cells, gets 6,
  // and the new edge lies at 97.
  const long long cl = ceil_int((x0 - minx) / res), cr = ceil_int((maxx - (x0 + W * res)) / res);
  const long long rt = ceil_int((maxy - y1) / res), rb = ceil_int(((y1 - H * res) - miny) / res);
  const long long H2l = H + rt + rb, W2l = W + cl + cr;
  // The product is formed in double so it can't overflow, and both size tests come before the
  // casts to int and before any full-size allocation.
  if ((double)H2l * (double)W2l > s.FILL_MAX_CELLS) return std::nullopt;
  if (H2l > std::numeric_limits<int>::max() / 4 || W2l > std::numeric_limits<int>::max() / 4)
    throw MemoryError("extend_dsm: the extended grid is too large");
  const int H2 = (int)H2l, W2 = (int)W2l;
  const double nx0 = x0 - (double)cl * res, ny1 = y1 + (double)rt * res;
  // The old grid's place inside the new one; known cells are copied in through it and written back
  // through it at the end.
  const cv::Rect win((int)cl, (int)rt, W, H);

  cv::Mat K(H2, W2, CV_8U, cv::Scalar(0));
  known.copyTo(K(win));
  cv::Mat raster(H2, W2, CV_8U, cv::Scalar(0));
  for (const auto& p : polys) {
    std::vector<cv::Point> pts(36);
    // Vertices become whole cell indices, with y flipped because rows run south. One on the far
    // edge may fall just outside the grid, which fillPoly clips.
    for (int k = 0; k < 36; ++k)
      pts[(size_t)k] = {(int)round_half_even((p(k, 0) - nx0) / res),
                        (int)round_half_even((ny1 - p(k, 1)) / res)};
    const cv::Point* pp = pts.data();
    const int npts = 36;
    cv::fillPoly(raster, &pp, &npts, 1, cv::Scalar(1));
  }
  // Known cells count as photographed even if no footprint covers them. OpenCV comparisons give
  // 255 for true, hence the 1/255 scalings further down.
  cv::Mat area = (raster > 0) | (K > 0);  // 255 / 0
  cv::Mat fill = area & (K == 0);
  if (cv::countNonZero(fill) == 0) return std::nullopt;

  // Unknown cells stay zero instead of carrying NaN, so the block sums below take in known heights
  // alone.
  cv::Mat Zfull(H2, W2, CV_32F, cv::Scalar(0));
  {
    cv::Mat w = Zfull(win);
    Z.copyTo(w, known);
  }
  // The block size keeps the longer side of the coarse grid within 1000 blocks: 2500 cells give f
  // = 3 and 834 blocks, and up to 1000 cells give f = 1.
  const int f = (int)std::max(1LL, (long long)std::ceil(std::max(H2, W2) / 1000.0));
  const int hc = (H2 + f - 1) / f, wc = (W2 + f - 1) / f;
  const double cell = res * f;
  cv::Mat Kf;
  K.convertTo(Kf, CV_32F);
  const cv::Mat den = coarse_sum(Kf, f, hc, wc);
  const cv::Mat zsum = coarse_sum(Zfull, f, hc, wc);
  cv::Mat Zc(hc, wc, CV_32F);
  for (int r = 0; r < hc; ++r)
    for (int c = 0; c < wc; ++c) {
      const float d = den.at<float>(r, c);
      // Dividing by the number of known cells, not by f * f, gives the true mean of a partly known
      // block. Blocks with no known cell are NaN and must be skipped through den.
      Zc.at<float>(r, c) = d > 0 ? zsum.at<float>(r, c) / std::max(d, 1e-9f) : kNaN;
    }
  cv::Mat areaf;
  area.convertTo(areaf, CV_32F, 1.0 / 255);
  const cv::Mat areac = coarse_sum(areaf, f, hc, wc) > 0;
  std::vector<double> gxc((size_t)wc), gyc((size_t)hc);
  // These are block centres, hence the half; y falls as the row index grows.
  for (int j = 0; j < wc; ++j) gxc[(size_t)j] = nx0 + (j + 0.5) * cell;
  for (int i = 0; i < hc; ++i) gyc[(size_t)i] = ny1 - (i + 0.5) * cell;

  std::vector<double> kx, ky, kz, kw;
  for (int r = 0; r < hc; ++r)
    for (int c = 0; c < wc; ++c)
      if (den.at<float>(r, c) > 0) {
        kx.push_back(gxc[(size_t)c]);
        ky.push_back(gyc[(size_t)r]);
        kz.push_back(Zc.at<float>(r, c));
        kw.push_back(den.at<float>(r, c));
      }
  // Each block weighs as much as its count of known cells, so a block with one known cell pulls
  // the plane less than a full one.
  const Eigen::Vector3d cp = fit_plane(kx, ky, kz, kw.data());
  cv::Mat base_c(hc, wc, CV_32F);
  for (int r = 0; r < hc; ++r)
    for (int c = 0; c < wc; ++c)
      base_c.at<float>(r, c) = (float)(cp[0] * gxc[(size_t)c] + cp[1] * gyc[(size_t)r] + cp[2]);
  Facts info;
  info.set("source", std::string("plane"));
  {
    // The spread of the known blocks around the plane is recorded even if a DEM later replaces it,
    // so it can be compared with nmad_dem.
    std::vector<double> d;
    for (int r = 0; r < hc; ++r)
      for (int c = 0; c < wc; ++c)
        if (den.at<float>(r, c) > 0)
          d.push_back((double)(Zc.at<float>(r, c) - base_c.at<float>(r, c)));
    info.set("nmad_plane", nmad(d));
  }

  // ------------------------------------------------------------ DEM baseline
  bool use_dem = false;
  // The plane is already in base_c and is overwritten only in the last branch, after the tests
  // have passed. A refusal or an exception on the way therefore leaves a complete plane baseline
  // to go on with.
  if (dem.given()) {
    bool has_reason = false;
    auto reason = [&](const std::string& t) {
      info.set("dem_reason", t);
      has_reason = !t.empty();
    };
    try {
      // Thrown into the handler below, so a frame error recorded earlier is reported like a DEM
      // that failed to load.
      if (!dem.error.empty()) throw RuntimeError(dem.error);
      std::optional<std::string> dpath = dem.path;
      // A download callable takes precedence over a given path. Grid coordinates are relative to
      // the frame, so e0 and n0 are added before the corners are transformed.
      if (dem.download) {
        const double e[2] = {nx0 + frame.e0, nx0 + W2 * res + frame.e0};
        const double n[2] = {ny1 - H2 * res + frame.n0, ny1 + frame.n0};
        const auto b = lonlat_box(frame.epsg, e, n);
        dpath = dem.download(b[0], b[1], b[2], b[3]);
      }
      // When no path comes back, the plane stays without a reason being set, and so without a
      // message.
      if (dpath && !dpath->empty()) {
        const cv::Mat D = raster::read_dem(*dpath, frame.epsg, frame.e0, frame.n0, nx0, ny1, cell, hc, wc);
        long long n_area = 0, n_cov = 0, n_both = 0;
        for (int r = 0; r < hc; ++r)
          for (int c = 0; c < wc; ++c) {
            const bool fin = std::isfinite(D.at<float>(r, c));
            if (areac.at<std::uint8_t>(r, c)) {
              ++n_area;
              n_cov += fin;
            }
            n_both += fin && den.at<float>(r, c) > 0;
          }
        const double cov = n_area ? (double)n_cov / (double)n_area : 0.0;
        // The DEM under each 3D point; NaN beyond the outer cell centres or next to a gap.
        std::vector<double> px, py, pz, pd;
        for (Eigen::Index i = 0; i < frame.X.rows(); ++i) {
          // Subtracting 0.5 turns a position into an index between block centres. With cell = 2
          // and nx0 = 0, a point at x = 3 gives 1.0, the centre of the second block.
          const double rr = (ny1 - frame.X(i, 1)) / cell - 0.5,
                       cc = (frame.X(i, 0) - nx0) / cell - 0.5;
          // Written as a negated test so that NaN coordinates, which fail every comparison, are
          // skipped as well.
          if (!(rr >= 0 && cc >= 0 && rr <= hc - 1 && cc <= wc - 1)) continue;
          const int r0 = (int)std::floor(rr), c0 = (int)std::floor(cc);
          const int r1 = std::min(r0 + 1, hc - 1), c1 = std::min(c0 + 1, wc - 1);
          const double ar = rr - r0, ac = cc - c0;
          const double a = D.at<float>(r0, c0), b = D.at<float>(r0, c1), c = D.at<float>(r1, c0),
                       d = D.at<float>(r1, c1);
          // A NaN neighbour makes the result NaN even when its weight is zero, so any gap among
          // the four blocks drops the point.
          const double v =
              (float)((a * (1 - ac) + b * ac) * (1 - ar) + (c * (1 - ac) + d * ac) * ar);
          if (!std::isfinite(v)) continue;
          px.push_back(frame.X(i, 0));
          py.push_back(frame.X(i, 1));
          pz.push_back(frame.X(i, 2));
          pd.push_back(v);
        }
        // Two separate demands: the DEM must cover enough of the photographed blocks, and at least
        // 20 blocks must have both a DEM value and a known height to compare.
        if (cov < s.FILL_DEM_MIN_COVER || n_both < 20) {
          reason("DEM chỉ phủ " + py_format(cov * 100, ".0f") + "% vùng có ảnh");
        } else {
          Eigen::Vector3d dp;
          HoldOut ho;
          // With 50 or more usable 3D points the correction is fitted on them directly,
          // unweighted. With fewer, the coarse blocks that have both heights stand in, weighted by
          // their known cells.
          if (px.size() >= 50) {
            std::vector<double> dz(px.size());
            for (size_t i = 0; i < px.size(); ++i) dz[i] = pz[i] - pd[i];
            // The plane is fitted to height minus DEM, so adding it to the DEM removes a level
            // offset and a tilt together.
            dp = fit_plane(px, py, dz, nullptr);
            ho = cv_extrap(px, py, pz, pd.data(), nullptr);
            info.set("cv_ref", std::string("fennik"));
          } else {
            std::vector<double> bx, by, bz, bd, bdz, bw;
            for (int r = 0; r < hc; ++r)
              for (int c = 0; c < wc; ++c) {
                const float dv = D.at<float>(r, c);
                if (!(den.at<float>(r, c) > 0 && std::isfinite(dv))) continue;
                bx.push_back(gxc[(size_t)c]);
                by.push_back(gyc[(size_t)r]);
                bz.push_back(Zc.at<float>(r, c));
                bd.push_back(dv);
                bdz.push_back((double)(Zc.at<float>(r, c) - dv));
                bw.push_back(den.at<float>(r, c));
              }
            dp = fit_plane(bx, by, bdz, bw.data());
            ho = cv_extrap(bx, by, bz, bd.data(), bw.data());
            info.set("cv_ref", std::string("dsm"));
          }
          cv::Mat base_d(hc, wc, CV_32F);
          std::vector<double> resid;
          for (int r = 0; r < hc; ++r)
            for (int c = 0; c < wc; ++c) {
              // A gap in the DEM stays NaN here and is handled when the baseline is adopted.
              const float v = (float)((double)D.at<float>(r, c) +
                                      (dp[0] * gxc[(size_t)c] + dp[1] * gyc[(size_t)r] + dp[2]));
              base_d.at<float>(r, c) = v;
              if (den.at<float>(r, c) > 0 && std::isfinite(D.at<float>(r, c)))
                resid.push_back((double)(Zc.at<float>(r, c) - v));
            }
          // The offset is reported at the middle of the grid, since dp[2] alone is the correction
          // at the coordinate origin, which may lie far from it.
          double mgx = 0, mgy = 0;
          for (double v : gxc) mgx += v;
          for (double v : gyc) mgy += v;
          mgx /= (double)wc;
          mgy /= (double)hc;
          const double tilt = std::hypot(dp[0], dp[1]);
          info.set("nmad_dem", nmad(resid));
          info.set("dem_offset", dp[0] * mgx + dp[1] * mgy + dp[2]);
          info.set("dem_tilt", tilt);
          info.set("dem_cover", cov);
          info.set("cv_plane", ho.plane ? FactValue(*ho.plane) : FactValue());
          info.set("cv_dem", ho.dem ? FactValue(*ho.dem) : FactValue());
          // Tilt is a slope, rise over run, and is turned into degrees for the message only: 0.1
          // prints as 6.
          if (tilt > s.FILL_DEM_MAX_TILT) {
            reason("DEM lệch nghiêng " + py_format(std::atan(tilt) * 180.0 / M_PI, ".0f") +
                   "° so với độ cao dựng được (sai tệp / sai vùng?)");
          } else if (ho.dem && ho.plane && *ho.dem > *ho.plane + 0.5) {
            // The DEM is refused only if its hold-out error exceeds the plane's by more than 0.5:
            // 2.0 against 1.6 passes, 2.2 against 1.6 does not. If no sector could be scored, this
            // test is passed over.
            reason("thử che bớt vùng có độ cao rồi đoán lại, DEM đoán kém hơn mặt phẳng (lệch " +
                   py_format(*ho.dem, ".1f") + " m so với " + py_format(*ho.plane, ".1f") +
                   " m): DEM vùng này không khớp hình dạng địa hình dựng được");
          } else {
            for (int r = 0; r < hc; ++r)
              for (int c = 0; c < wc; ++c) {
                // Blocks where the DEM has no value keep the plane's height, so the baseline has
                // no holes.
                const float v = base_d.at<float>(r, c);
                if (std::isfinite(v)) base_c.at<float>(r, c) = v;
              }
            info.set("source", std::string("dem"));
            use_dem = true;
          }
        }
      }
    } catch (const std::exception& e) {
      // PassThrough is not derived from std::exception, so only a dynamic_cast on the caught
      // object can find it. The bare throw keeps the original exception type for the host.
      if (dynamic_cast<const PassThrough*>(&e)) throw;
      reason(std::string("không đọc / tải được DEM (") + e.what() + ")");
    }
    if (has_reason) {
      for (const auto& [k, v] : info.items())
        if (k == "dem_reason")
          report(say, "  Không dùng DEM để lấp độ cao: " + std::get<std::string>(v) +
                          "; lấp bằng mặt phẳng nghiêng");
    }
  }

  // ------------------------------------------------------------ residual spreading
  cv::Mat num(hc, wc, CV_32F, cv::Scalar(0)), Rc(hc, wc, CV_32F, cv::Scalar(0));
  // Marks blocks whose residual is settled. Known blocks start settled and keep their own residual
  // through the spreading.
  cv::Mat done(hc, wc, CV_8U, cv::Scalar(0));
  for (int r = 0; r < hc; ++r)
    for (int c = 0; c < wc; ++c) {
      const float d = den.at<float>(r, c);
      if (d > 0) {
        num.at<float>(r, c) = (Zc.at<float>(r, c) - base_c.at<float>(r, c)) * d;
        Rc.at<float>(r, c) = num.at<float>(r, c) / d;
        done.at<std::uint8_t>(r, c) = 1;
      }
    }
  // A block needs blurred support above a thousandth of a full block's f * f cells; with f = 3
  // that is 0.009. Below this the quotient would rest on almost no data.
  const double thr = (0.001 * f) * f;
  // Blurring residual times weight and weight alone, then dividing, gives a weighted mean of
  // nearby known residuals. The radius doubles each round and a block takes the first value that
  // reaches it, so close neighbours win over distant ones. Blocks still unreached at the end keep
  // a zero residual, which is the bare baseline.
  for (double sg = 1.0; cv::countNonZero(done) < hc * wc && sg < 4.0 * std::max(hc, wc); sg *= 2) {
    cv::Mat n_, d_;
    cv::GaussianBlur(num, n_, cv::Size(0, 0), sg);
    cv::GaussianBlur(den, d_, cv::Size(0, 0), sg);
    for (int r = 0; r < hc; ++r)
      for (int c = 0; c < wc; ++c) {
        std::uint8_t& dn = done.at<std::uint8_t>(r, c);
        if (!dn && d_.at<float>(r, c) > thr) {
          Rc.at<float>(r, c) = n_.at<float>(r, c) / d_.at<float>(r, c);
          dn = 1;
        }
      }
  }
  if (use_dem) {
    // distanceTransform measures to the nearest zero pixel, so known blocks have to be the zeros.
    cv::Mat unknown = den <= 0;  // 255 off the known cells
    cv::Mat dist;
    cv::distanceTransform(unknown, dist, cv::DIST_L2, 5);
    const float fc = (float)cell, decay = (float)s.FILL_DEM_DECAY_M;
    for (int r = 0; r < hc; ++r)
      for (int c = 0; c < wc; ++c) {
        // Away from known heights the DEM is trusted more and the local residual fades: at a
        // distance of FILL_DEM_DECAY_M about 37% is left. Known blocks have distance zero and keep
        // all of it. With the plane there is no fading.
        const float dm = dist.at<float>(r, c) * fc;
        Rc.at<float>(r, c) *= std::exp(-dm / decay);
      }
  }
  if (f > 1) cv::GaussianBlur(Rc, Rc, cv::Size(0, 0), 1.5);
  cv::Mat Zn = full(base_c, f, H2, W2) + full(Rc, f, H2, W2);
  // An extrapolated plane can run off without limit, so it is held to the known range. A DEM can
  // show real hills and valleys beyond that range and gets 300 more each way.
  const float lo = (float)(use_dem ? zlo - 300 : zlo), hi = (float)(use_dem ? zhi + 300 : zhi);
  for (int r = 0; r < H2; ++r) {
    float* p = Zn.ptr<float>(r);
    for (int c = 0; c < W2; ++c) p[c] = std::min(std::max(p[c], lo), hi);
  }
  {
    // Done after smoothing and clamping, so known heights come out unchanged, including those
    // outside the percentile range.
    cv::Mat w = Zn(win);
    Z.copyTo(w, known);
  }

  // The early return on an empty fill guarantees at least one area cell and one filled cell, so
  // these starting values are always replaced.
  int rmin = H2, rmax = -1, cmin = W2, cmax = -1;
  float zmin = std::numeric_limits<float>::infinity(), zmax = -zmin;
  for (int r = 0; r < H2; ++r) {
    const std::uint8_t* ar = area.ptr<std::uint8_t>(r);
    const std::uint8_t* fr = fill.ptr<std::uint8_t>(r);
    const float* zr = Zn.ptr<float>(r);
    for (int c = 0; c < W2; ++c) {
      if (ar[c]) {
        rmin = std::min(rmin, r), rmax = std::max(rmax, r);
        cmin = std::min(cmin, c), cmax = std::max(cmax, c);
      }
      if (fr[c]) zmin = std::min(zmin, zr[c]), zmax = std::max(zmax, zr[c]);
    }
  }
  info.set("zmin", (double)zmin);
  info.set("zmax", (double)zmax);

  Extended out;
  out.dsm.x0 = nx0;
  out.dsm.y1 = ny1;
  out.dsm.res = res;
  out.dsm.Z = Zn;
  area.convertTo(out.dsm.support, CV_8U, 1.0 / 255);
  fill.convertTo(out.fill, CV_32F, 1.0 / 255);
  // The largest indices get one more cell because the box follows outer cell edges: with nx0 = 97,
  // res = 0.5 and columns 2 to 4 it runs from 98 to 99.5.
  out.box = {nx0 + cmin * res, nx0 + (cmax + 1) * res, ny1 - (rmax + 1) * res, ny1 - rmin * res};
  out.info = std::move(info);
  return out;
}

bool dem_prior_needed(bool dem_given, const cv::Mat& support) {
  return dem_given && cv::countNonZero(support) < support.rows * support.cols;
}

Prior dem_prior(const CameraSet& cams, const Frame& frame, const Dsm& dsm0,
                std::span<const double> wimg, std::span<const double> himg, const DemSource& dem,
                const Progress& say, const Settings& s) {
  Prior p;
  auto ext = extend_dsm(cams, frame, dsm0, wimg, himg, dem, say, s);
  // Both members stay empty if there was no extension; if it kept the plane, the facts are
  // returned without heights, so the caller can still see why.
  if (!ext) return p;
  bool adopted = false;
  for (const auto& [k, v] : ext->info.items())
    if (k == "source") adopted = std::get<std::string>(v) == "dem";
  if (!adopted) {
    p.info = std::move(ext->info);
    return p;
  }
  const int H = dsm0.Z.rows, W = dsm0.Z.cols;
  // The extended grid was shifted by whole cells, so these quotients are whole numbers apart from
  // rounding error, which the rounding removes.
  const long long r0 = (long long)round_half_even((ext->dsm.y1 - dsm0.y1) / dsm0.res);
  const long long c0 = (long long)round_half_even((dsm0.x0 - ext->dsm.x0) / dsm0.res);
  // Copying a cv::Mat header shares its pixels; without the clone the writes below would change
  // the caller's surface.
  cv::Mat Z = dsm0.Z.clone();
  long long far = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (dsm0.support.at<std::uint8_t>(r, c) == 0) {
        Z.at<float>(r, c) = ext->dsm.Z.at<float>((int)(r0 + r), (int)(c0 + c));
        ++far;
      }
  ext->info.set("prior_frac", (double)far / ((double)H * (double)W));
  p.Z = std::move(Z);
  p.info = std::move(ext->info);
  return p;
}

}  // namespace velmora::lumarch
