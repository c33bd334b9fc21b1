/*
 * Renders a map tile by warping each photograph that may reach it into a padded window, blending
 * them, and cutting the pad off to leave byte planes of R, G, B and A. tile_frame and tile_images
 * narrow down the photographs beforehand, so that render need not prepare those that cannot land
 * in the window. render takes each from the shared PreparedCache and blends it by seam weights, by
 * seam weights through multiband pyramids, or by a soft maximum of the photographs' own weights.
 * The running sums span the whole window and carry over from photograph to photograph. TileSink
 * and write_tile pass on finished tiles.
 */
#include "photo/brasken/mosaic/tiles.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>
#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/radiometry/blend.hpp"
#include "photo/radiometry/correct.hpp"

namespace velmora::brasken {

TileFrame tile_frame(const MapTransform& T, const MetaRecord& m, double res, double minE,
                     double maxN, long long WEIGHT_DOWN) {
  TileFrame f;
  const Eigen::Matrix2d Li = T.L.inverse();
  // A and b lead from map cells to pixels of the full frame: the matrix of sampling_matrix with
  // both scales 1 and no window offset.
  f.A = Li * Eigen::Vector2d(res, -res).asDiagonal();
  f.b = Li * (Eigen::Vector2d(minE, maxN) - T.t);
  f.w = (double)m.w, f.h = (double)m.h;
  // The prepared image is the frame at scale sx = (decoded width / shrink) / w; its weight
  // grid, reduced q <= WEIGHT_DOWN times and read by linear interpolation, reaches
  // (0.5 q + 0.5) / sx before the frame and (1.5 q - 1.5) / sx past it.
  const int k = decode_reduction(m.gsd, res);
  // Held at 1 or more because it is a divisor below, whereas prepare_image simply skips a shrink
  // under 2.
  const long long shrink = std::max<long long>(1, (long long)std::floor(res / (m.gsd * k)));
  const double side = (double)std::max<long long>(1, std::min(m.w, m.h));
  // The scale is taken from the shorter side with its roundings, where they weigh most. A side of
  // 4000 with k = 8 and shrink 2 gives 250 / 4000 = 0.0625.
  const double sx = std::max(1.0, std::floor(std::floor(side / k) / (double)shrink)) / side;
  const double q = (double)std::max<long long>(1, WEIGHT_DOWN);
  // Wider than the reach given above, so that a doubtful photograph is kept. With q = 4 and sx =
  // 0.0625 it is 2 * 8 / 0.0625 + 2 = 258 frame pixels, against a reach of 72.
  f.margin = 2.0 * (1.5 * q + 2.0) / sx + 2.0;
  return f;
}

namespace {

// Whether the cells (columns x0..x1, rows y0..y1, sampled at their corners) can land
// within the frame widened by its margin: the two convex shapes overlap on every axis of
// their edges.
bool frame_meets(const TileFrame& f, double x0, double x1, double y0, double y1) {
  const Eigen::Vector2d p[4] = {f.A * Eigen::Vector2d(x0, y0) + f.b,
                                f.A * Eigen::Vector2d(x1, y0) + f.b,
                                f.A * Eigen::Vector2d(x1, y1) + f.b,
                                f.A * Eigen::Vector2d(x0, y1) + f.b};
  const double m = f.margin;
  const Eigen::Vector2d r[4] = {{-m, -m}, {f.w + m, -m}, {f.w + m, f.h + m}, {-m, f.h + m}};
  // When either of two opposite corners is infinite or NaN the overlap test means nothing, so the
  // photograph is kept.
  if (!(std::isfinite(p[0].x()) && std::isfinite(p[0].y()) && std::isfinite(p[2].x()) &&
        std::isfinite(p[2].y())))
    return true;
  // Projects both shapes on n and looks for a gap. n need not have unit length, since both
  // projections scale alike, and shapes that only touch count as meeting.
  auto apart = [&](const Eigen::Vector2d& n) {
    double a0 = INFINITY, a1 = -INFINITY, b0 = INFINITY, b1 = -INFINITY;
    for (int j = 0; j < 4; ++j) {
      const double u = n.dot(p[j]), v = n.dot(r[j]);
      a0 = std::min(a0, u), a1 = std::max(a1, u), b0 = std::min(b0, v), b1 = std::max(b1, v);
    }
    return a1 < b0 || b1 < a0;
  };
  // The first two axes are normal to the frame's sides. The other two are normal to the sides of
  // the mapped window, whose directions are the columns of A.
  return !(apart({1, 0}) || apart({0, 1}) || apart({f.A(1, 0), -f.A(0, 0)}) ||
           apart({f.A(1, 1), -f.A(0, 1)}));
}

}  // namespace

std::vector<long long> TileLayout::tile_images(long long txp, long long typ, long long w,
                                             long long h) const {
  std::vector<long long> out;
  const double x0 = (double)txp, x1 = (double)(txp + w), y0 = (double)typ, y1 = (double)(typ + h);
  for (size_t i = 0; i < bbox.size(); ++i) {
    const auto& b = bbox[i];
    // The box is (xmin, xmax, ymin, ymax) in map pixels. This cheap test comes first and decides
    // alone for photographs without an entry in frames.
    if (!(b[0] < x1 && b[1] > x0 && b[2] < y1 && b[3] > y0)) continue;
    // The renderer samples the window's cells at their corners, columns x0 .. x1 - 1.
    if (i < frames.size() && !frame_meets(frames[i], x0, x1 - 1.0, y0, y1 - 1.0)) continue;
    out.push_back((long long)i);
  }
  return out;
}

namespace {

// dst[win] += a * w per channel (a CV_32FC3, w CV_32F).
void add_weighted(cv::Mat dst3, const cv::Mat& a, const cv::Mat& w) {
  // dst3 is a header passed by value over the caller's pixels, so the additions reach the window
  // it was cut from.
  for (int y = 0; y < a.rows; ++y) {
    float* d = dst3.ptr<float>(y);
    const float* p = a.ptr<float>(y);
    const float* q = w.ptr<float>(y);
    for (int x = 0; x < a.cols; ++x) {
      d[3 * x] += p[3 * x] * q[x];
      d[3 * x + 1] += p[3 * x + 1] * q[x];
      d[3 * x + 2] += p[3 * x + 2] * q[x];
    }
  }
}

// Working grids reused by the photographs of one tile: each a continuous matrix over a
// buffer kept from one photograph to the next (a window never exceeds the tile), so that
// the tile's photographs do not each take fresh pages.
class Scratch {
 public:
  explicit Scratch(size_t cells) : cells_(cells) {}
  // A matrix of `size` and `type` over slot k's buffer; its values are left as they are.
  cv::Mat take(size_t k, cv::Size size, int type) {
    if (k >= bufs_.size()) bufs_.resize(k + 1);
    const size_t need = (size_t)size.area() * CV_ELEM_SIZE(type);
    cv::Mat& b = bufs_[k];
    // The buffer is a single row, so cols is its capacity in bytes. It is made large enough for
    // the whole tile at once: 1,000,000 cells of CV_32FC3 take 12,000,000 bytes.
    if ((size_t)b.cols < need) b.create(1, (int)std::max(need, cells_ * CV_ELEM_SIZE(type)), CV_8U);
    // This header does not own the memory. It holds until slot k has to grow or the Scratch ends,
    // and taking the slot again hands out the same bytes.
    return cv::Mat(size, type, b.data);
  }

 private:
  size_t cells_;
  std::vector<cv::Mat> bufs_;
};

// One slot for each grid of a photograph; two grids in use at once must not share a slot, or they
// would overwrite each other.
enum Slot : size_t { kImg, kWeight, kRr, kValid, kFixed, kWmin, kWl, kSn, kWf };

}  // namespace

TileResult render(const RenderRun& run, long long tx, long long ty, const std::atomic<bool>* stop) {
  const TileBox tb = run.grid.tile_box(tx, ty);
  const int h = (int)tb.h, w = (int)tb.w;
  const float NEG = (float)run.NEG;
  const long long pad = run.grid.pad;
  cv::Mat acc(h, w, CV_32FC3, cv::Scalar::all(0)), wsum(h, w, CV_32F, cv::Scalar::all(0));
  // Cells that no photograph covers keep NEG in lwmax, and from that they come out transparent at
  // the end.
  cv::Mat lwmax(h, w, CV_32F, cv::Scalar::all(NEG)), cnt(h, w, CV_8U, cv::Scalar::all(0));
  // The multiband photographs are added to the pyramids one at a time, through one pair
  // of whole-window grids, rather than held all at once.
  std::optional<radiometry::MultibandBlend> mb_blend;
  cv::Mat mb_img, mb_wt;
  bool mb_any = false;
  cv::Mat fb_acc, fb_w;

  Scratch scratch((size_t)h * (size_t)w);
  const std::vector<long long> ids = run.grid.tile_images(tb.txp, tb.typ, tb.w, tb.h);
  run.cache->prefetch(ids, run.prefetch_workers);
  for (long long i : ids) {
    // Checked once per photograph, so a stop takes effect only after the current one is finished.
    if (stop && stop->load()) throw Cancelled();
    const auto& cp = run.crpx[(size_t)i];
    double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    for (const auto& p : cp) {
      xmin = std::min(xmin, p[0]), xmax = std::max(xmax, p[0]);
      ymin = std::min(ymin, p[1]), ymax = std::max(ymax, p[1]);
    }
    const long long r0 = std::max(0LL, (long long)std::floor(ymin) - tb.typ);
    const long long r1 = std::min((long long)h, (long long)std::ceil(ymax) - tb.typ);
    // The footprint is cut to the window and counted from its corner. With txp 1000 and x running
    // from 1100.4 to 1300.2, c0 is 100 and c1, which is exclusive, is 301.
    const long long c0 = std::max(0LL, (long long)std::floor(xmin) - tb.txp);
    const long long c1 = std::min((long long)w, (long long)std::ceil(xmax) - tb.txp);
    if (r1 <= r0 || c1 <= c0) continue;
    PreparedPtr pr = run.cache->get(i);
    if (!pr) continue;
    const cv::Size size((int)(c1 - c0), (int)(r1 - r0));
    const cv::Rect win((int)c0, (int)r0, size.width, size.height);
    const MapTransform& T = run.T[(size_t)i];
    Warped wr;
    // Matrices of the right size and type are written in place by warp_prepared_into, so handing
    // it the scratch buffers avoids an allocation per photograph.
    wr.img = scratch.take(kImg, size, CV_8UC3);
    wr.weight = scratch.take(kWeight, size, CV_32F);
    if (!pr->rr.empty()) wr.rr = scratch.take(kRr, size, pr->rr.type());
    // The offsets are cells of the whole map, not of the tile: the window's corner plus the
    // photograph's place in it.
    warp_prepared_into(*pr, T.L, T.t, run.res, run.minE, run.maxN, tb.typ + r0, tb.txp + c0,
                       size, wr);
    cv::Mat valid = scratch.take(kValid, size, CV_8U);
    cv::compare(wr.weight, (double)0.0001f, valid, cv::CMP_GT);  // 255 where valid
    if (cv::countNonZero(valid) == 0) continue;
    // A pixel seen by more than 255 photographs stays at 255 (saturating add).
    cv::Mat cw = cnt(win);
    // valid holds 255, so the division makes each photograph count as 1.
    cv::add(cw, valid / 255, cw);

    cv::Mat fixed = scratch.take(kFixed, size, CV_32FC3);
    if (run.color) {
      // Only the valid cells are weighed: outside their box the correction need only be
      // finite (and is 0 there, or the whole window corrected when that cannot be shown).
      radiometry::apply_into_box(wr.img, wr.rr, run.color->correction((size_t)i), run.rs,
                                 cv::boundingRect(valid), fixed);
    } else {
      wr.img.convertTo(fixed, CV_32F);
      // Products may pass 255 here; they stay in float and are clamped only when the tile is
      // written out.
      cv::multiply(fixed, cv::Scalar::all((float)run.gains[(size_t)i]), fixed, 1.0, CV_32F);
    }
    cv::Mat wmin = scratch.take(kWmin, size, CV_32F);
    cv::min(wr.weight, 1.0, wmin);

    if (run.seam_w) {
      const seams::WeightWindow& sw = (*run.seam_w)[(size_t)i];
      const double f = (double)run.seam_f;
      // Leads from window pixels to the seam grid, which is f times coarser and begins at sw.c0
      // and sw.r0, with pixel centres aligned. For f = 8, map column 100 becomes 100.5 / 8 - 0.5 =
      // 12.0625, which with sw.c0 = 10 is 2.0625.
      cv::Matx23f Ml(
          (float)(1.0 / f), 0.0f, (float)(((double)(tb.txp + c0) + 0.5) / f - 0.5 - (double)sw.c0),
          0.0f, (float)(1.0 / f), (float)(((double)(tb.typ + r0) + 0.5) / f - 0.5 - (double)sw.r0));
      cv::Mat wl = scratch.take(kWl, size, CV_32F);
      cv::warpAffine(sw.weights, wl, cv::Mat(Ml), size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
      cv::Mat sn = scratch.take(kSn, size, CV_32F);
      // The buffer still holds the last photograph's values, and the loop below writes valid cells
      // only.
      sn.setTo(cv::Scalar::all(0));
      double snmax = 0;
      for (int y = 0; y < size.height; ++y) {
        const float* pl = wl.ptr<float>(y);
        const float* pw = wmin.ptr<float>(y);
        const uint8_t* pv = valid.ptr<uint8_t>(y);
        float* ps = sn.ptr<float>(y);
        for (int x = 0; x < size.width; ++x)
          if (pv[x]) {
            // The small share of the photograph's own weight keeps a valid cell above 0 where its
            // seam weight is 0, so the later division still has something to divide by.
            ps[x] = pl[x] + 0.001f * pw[x];
            snmax = std::max(snmax, (double)ps[x]);
          }
      }
      if (!run.use_mb) {
        add_weighted(acc(win), fixed, sn);
        cv::Mat ws = wsum(win);
        ws += sn;
      } else if (snmax > 0.05) {
        // Reached only if the weight exceeds 0.05 somewhere in the window. Weaker photographs go
        // to the fallback sums in the next branch and spare the pyramids a pass.
        if (!mb_blend) {
          mb_blend.emplace(h, w, (int)run.MB_LEVELS);
          mb_img.create(h, w, CV_32FC3);
          mb_wt.create(h, w, CV_32F);
        }
        // The previous photograph may have filled a different window, so the whole grid is
        // cleared, not just this one.
        mb_img.setTo(cv::Scalar::all(0));
        mb_wt.setTo(cv::Scalar::all(0));
        fixed.copyTo(mb_img(win));
        sn.copyTo(mb_wt(win));
        mb_blend->add(mb_img, mb_wt);
        mb_any = true;
      } else {
        if (fb_acc.empty()) {
          fb_acc = cv::Mat(h, w, CV_32FC3, cv::Scalar::all(0));
          fb_w = cv::Mat(h, w, CV_32F, cv::Scalar::all(0));
        }
        cv::Mat wf = scratch.take(kWf, size, CV_32F);
        // Invalid cells stay at 0 while valid ones get at least 0.001, so that fb_w > 0 later
        // marks where the fallback has cover.
        wf.setTo(cv::Scalar::all(0));
        for (int y = 0; y < size.height; ++y) {
          const float* pw = wmin.ptr<float>(y);
          const uint8_t* pv = valid.ptr<uint8_t>(y);
          float* pf = wf.ptr<float>(y);
          for (int x = 0; x < size.width; ++x)
            if (pv[x]) pf[x] = std::max(pw[x], 0.001f);
        }
        add_weighted(fb_acc(win), fixed, wf);
        cv::Mat fw = fb_w(win);
        fw += wf;
      }
      // With seams, lwmax is only a cover mark: 0 where some photograph is valid, NEG elsewhere.
      cv::Mat lm = lwmax(win);
      for (int y = 0; y < size.height; ++y) {
        const uint8_t* pv = valid.ptr<uint8_t>(y);
        float* pm = lm.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) pm[x] = std::max(pm[x], pv[x] ? 0.0f : NEG);
      }
    } else {
      // Soft maximum of the photographs' own weights, held relative to the running
      // maximum so that nothing underflows.
      const float fs = (float)run.FEATHER_SHARPNESS;
      cv::Mat a = acc(win), ws = wsum(win), lm = lwmax(win);
      for (int y = 0; y < size.height; ++y) {
        const float* pw = wmin.ptr<float>(y);
        const uint8_t* pv = valid.ptr<uint8_t>(y);
        const float* pf = fixed.ptr<float>(y);
        float* pa = a.ptr<float>(y);
        float* ps = ws.ptr<float>(y);
        float* pm = lm.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
          // The logarithm of the photograph's weight, 0 at full weight. With fs = 10, weights 0.8
          // and then 0.9 give -2 and -1: the second scales the old sums by exp(-1) = 0.368 and
          // enters with 1, so the shares are 0.27 and 0.73.
          const float lw = pv[x] ? fs * (pw[x] - 1.0f) : NEG;
          const float mx = pm[x];
          const float nm = std::max(mx, lw);
          // In an invalid cell lw is NEG, so nm stays at mx, this factor is 1 and wf is 0: the
          // cell keeps its sums.
          const float so = std::exp(std::min(mx - nm, 0.0f));
          const float wf = pv[x] ? std::exp(lw - nm) : 0.0f;
          pa[3 * x] = pa[3 * x] * so + pf[3 * x] * wf;
          pa[3 * x + 1] = pa[3 * x + 1] * so + pf[3 * x + 1] * wf;
          pa[3 * x + 2] = pa[3 * x + 2] * so + pf[3 * x + 2] * wf;
          // Scaled by the same factor as the colour sums, so their quotient remains the weighted
          // mean.
          ps[x] = ps[x] * so + wf;
          pm[x] = nm;
        }
      }
    }
  }

  // If no photograph contributed, acc and wsum keep their zeros and the tile comes out
  // transparent.
  if (run.use_mb && (mb_any || !fb_acc.empty())) {
    cv::Mat mb, has;
    if (mb_any) {
      // Neither grid is needed once the last photograph is added, so they are let go before the
      // result is made.
      mb_img.release();
      mb_wt.release();
      auto r = mb_blend->result();
      mb = r.first;
      has = r.second;
    } else {
      mb = cv::Mat(h, w, CV_32FC3, cv::Scalar::all(0));
      has = cv::Mat(h, w, CV_8U, cv::Scalar::all(0));
    }
    if (!fb_acc.empty()) {
      for (int y = 0; y < h; ++y) {
        const float* pw = fb_w.ptr<float>(y);
        const float* pa = fb_acc.ptr<float>(y);
        const uint8_t* ph = has.ptr<uint8_t>(y);
        float* pm = mb.ptr<float>(y);
        // The fallback mean fills only cells where the multiband result has nothing; it never
        // mixes with the blend.
        for (int x = 0; x < w; ++x)
          if (pw[x] > 0 && !ph[x])
            for (int c = 0; c < 3; ++c) pm[3 * x + c] = pa[3 * x + c] / pw[x];
      }
    }
    mb_blend.reset();
    fb_acc.release();
    fb_w.release();
    acc = mb;
    // mb already holds finished colours, so a weight of 1 makes the division below leave them as
    // they are.
    wsum = cv::Mat(h, w, CV_32F, cv::Scalar::all(1.0f));
  }

  const int h0 = (int)tb.h0, w0 = (int)tb.w0;
  const cv::Rect core((int)pad, (int)pad, w0, h0);
  TileResult out;
  // Cloned because a view of the core would keep the whole padded matrix alive.
  out.cnt = cnt(core).clone();
  // The four planes are stacked by rows: with h0 = 256, R starts at row 0, G at 256, B at 512 and
  // A at 768.
  out.data = cv::Mat(4 * h0, w0, CV_8U);
  const float half_neg = NEG / 2.0f;
  for (int y = 0; y < h0; ++y) {
    const float* pa = acc.ptr<float>(y + (int)pad) + 3 * pad;
    const float* ps = wsum.ptr<float>(y + (int)pad) + pad;
    const float* pm = lwmax.ptr<float>(y + (int)pad) + pad;
    uint8_t* R = out.data.ptr<uint8_t>(y);
    uint8_t* G = out.data.ptr<uint8_t>(h0 + y);
    uint8_t* B = out.data.ptr<uint8_t>(2 * h0 + y);
    uint8_t* A = out.data.ptr<uint8_t>(3 * h0 + y);
    for (int x = 0; x < w0; ++x) {
      // An uncovered cell has sums of 0, so this floor gives 0 instead of 0 / 0.
      const float d = std::max(ps[x], 1e-12f);
      uint8_t v[3];
      for (int c = 0; c < 3; ++c) {
        const float q = std::clamp(pa[3 * x + c] / d, 0.0f, 255.0f);
        v[c] = (uint8_t)q;  // truncation, not rounding
      }
      // The photographs are in OpenCV's B, G, R order, and the planes are in R, G, B order.
      B[x] = v[0];
      G[x] = v[1];
      R[x] = v[2];
      // The soft maximum leaves values down to about -FEATHER_SHARPNESS in covered cells, so NEG
      // has to lie below twice that for them to count as opaque.
      A[x] = pm[x] > half_neg ? 255 : 0;
    }
  }
  return out;
}

void TileSink::operator()(const TileKey& key, const TileResult& r) {
  if (write) write(key.first, key.second, r);
  // The coverage takes the key's two parts in the opposite order from write.
  if (cov) cov->add(key.second, key.first, r.cnt);
  ++done;
  // Progress is reported after the tile has been written and counted, and runs from 75 to 96: tile
  // 50 of 100 gives 85.5.
  if (check)
    check(75.0 + 21.0 * (double)done / (double)ntiles,
          "Ve o " + std::to_string(done) + "/" + std::to_string(ntiles));
}

long long tile_pool_size(double per_tile, double free_bytes, long long budget,
                         long long TILE_WORKERS, long long ntiles) {
  return tile_workers(per_tile, free_bytes, (double)budget, TILE_WORKERS, ntiles, 0.6);
}

void write_tile(raster::Raster& dst, long long tx, long long ty, const TileResult& r) {
  // tx and ty are used directly as pixel offsets in the raster, not as tile numbers. The size
  // comes from cnt, which has already lost the pad.
  const cv::Rect win((int)tx, (int)ty, r.cnt.cols, r.cnt.rows);
  // The raster numbers its bands from 1, the tile result from 0.
  for (int b = 0; b < 4; ++b) dst.write(b + 1, win, r.band(b));
}

}  // namespace velmora::brasken
