/*
 * Replaces rough, low-texture patches of a height grid by planes. Candidate cells are labelled
 * into regions; each region that passes the size, rim and height checks becomes a Cand, and the
 * water threshold is settled from all of them before any is judged. Each candidate is then taken
 * as water, as dry ground or skipped, and its plane goes into full-size grids shared by the later
 * steps. The heights change only at the end, in a cloned grid: planes inside, a blend around them,
 * then low shore cells raised. Point cells are computed once and serve both the levelness test and
 * the water level.
 */
#include "photo/lumarch/repair/flatten.hpp"

#include <Eigen/SVD>
#include <Eigen/LU>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/grid.hpp"
#include "base/stats.hpp"

namespace velmora::lumarch {

namespace {

using Mat3 = Eigen::Matrix<double, Eigen::Dynamic, 3>;

// Minimum-norm least squares by singular values, those below eps x max(rows, 3) x the
// largest counting as zero.
Eigen::Vector3d lstsq(const Mat3& A, const Eigen::VectorXd& b) {
  Eigen::JacobiSVD<Mat3> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
  // The cutoff is relative: with 100 rows it is about 2.2e-14 of the largest singular value.
  // Points lying on one line thus still give a finite plane, without a huge slope across that
  // line.
  svd.setThreshold(std::numeric_limits<double>::epsilon() *
                   (double)std::max<Eigen::Index>(A.rows(), 3));
  return svd.solve(b);
}

double pct(const std::vector<double>& v, double q) {
  return percentile(std::span<const double>(v), q);
}

// Window [a0, a1) x [b0, b1) of `lab` equal to `label`, as a 0/1 mask.
cv::Mat region_mask(const cv::Mat& lab, int label, int a0, int a1, int b0, int b1) {
  // The window must already be clamped to the grid, since at<> does no bounds check in release
  // builds. Mask indices are relative to (a0, b0).
  cv::Mat m(a1 - a0, b1 - b0, CV_8U);
  for (int r = a0; r < a1; ++r)
    for (int c = b0; c < b1; ++c) m.at<uint8_t>(r - a0, c - b0) = lab.at<int>(r, c) == label;
  return m;
}

long long round_int(double x) { return round_half_even_int(x); }

}  // namespace

PointCells point_cells(const Eigen::Ref<const Points>& X, double x0, double y1, double res, int H,
                       int W) {
  PointCells p;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    // Columns grow with x from x0, rows grow downward from y1, so a larger y gives a smaller row.
    const double fc = (X(i, 0) - x0) / res, fr = (y1 - X(i, 1)) / res;
    if (!(std::isfinite(fc) && std::isfinite(fr))) continue;
    const double tc = std::trunc(fc), tr = std::trunc(fr);
    // Compared as doubles before the cast, so a huge coordinate can't overflow int. Truncation
    // sends -0.4 to cell 0, so points less than one cell beyond the left or top edge are kept.
    if (tr < 0 || tr >= H || tc < 0 || tc >= W) continue;
    p.pr.push_back((int)tr);
    p.pc.push_back((int)tc);
    // Only x and y were checked; a non-finite height is stored as it is, and code reading pz has
    // to filter it.
    p.pz.push_back(X(i, 2));
  }
  return p;
}

std::optional<std::vector<uint8_t>> level_shore(const Settings& s, const cv::Mat& lab, int k,
                                                const cv::Vec4i& box, double res,
                                                const PointCells& p) {
  const int H = lab.rows, W = lab.cols;
  const int r0 = box[0], r1 = box[1], c0 = box[2], c1 = box[3];
  const size_t np = p.pr.size();
  std::vector<uint8_t> q;
  bool found = false;
  // Each pass rebuilds the band from scratch with a wider outer edge and the same inner edge. A
  // SHORE_M of 5 would try 5, 10 and 20 m, stopping at the first with enough points.
  for (int mult : {1, 2, 4}) {
    const double sm = s.SHORE_M * mult;
    // One cell more than the dilation radius, so the window cuts the band off only at the grid
    // border.
    const int pad = (int)std::ceil(sm / res) + 1;
    const int a0 = std::max(r0 - pad, 0), a1 = std::min(r1 + pad, H);
    const int b0 = std::max(c0 - pad, 0), b1 = std::min(c1 + pad, W);
    cv::Mat regw = region_mask(lab, k + 1, a0, a1, b0, b1);
    cv::Mat outer = grid::binary_dilation(regw, (int)round_int(sm / res));
    // At least one cell, so that on a coarse grid the region's own cells and their direct
    // neighbours still stay out of the band.
    cv::Mat inner = grid::binary_dilation(regw, (int)std::max(1LL, round_int(2.0 / res)));
    // One flag per entry of p, in the same order; the caller indexes its points with it.
    q.assign(np, 0);
    long long count = 0;
    for (size_t i = 0; i < np; ++i) {
      const int r = p.pr[i], c = p.pc[i];
      if (r < a0 || r >= a1 || c < b0 || c >= b1 || !std::isfinite(p.pz[i])) continue;
      if (outer.at<uint8_t>(r - a0, c - b0) && !inner.at<uint8_t>(r - a0, c - b0)) {
        q[i] = 1;
        ++count;
      }
    }
    if (count >= s.SHORE_MIN_PTS) {
      found = true;
      break;
    }
  }
  // Too few points even in the widest band gives the same answer as a tilted shore, so the caller
  // drops the water reading in both cases.
  if (!found) return std::nullopt;
  std::vector<double> z;
  std::vector<size_t> at;
  for (size_t i = 0; i < np; ++i)
    if (q[i]) {
      z.push_back(p.pz[i]);
      // Maps a position in z back to its point in p; kept then indexes z, so a point's cell is
      // reached through at[kept[j]].
      at.push_back(i);
    }
  // The higher 40 % of the band is dropped so that things standing above the shore don't tilt the
  // plane.
  const double p60 = pct(z, 60.0);
  std::vector<size_t> kept;
  for (size_t j = 0; j < z.size(); ++j)
    if (z[j] <= p60) kept.push_back(j);
  const Eigen::Index n = (Eigen::Index)kept.size();
  Mat3 A(n, 3);
  Eigen::VectorXd zk(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const size_t i = at[kept[(size_t)j]];
    A(j, 0) = p.pc[i] * res;
    A(j, 1) = p.pr[i] * res;
    A(j, 2) = 1.0;
    zk(j) = z[kept[(size_t)j]];
  }
  const Eigen::Vector3d cf = lstsq(A, zk);
  // Slope times the box diagonal, in height units: a slope of 0.01 over a box of 60 x 80 cells at
  // 0.5 m gives 0.01 x 100 x 0.5 = 0.5.
  const double drop =
      std::hypot(cf(0), cf(1)) * std::hypot((double)(r1 - r0), (double)(c1 - c0)) * res;
  const Eigen::VectorXd e = zk - A * cf;
  std::vector<double> ev(e.data(), e.data() + e.size());
  const double spread = pct(ev, 95.0) - pct(ev, 5.0);
  if (drop <= spread) return q;
  // Three coefficients are fitted, so three points or fewer leave no degrees of freedom for the
  // variance below, which divides by n - 3.
  if (n <= 3) return q;
  const double s2 = e.dot(e) / (double)(n - 3);
  const Eigen::Matrix3d AtA = A.transpose() * A;
  Eigen::FullPivLU<Eigen::Matrix3d> lu(AtA);
  if (!lu.isInvertible()) return q;
  // Covariance of the two slopes alone: the inverse is taken of the full 3 x 3 matrix first, so
  // the uncertainty of the offset is accounted for.
  const Eigen::Matrix2d cov = s2 * lu.inverse().topLeftCorner<2, 2>();
  Eigen::FullPivLU<Eigen::Matrix2d> lc(cov);
  if (!lc.isInvertible()) return q;
  const Eigen::Vector2d g(cf(0), cf(1));
  // Squared slope measured in units of its own uncertainty; noisy or few points make it small, and
  // the shore then passes as level.
  const double wald = g.dot(lc.solve(g));
  if (wald <= s.CHI2_2_95) return q;
  return std::nullopt;
}

FlattenResult flatten_lowtex(const Settings& s, const Adaptive& a, const FlattenInput& in) {
  FlattenResult out;
  const cv::Mat& Z = in.dsm.Z;
  const cv::Mat& support = in.dsm.support;
  const double res = in.dsm.res;
  const int H = Z.rows, W = Z.cols;
  // The loops below index all grids with the same row and column and without bounds checks, so a
  // mismatch has to stop here.
  if (in.tex.rows != H || in.tex.cols != W || support.rows != H || support.cols != W ||
      (in.bright && (in.bright->rows != H || in.bright->cols != W)))
    throw ValueError("flatten_lowtex: the grids must have the shape of Z");

  // Candidate cells: little texture, supported, then opened once.
  cv::Mat low(H, W, CV_8U);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      float t = in.tex.at<float>(r, c);
      // An unseen cell counts as textured, and so is no candidate, for any sd_thr up to 99.
      if (std::isnan(t)) t = 99.0f;
      low.at<uint8_t>(r, c) = (t < in.sd_thr) && support.at<uint8_t>(r, c) > 0;
    }
  low = grid::binary_opening(low, 1);
  cv::Mat lab;
  const int n = grid::label4(low, lab);
  // Set before the early return, so the caller gets a full-size mask of zeros even when nothing is
  // found. Z stays empty then, as it does when no region is flattened.
  out.out_mask = cv::Mat::zeros(H, W, CV_8U);
  if (n == 0) {
    out.early = true;
    return out;
  }
  const std::vector<cv::Rect> boxes = grid::find_objects(lab, n);
  std::vector<long long> count((size_t)n, 0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (lab.at<int>(r, c)) ++count[(size_t)lab.at<int>(r, c) - 1];

  // Copying a cv::Mat shares its pixels; the clone keeps the caller's heights unchanged.
  cv::Mat Zn = Z.clone();
  std::optional<PointCells> pts;
  if (in.pts && in.pts->rows() > 0) pts = point_cells(*in.pts, in.dsm.x0, in.dsm.y1, res, H, W);

  cv::Mat level_mask = cv::Mat::zeros(H, W, CV_8U);
  // Minus infinity lets the first water level written to a cell win the max below.
  cv::Mat level_full(H, W, CV_32F, cv::Scalar(-std::numeric_limits<float>::infinity()));
  cv::Mat water_lv(H, W, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
  cv::Mat plane_full = cv::Mat::zeros(H, W, CV_32F);

  // A region that passed the first checks, with its box clamped to the grid. zr runs parallel to
  // ry and rx, zin to gy and gx; these cells are relative to (r0, c0), as the plane fits expect.
  struct Cand {
    int k, r0, r1, c0, c1;
    cv::Mat reg, ring;
    std::vector<double> zr, zin;      // finite heights only
    std::vector<int> ry, rx, gy, gx;  // their cells within the box
    double ring_lo, vm;
    long long cells;
  };
  std::vector<Cand> cands;
  for (int k = 0; k < n; ++k) {
    const cv::Rect& b = boxes[(size_t)k];
    // At a res of 0.5 and the default 25, a region of 100 cells is kept and one of 99 (24.75) is
    // skipped.
    if (count[(size_t)k] == 0 || (double)count[(size_t)k] * res * res < in.min_m2) continue;
    Cand cd;
    cd.k = k;
    // Three cells of margin leave room for the two-step dilation that finds the rim.
    cd.r0 = std::max(b.y - 3, 0);
    cd.r1 = std::min(b.y + b.height + 3, H);
    cd.c0 = std::max(b.x - 3, 0);
    cd.c1 = std::min(b.x + b.width + 3, W);
    cd.reg = region_mask(lab, k + 1, cd.r0, cd.r1, cd.c0, cd.c1);
    cv::Mat near = grid::binary_dilation(cd.reg, 2);
    cd.ring = cv::Mat::zeros(cd.reg.size(), CV_8U);
    cd.cells = count[(size_t)k];
    for (int r = cd.r0; r < cd.r1; ++r)
      for (int c = cd.c0; c < cd.c1; ++c) {
        const int i = r - cd.r0, j = c - cd.c0;
        const float z = Z.at<float>(r, c);
        if (cd.reg.at<uint8_t>(i, j)) {
          if (std::isfinite(z)) {
            cd.zin.push_back(z);
            cd.gy.push_back(i);
            // The rim leaves out low-texture cells, so heights of a neighbouring candidate region
            // never serve as reference.
            cd.gx.push_back(j);
          }
        } else if (near.at<uint8_t>(i, j) && !low.at<uint8_t>(r, c) &&
                   support.at<uint8_t>(r, c) > 0 && std::isfinite(z)) {
          cd.ring.at<uint8_t>(i, j) = 1;
          cd.zr.push_back(z);
          cd.ry.push_back(i);
          cd.rx.push_back(j);
        }
      }
    // A rim of fewer than 8 finite heights, or a region with too few for a plane.
    if (cd.zr.size() < 8 || cd.zin.size() < 3) continue;
    cd.ring_lo = pct(cd.zr, 25.0);
    // A region standing clearly above its rim is left alone: with ring_lo at 10, a lower quartile
    // of 12.5 is rejected.
    if (pct(cd.zin, 25.0) > cd.ring_lo + 2.0) continue;
    // Stays NaN when the region has no brightness value; the comparison with the water threshold
    // is then false and the region is not taken as water.
    cd.vm = std::numeric_limits<double>::quiet_NaN();
    if (in.bright) {
      double sum = 0;
      long long m = 0;
      for (int r = cd.r0; r < cd.r1; ++r)
        for (int c = cd.c0; c < cd.c1; ++c) {
          if (!cd.reg.at<uint8_t>(r - cd.r0, c - cd.c0)) continue;
          const float v = in.bright->at<float>(r, c);
          if (std::isnan(v)) continue;
          sum += v;
          ++m;
        }
      if (m) cd.vm = (double)(float)(sum / (double)m);
    }
    cands.push_back(std::move(cd));
  }

  double water_v = in.water_v.value_or(0.0);
  bool geo_check = false;
  if (!in.water_v) {
    std::optional<double> scene_v;
    if (in.bright) {
      std::vector<float> v;
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
          const float b = in.bright->at<float>(r, c);
          if (support.at<uint8_t>(r, c) > 0 && std::isfinite(b)) v.push_back(b);
        }
      if (!v.empty()) scene_v = (double)median(std::span<const float>(v));
    }
    std::vector<double> rv, ra;
    for (const Cand& cd : cands) {
      // rv and ra stay parallel, one entry per candidate. They need the whole list, which is why
      // candidates are gathered in one loop and judged in another.
      rv.push_back(cd.vm);
      ra.push_back((double)cd.cells * res * res);
    }
    water_v = water_threshold(s, a, scene_v, rv, ra);
    // The levelness and seam checks apply only to a self-tuned threshold; a water_v given by the
    // caller is used without them.
    geo_check = a.on;
    out.tuned = true;
    out.water_v = water_v;
    out.scene_v = scene_v;
  }

  int done = 0;
  for (const Cand& cd : cands) {
    // Without a brightness grid every candidate starts out as water.
    bool water = !in.bright || cd.vm < water_v;
    std::optional<std::vector<uint8_t>> shore_q;
    if (water && geo_check && pts) {
      shore_q = level_shore(s, lab, cd.k, cv::Vec4i(cd.r0, cd.r1, cd.c0, cd.c1), res, *pts);
      if (!shore_q) water = false;
    }
    // A region that fails as water can still be flattened as dry ground, if FLAT_DRY is set and
    // its upper quartile is at most 1.5 above ring_lo.
    if (!water && !(s.FLAT_DRY && pct(cd.zin, 75.0) <= cd.ring_lo + 1.5)) continue;
    // Roughness about the region's own plane.
    {
      const Eigen::Index m = (Eigen::Index)cd.zin.size();
      Mat3 A(m, 3);
      Eigen::VectorXd zi(m);
      for (Eigen::Index i = 0; i < m; ++i) {
        A(i, 0) = cd.gx[(size_t)i] * res;
        A(i, 1) = cd.gy[(size_t)i] * res;
        A(i, 2) = 1.0;
        zi(i) = cd.zin[(size_t)i];
      }
      const Eigen::VectorXd d = (A * lstsq(A, zi) - zi).cwiseAbs();
      // If 90 % of the heights already lie within dev_m of the region's own plane, there is
      // nothing to repair. A region that is smooth but tilted is kept too.
      if (pct(std::vector<double>(d.data(), d.data() + d.size()), 90.0) <= in.dev_m) continue;
    }
    if (water) {
      // Fallback level from the rim, used when there are no points or too few in the band.
      double level = cd.ring_lo;
      const int pad2 = (int)std::ceil(s.SHORE_M / res) + 1;
      const int a0 = std::max(cd.r0 - pad2, 0), a1 = std::min(cd.r1 + pad2, H);
      const int b0 = std::max(cd.c0 - pad2, 0), b1 = std::min(cd.c1 + pad2, W);
      cv::Mat regw = region_mask(lab, cd.k + 1, a0, a1, b0, b1);
      cv::Mat outer = grid::binary_dilation(regw, (int)round_int(s.SHORE_M / res));
      if (pts) {
        std::vector<double> zq;
        if (shore_q) {
          // Reuses the band the levelness test settled on, which may be wider than SHORE_M.
          for (size_t i = 0; i < pts->pz.size(); ++i)
            if ((*shore_q)[i]) zq.push_back(pts->pz[i]);
        } else {
          cv::Mat inner = grid::binary_dilation(regw, (int)std::max(1LL, round_int(2.0 / res)));
          for (size_t i = 0; i < pts->pz.size(); ++i) {
            const int r = pts->pr[i], c = pts->pc[i];
            if (r < a0 || r >= a1 || c < b0 || c >= b1 || !std::isfinite(pts->pz[i])) continue;
            if (outer.at<uint8_t>(r - a0, c - b0) && !inner.at<uint8_t>(r - a0, c - b0))
              zq.push_back(pts->pz[i]);
          }
        }
        if ((long long)zq.size() >= s.SHORE_MIN_PTS) level = pct(zq, 10.0) - s.WATER_BELOW_M;
      }
      // Skips the region when its level would lie too far below the rim. This comes before any
      // shared grid is written, so a skipped region leaves no trace in them.
      if (geo_check && cd.ring_lo - level > s.SEAM_H1) continue;
      out.last_level = level;
      const float lv = (float)level;
      for (int r = cd.r0; r < cd.r1; ++r)
        for (int c = cd.c0; c < cd.c1; ++c)
          if (cd.reg.at<uint8_t>(r - cd.r0, c - cd.c0))
            water_lv.at<float>(r, c) = plane_full.at<float>(r, c) = lv;
      for (int r = a0; r < a1; ++r)
        for (int c = b0; c < b1; ++c)
          if (outer.at<uint8_t>(r - a0, c - b0)) {
            level_mask.at<uint8_t>(r, c) = 1;
            float& f = level_full.at<float>(r, c);
            // Where the bands of two waters overlap, the higher level counts.
            f = std::max(f, lv);
          }
    } else {
      const double p60 = pct(cd.zr, 60.0);
      std::vector<size_t> keep;
      for (size_t i = 0; i < cd.zr.size(); ++i)
        if (cd.zr[i] <= p60) keep.push_back(i);
      // Horizontal plane at ring_lo unless enough rim cells remain; a rim of just 8 distinct
      // heights keeps about 5 and so stays horizontal.
      Eigen::Vector3d cf(0.0, 0.0, cd.ring_lo);
      if (keep.size() >= 8) {
        Mat3 Ar((Eigen::Index)keep.size(), 3);
        Eigen::VectorXd zk((Eigen::Index)keep.size());
        for (size_t j = 0; j < keep.size(); ++j) {
          Ar((Eigen::Index)j, 0) = cd.rx[keep[j]] * res;
          Ar((Eigen::Index)j, 1) = cd.ry[keep[j]] * res;
          Ar((Eigen::Index)j, 2) = 1.0;
          zk((Eigen::Index)j) = cd.zr[keep[j]];
        }
        cf = lstsq(Ar, zk);
      }
      for (int r = cd.r0; r < cd.r1; ++r)
        for (int c = cd.c0; c < cd.c1; ++c)
          if (cd.reg.at<uint8_t>(r - cd.r0, c - cd.c0))
            plane_full.at<float>(r, c) =
                (float)(cf(0) * (c - cd.c0) * res + cf(1) * (r - cd.r0) * res + cf(2));
      ++out.n_dry;
    }
    for (int r = cd.r0; r < cd.r1; ++r)
      for (int c = cd.c0; c < cd.c1; ++c)
        if (cd.reg.at<uint8_t>(r - cd.r0, c - cd.c0)) out.out_mask.at<uint8_t>(r, c) = 1;
    ++done;
  }

  bool any_water = false;
  for (int r = 0; r < H && !any_water; ++r)
    for (int c = 0; c < W; ++c)
      if (std::isfinite(water_lv.at<float>(r, c))) {
        any_water = true;
        break;
      }
  if (any_water) out.water = water_lv;
  out.done = done;
  if (done == 0) return out;

  // Soft edge about a metre wide, the plane carried outward from the nearest flattened cell.
  const double sigma = std::max(0.5, 1.0 / res);
  cv::Mat mf;
  out.out_mask.convertTo(mf, CV_32F);
  cv::Mat w;
  cv::GaussianBlur(mf, w, cv::Size(0, 0), sigma, sigma);
  const int reach = (int)std::ceil(2.0 / res);
  cv::Mat near = grid::binary_dilation(out.out_mask, reach);
  // The plane is carried outward from the nearest flattened cell, looked up only on the
  // band where the weight can be non-zero: every band cell lies within `reach` steps, so
  // the offsets of a disc of that radius, nearest first, always find one.
  std::vector<cv::Point> offs;
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx)
      if (dx * dx + dy * dy <= reach * reach) offs.emplace_back(dx, dy);
  // Sorted by squared distance, so the first flattened cell met is the nearest. The stable sort
  // settles ties by scan order, upper row first, then left column.
  std::stable_sort(offs.begin(), offs.end(), [](const cv::Point& a, const cv::Point& b) {
    return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y;
  });
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      float& zn = Zn.at<float>(r, c);
      if (out.out_mask.at<uint8_t>(r, c)) {
        zn = plane_full.at<float>(r, c);  // a NaN height inside is replaced, not kept
        continue;
      }
      if (!near.at<uint8_t>(r, c)) continue;
      float pl = 0.0f;
      for (const cv::Point& o : offs) {
        const int rr = r + o.y, cc = c + o.x;
        if (rr < 0 || rr >= H || cc < 0 || cc >= W || !out.out_mask.at<uint8_t>(rr, cc)) continue;
        pl = plane_full.at<float>(rr, cc);
        break;
      }
      // Just outside a straight edge the blurred mask is near 0.5, so doubling it starts the blend
      // close to the plane. Further out, a blur of 0.2 gives weight 0.4: height 10 and plane 8
      // become 9.2.
      const float wv = std::min(2.0f * w.at<float>(r, c), 1.0f);
      // A NaN height outside the flattened cells stays NaN, whatever the weight.
      zn = (1.0f - wv) * zn + wv * pl;
    }
  if (cv::countNonZero(level_mask) > 0)
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        if (!level_mask.at<uint8_t>(r, c) || out.out_mask.at<uint8_t>(r, c)) continue;
        const float lf = level_full.at<float>(r, c);
        // Runs after the blend, on blended heights. With a level of 12, a cell at 10.9 is raised
        // to 12 and one at 11.2 is kept; NaN fails the comparison and stays.
        if (Zn.at<float>(r, c) < lf - 1.0f) Zn.at<float>(r, c) = lf;
      }
  out.Z = Zn;
  // Flattened cells as a share of supported cells; the floor of 1 avoids a division by zero.
  out.frac =
      (double)cv::countNonZero(out.out_mask) / (double)std::max(cv::countNonZero(support), 1);
  return out;
}

}  // namespace velmora::lumarch
