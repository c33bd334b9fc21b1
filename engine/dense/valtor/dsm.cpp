// The DSM from depth maps.
#include "dense/valtor/dsm.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "dense/sorvil/fuse_rows.hpp"
#include "dense/valtor/grid.hpp"
#include "dense/valtor/idw.hpp"

namespace velmora::valtor {

// The values are copied into the closures, so a later change to the settings object does not reach
// services already made. done stays empty, which build_dsm tests before calling it.
DsmServices engine_dsm_services(const lumarch::Settings& lumarch) {
  const double res = lumarch.DSM_RES, outlier = lumarch.OUTLIER_M;
  const double support = lumarch::Settings{}.SUPPORT_M;
  DsmServices sv;
  sv.build_unlimited = [=](const lumarch::Points& P) { return lumarch::build_dsm(P, 5.0, res, 1000000000.0, outlier); };
  sv.build_default = [=](const lumarch::Points& P) { return lumarch::build_dsm(P, 5.0, res, support, outlier); };
  sv.sample = [](const lumarch::Dsm& g, const float* gx, const float* gy, size_t n, float* z, std::uint8_t* sup) {
    lumarch::sample_dsm<float>(g, {gx, n}, {gy, n}, z, sup);
  };
  return sv;
}

// Works in layers. A rough surface from the sparse points gates the depth pixels, the accepted
// ones are splatted and gap-filled, and cells that stay empty take the base or sparse-point
// surface, then the median height. All grids share one layout, row 0 at the north edge y1 and
// column 0 at the west edge x0.
DsmResult build_dsm(const lumarch::Points& Xin, const std::vector<DepthImage>& all,
                    const DsmRequest& req, const Settings& s, const DsmServices& sv,
                    const Progress& progress) {
  std::vector<DepthImage> images;
  for (const DepthImage& im : all) {
    // This test comes before the shape check, so an image with a blank mask is skipped even when
    // its depth map has another size.
    if (im.mask.empty() || cv::countNonZero(im.mask.reshape(1, 1)) == 0) continue;
    if (im.depth.size() != im.mask.size()) throw ValueError("mask and depth map must share one shape");
    images.push_back(im);
  }
  // Sparse points with a non-finite coordinate would make the extent undefined.
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < Xin.rows(); ++i)
    if (Xin.row(i).allFinite()) rows.push_back(i);
  if (rows.empty()) throw ValueError("zero-size array to reduction operation minimum which has no identity");
  lumarch::Points X((Eigen::Index)rows.size(), 3);
  for (size_t k = 0; k < rows.size(); ++k) X.row((Eigen::Index)k) = Xin.row(rows[k]);

  const double x0 = X.col(0).minCoeff() - s.MARGIN_M, x1 = X.col(0).maxCoeff() + s.MARGIN_M;
  const double y0 = X.col(1).minCoeff() - s.MARGIN_M, y1 = X.col(1).maxCoeff() + s.MARGIN_M;
  // A cell size from the caller bypasses the limits in cell_size, so the memory check below is
  // what bounds the grid in that case.
  const double res = req.res ? *req.res : cell_size(x1 - x0, y1 - y0, req.depth_res, s);
  const double fW = std::ceil((x1 - x0) / res), fH = std::ceil((y1 - y0) / res);
  {
    // About a dozen grids of four bytes a cell live at once, with the accumulator's
    // twenty bytes a cell.
    const double need = fW * fH * 68.0;
    const double have = (double)lumarch::free_memory_bytes();
    constexpr double lim = (double)std::numeric_limits<int>::max() / 4;
    // The comparisons are negated so that a NaN size is refused as well, and they run on doubles
    // before the conversion to int, which a huge grid would overflow. A grid of 10000 x 10000
    // cells needs 6.8 GB.
    if (!(need <= have) || !(fW <= lim && fH <= lim && fW * fH <= lim))
      throw MemoryError("build_dsm: a grid of " + py_format(fW, ".0f") + "×" + py_format(fH, ".0f") +
                        " cells at " + py_repr(res) + " m needs about " + py_format(need / 1e9, ".1f") +
                        " GB, more than the " + py_format(have / 1e9, ".1f") +
                        " GB of free memory or the image library's sizes; use a coarser res");
  }
  const int W = (int)fW, H = (int)fH;
  std::vector<double> zc((size_t)X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) zc[(size_t)i] = X(i, 2);
  // The median height has two uses: the accumulator sums heights relative to it, and cells that no
  // surface supports receive it at the end.
  const double zg = median(std::span<const double>(zc));

  cv::Mat gx(H, W, CV_32F), gy(H, W, CV_32F);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      // Positions are cell centres: with x0 = 100 and res = 0.5, column 0 lies at 100.25. Rows run
      // southwards, so y falls as i grows.
      gx.at<float>(i, j) = (float)(x0 + (j + 0.5) * res);
      gy.at<float>(i, j) = (float)(y1 - (i + 0.5) * res);
    }
  const size_t ncell = (size_t)W * H;
  cv::Mat zs_ext(H, W, CV_32F);
  {
    // The rough surface is wanted under every cell, so its support flags are discarded. The scope
    // frees the intermediate DSM before the large buffers below are filled.
    const lumarch::Dsm ext = sv.build_unlimited(X);
    std::vector<std::uint8_t> unused(ncell);
    sv.sample(ext, gx.ptr<float>(0), gy.ptr<float>(0), ncell, zs_ext.ptr<float>(0), unused.data());
  }

  // distanceTransform measures to the nearest zero pixel, so cells holding a sparse point are 0
  // and the rest 255. The result is in cells until it is multiplied by res.
  cv::Mat pm(H, W, CV_8U, cv::Scalar(255));
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const double fc = std::trunc((X(i, 0) - x0) / res), fr = std::trunc((y1 - X(i, 1)) / res);
    // A point exactly on the east or south edge would index one past the last cell, so it is
    // clamped into the grid.
    const int c = (int)std::clamp(fc, 0.0, (double)(W - 1)), r = (int)std::clamp(fr, 0.0, (double)(H - 1));
    pm.at<std::uint8_t>(r, c) = 0;
  }
  cv::Mat dist;
  cv::distanceTransform(pm, dist, cv::DIST_L2, cv::DIST_MASK_5, CV_32F);
  dist *= (float)res;

  const std::vector<double> pq = percentile(std::span<const double>(zc), std::vector<double>{99.0, 1.0, 0.5, 99.5});
  const double spread = pq[0] - pq[1];
  // A quarter of the height spread between the 1st and 99th percentiles, but at least
  // OUTLIER_CAP_M: a spread of 80 m allows 20 m when that constant is smaller.
  const double cap = 0.25 * spread > s.OUTLIER_CAP_M ? 0.25 * spread : s.OUTLIER_CAP_M;
  cv::Mat tol(H, W, CV_32F);
  const float capf = (float)cap, perf = (float)s.TOL_PER_M;
  // The permitted deviation from the rough surface grows with the distance to the nearest sparse
  // point, since the surface is only interpolated there. The flat index relies on these freshly
  // allocated grids being continuous.
  for (size_t k = 0; k < ncell; ++k) tol.ptr<float>(0)[k] = capf + perf * dist.ptr<float>(0)[k];
  dist.release();
  const double zlo = pq[2], zhi = pq[3], rel = zhi - zlo;
  // The window extends past the 0.5 and 99.5 percentiles by a tenth of their range, at least 10 m:
  // heights from 0 to 200 m give -20 to 220 m.
  const double margin = std::isnan(rel) ? 10.0 : std::max(0.1 * rel, 10.0);
  const double lo = zlo - margin, hi = zhi + margin;

  IdwRef ref;
  ref.zs = zs_ext;
  ref.cap = tol;
  Idw acc(x0, y1, W, H, res, zg, ref);
  // Scratch rows shared by all images; they are resized for each one and overwritten row by row.
  std::vector<double> ax, ay, rz, rax, P0, P1, P2;
  for (const DepthImage& im : images) {
    const sorvil::View& v = im.cam;
    const size_t nk = (size_t)cv::countNonZero(im.mask.reshape(1, 1));
    std::vector<double> px, py;
    std::vector<float> pz;
    px.reserve(nk);
    py.reserve(nk);
    pz.reserve(nk);
    long long out = 0;
    // The ray factors of every column and row, computed once.
    const size_t w = (size_t)im.mask.cols;
    ax.resize(w);
    ay.resize((size_t)im.mask.rows);
    for (int c = 0; c < im.mask.cols; ++c) ax[(size_t)c] = (c - v.cx()) / v.fx();
    for (int r = 0; r < im.mask.rows; ++r) ay[(size_t)r] = (r - v.cy()) / v.fy();
    for (std::vector<double>* b : {&rz, &rax}) b->resize(w + 1);
    for (std::vector<double>* b : {&P0, &P1, &P2}) b->resize(w);
    sorvil::rows::Cam cam{};
    // Flattens the rotation row by row, so a = 5 is row 1, column 2.
    for (int a = 0; a < 9; ++a) cam.R[a] = v.Rcw()(a / 3, a % 3);
    for (int a = 0; a < 3; ++a) cam.C[a] = v.C()(a);
    for (int r = 0; r < im.mask.rows; ++r) {
      const std::uint8_t* mp = im.mask.ptr<std::uint8_t>(r);
      const float* dp = im.depth.ptr<float>(r);
      // The row's kept pixels back-projected in one pass, then the height window.
      int kept = 0;
      for (int c = 0; c < im.mask.cols; ++c) {
        rz[(size_t)kept] = dp[c];  // taken only where the pixel is kept (no branch on the mask)
        rax[(size_t)kept] = ax[(size_t)c];
        // The slot advances only for a kept pixel, so the next pixel overwrites a dropped one: a
        // mask of 1, 0, 1 leaves columns 0 and 2 in slots 0 and 1.
        kept += mp[c] != 0;
      }
      if (kept == 0) continue;
      sorvil::rows::world_points(cam, ay[(size_t)r], rax.data(), rz.data(), kept, P0.data(), P1.data(), P2.data());
      for (size_t i = 0; i < (size_t)kept; ++i) {
        // Written as a negation so that a NaN height counts as outside the window.
        if (!(P2[i] >= lo && P2[i] <= hi)) {
          ++out;
          continue;
        }
        px.push_back(P0[i]);
        py.push_back(P1[i]);
        pz.push_back((float)P2[i]);
      }
    }
    // Points cut by the height window join the same counter that flush raises for points too far
    // from the rough surface, so the message below reports both together.
    acc.n_rejected += out;
    acc.add(std::move(px), std::move(py), std::move(pz), s.FLUSH_POINTS);
  }
  // result flushes what is still buffered, so n_points and n_rejected are final only after this
  // call and the message must follow it.
  cv::Mat Z = acc.result(req.min_points);
  size_t nraw = 0;
  for (size_t k = 0; k < ncell; ++k) nraw += std::isfinite(Z.ptr<float>(0)[k]);
  if (progress)
    progress("  DSM từ đám mây SORVIL: " + py_format((double)acc.n_points / 1000000.0, ".0f") +
             " triệu điểm (bỏ " + py_format((double)acc.n_rejected / 1000000.0, ".1f") +
             " triệu điểm lệch quá " + py_format(cap, ".0f") + " m + " + py_format(s.TOL_PER_M, "g") +
             " m mỗi mét cách điểm Fennik so với bề mặt thô), ô " + py_format(res, ".2f") + " m (" +
             std::to_string(W) + "×" + std::to_string(H) + "), " +
             py_format(100.0 * ((double)nraw / (double)ncell), ".0f") + "% ô có điểm");
  // tol, acc.ref and ref hold handles to the same tolerance grid, and its memory is freed only
  // when all three let go. zs_ext keeps its own handle because the median step still reads it.
  tol.release();
  acc.ref.reset();
  ref = IdwRef{};

  Z = gapfill(Z, s.FILL_STEPS);
  std::vector<std::uint8_t> valid(ncell);
  size_t nvalid = 0;
  // Validity is taken after gap filling, so filled cells count as covered, unlike nraw, which
  // counts cells with points of their own.
  for (size_t k = 0; k < ncell; ++k) nvalid += valid[k] = std::isfinite(Z.ptr<float>(0)[k]);
  const int k = median_size(res, s);
  cv::Mat Zm(H, W, CV_32F);
  // The median filter needs a finite value in every cell, so empty ones borrow the rough surface.
  // It only serves as neighbourhood here: the output reads Zm at valid cells alone.
  for (size_t q = 0; q < ncell; ++q) Zm.ptr<float>(0)[q] = valid[q] ? Z.ptr<float>(0)[q] : zs_ext.ptr<float>(0)[q];
  if (k >= 3) {
    cv::Mat f;
    // medianBlur takes float images only with a window of 3 or 5, which is why median_size stops
    // at 5.
    cv::medianBlur(Zm, f, k);
    Zm = f;
  }

  cv::Mat zb(H, W, CV_32F);
  std::vector<std::uint8_t> sb(ncell);
  if (req.base) {
    sv.sample(*req.base, gx.ptr<float>(0), gy.ptr<float>(0), ncell, zb.ptr<float>(0), sb.data());
  } else {
    const lumarch::Dsm fb = sv.build_default(X);
    sv.sample(fb, gx.ptr<float>(0), gy.ptr<float>(0), ncell, zb.ptr<float>(0), sb.data());
  }
  DsmResult out;
  out.x0 = x0;
  out.y1 = y1;
  out.res = res;
  out.Z = cv::Mat(H, W, CV_32F);
  out.support = cv::Mat(H, W, CV_8U);
  size_t nsup = 0;
  const float zgf = (float)zg;
  for (size_t q = 0; q < ncell; ++q) {
    const bool sbq = sb[q] != 0;
    const bool sup = valid[q] || sbq;
    nsup += sup;
    // Order of preference: the filtered depth surface, then the fallback where it has support,
    // then the median height, which is marked as unsupported.
    out.Z.ptr<float>(0)[q] = valid[q] ? Zm.ptr<float>(0)[q] : sbq ? zb.ptr<float>(0)[q] : zgf;
    out.support.ptr<std::uint8_t>(0)[q] = sup ? 1 : 0;
  }
  out.sorvil_frac = (double)nvalid / (double)ncell;
  out.support_frac = (double)nsup / (double)ncell;
  if (sv.done) sv.done(res, out.sorvil_frac, out.support_frac, req.base.has_value());
  // Every valid cell is also a supported one, so nsup - nvalid cannot wrap below zero; it counts
  // the cells that only the base covers. The max avoids dividing by zero when nothing is
  // supported.
  if (req.base && progress)
    progress("  DSM lai: " + py_format(100.0 * out.sorvil_frac, ".0f") + "% ô từ SORVIL, " +
             py_format(100.0 * (double)(nsup - nvalid) / (double)std::max(nsup, (size_t)1), ".0f") +
             "% vùng có DSM lấy từ quét mặt phẳng ở chỗ SORVIL không khớp được");
  return out;
}

}  // namespace velmora::valtor
