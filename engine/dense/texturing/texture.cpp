/*
 * Textures a mesh from photographs and returns pages, per-corner coordinates and faces grouped by
 * page. texture_mesh runs in a fixed order: pick a view per face, join faces into charts, settle
 * one scale, pack the rectangles, balance brightness, draw, blend the seams, then compute
 * coordinates. The packed rectangles tie the later stages together: rows 0 to ng - 1 are charts,
 * row ng is the block for untextured faces, and one row per patch face follows. The box origins
 * u0, v0 link photograph pixels to page pixels, so drawing and coordinates must use the same ones.
 */
#include "dense/texturing/texture.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <numeric>
#include <set>
#include <string>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "dense/texturing/colour.hpp"
#include "dense/texturing/labels.hpp"
#include "dense/texturing/layout.hpp"
#include "dense/texturing/pages.hpp"
#include "dense/texturing/scoring.hpp"

namespace velmora::texturing {

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats the 5th percentile, median and 95th percentile with two decimals, for example
// 0.91/1.00/1.12.
std::string stats_text(std::vector<float> v) {
  const std::span<const float> s(v);
  return py_format(percentile(s, 5.0), ".2f") + "/" + py_format(median(s), ".2f") + "/" +
         py_format(percentile(s, 95.0), ".2f");
}

float mean3(const std::vector<float>& g) { return ((g[0] + g[1]) + g[2]) / 3.0f; }

// Mean grey of a whole BGR image as OpenCV's conversion gives it.
double mean_grey(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  // A 64-bit sum, since ten million white pixels already add up to 2.55e9, beyond a 32-bit int.
  long long sum = 0;
  for (int r = 0; r < g.rows; ++r) {
    const uint8_t* p = g.ptr<uint8_t>(r);
    for (int c = 0; c < g.cols; ++c) sum += p[c];
  }
  return g.total() ? (double)sum / (double)g.total() : std::nan("");
}

// The box (u0, v0, w, h) of a BGR image, indices clamped into it, written at (x, y) of
// `page` through the per-channel tables `lut` when given.
void draw_crop(const cv::Mat& img, long long u0, long long v0, long long w, long long h,
               cv::Mat& page, long long x, long long y, const uint8_t (*lut)[256]) {
  // Comes before the empty-image test, so a box without area is accepted even for an empty image.
  if (w <= 0 || h <= 0) return;
  if (img.empty()) throw IndexError("cannot crop an empty image");
  std::vector<int> cols((size_t)w);
  for (long long dx = 0; dx < w; ++dx)
    cols[(size_t)dx] = (int)std::clamp(u0 + dx, 0LL, (long long)img.cols - 1);
  // Covers columns only; rows are clamped one by one in the loop. For 100 columns, u0 = -2 and w =
  // 5, the table reads columns 0, 0, 0, 1, 2, so a single memcpy of the row would start outside
  // the image.
  const bool inside = u0 >= 0 && u0 + w <= img.cols;
  for (long long dy = 0; dy < h; ++dy) {
    const int r = (int)std::clamp(v0 + dy, 0LL, (long long)img.rows - 1);
    const uint8_t* src = img.ptr<uint8_t>(r);
    // Only the source indices are clamped. The caller must pass a target box that lies within the
    // page.
    uint8_t* out = page.ptr<uint8_t>((int)(y + dy)) + 3 * x;
    if (!lut) {
      if (inside) {
        std::memcpy(out, src + 3 * u0, (size_t)(3 * w));
      } else {
        for (long long dx = 0; dx < w; ++dx) std::memcpy(out + 3 * dx, src + 3 * cols[(size_t)dx], 3);
      }
      continue;
    }
    for (long long dx = 0; dx < w; ++dx) {
      const uint8_t* p = src + 3 * (inside ? u0 + dx : cols[(size_t)dx]);
      out[3 * dx] = lut[0][p[0]];
      out[3 * dx + 1] = lut[1][p[1]];
      out[3 * dx + 2] = lut[2][p[2]];
    }
  }
}

void fill_block(cv::Mat& page, long long x, long long y, int side, const uint8_t bgr[3]) {
  for (int r = 0; r < side; ++r) {
    // Parts of the block beyond the page are skipped rather than written.
    if (y + r < 0 || y + r >= page.rows) continue;
    uint8_t* row = page.ptr<uint8_t>((int)(y + r));
    for (int c = 0; c < side; ++c) {
      if (x + c < 0 || x + c >= page.cols) continue;
      std::copy(bgr, bgr + 3, row + 3 * (x + c));
    }
  }
}

}  // namespace

TextureResult texture_mesh(const VerticesRef& V, const FacesRef& F, const ViewSet& views,
                           const MapSet& depth, const Vertices* vertex_rgb,
                           const TextureOptions& opt, const TextureHost& host,
                           const MapSet* occluders, const TexturePatch* patch, int k_top) {
  const double t0 = wall_seconds();
  const long long m = F.rows();
  // The views with a depth map are the candidates, and each must also exist in views.
  const std::vector<long long> ids = depth.keys();

  // Scoring against the masks of the candidate views (no other view's mask is read).
  ViewSet cand;
  for (long long i : ids) cand.add(i, views.at(i));
  const MapSet masks = valid_masks(cand);
  ScoreOptions so;
  so.tol = opt.tol;
  so.k_top = k_top;
  // The occluder maps replace the depth maps in the visibility test only; the list of candidate
  // views still comes from depth.
  const Candidates top =
      score_views(V, F, views, occluders ? *occluders : depth, ids, so, host.progress, &masks);

  const std::vector<int32_t> nb = adjacency(F);
  // One view id per face from here on, with a negative value for a face that has no photograph.
  std::vector<int32_t> lab = smooth_labels(top, nb, opt.label_iters, opt.label_lam);

  std::vector<uint8_t> pmask((size_t)m, 0);
  if (patch) {
    if ((long long)patch->mask.size() != m)
      throw ValueError("the patch mask must have one entry per face");
    pmask = patch->mask;
  }
  std::vector<int64_t> pf;
  for (long long f = 0; f < m; ++f)
    if (pmask[(size_t)f]) {
      // Patch faces lose their photograph after the smoothing, so they still took part in it. The
      // label -1 keeps them out of the charts, and their place in pf later selects their
      // rectangle.
      lab[(size_t)f] = -1;
      pf.push_back(f);
    }
  // Colours are looked up by face number, not by position among the patch faces, hence 3 * m
  // values.
  if (patch && !pf.empty() && (long long)patch->rgb.size() < 3 * m)
    throw ValueError("the patch colours must have one row per face");

  long long nfree = 0;
  std::set<int32_t> used_ids;
  for (long long f = 0; f < m; ++f) {
    // Patch faces are not counted as free, so the number of served faces reported below includes
    // them.
    if (lab[(size_t)f] < 0 && !pmask[(size_t)f]) ++nfree;
    if (lab[(size_t)f] >= 0) used_ids.insert(lab[(size_t)f]);
  }
  report(host.progress, "  Chọn ảnh cho " + py_format(m - nfree, ",") + "/" + py_format(m, ",") +
                            " mặt; " + std::to_string(used_ids.size()) + " ảnh được dùng");

  // Six floats per face, u and v for each corner, in pixels of the unscaled view image.
  const std::vector<float> uvp = project_faces(V, F, views, lab);

  // Charts: connected faces of one photograph within one grid cell.
  const FaceGeometry<double> geo = face_geometry(V.data(), V.rows(), F.data(), m);
  // Measuring from the lowest centre makes the cell numbers start at 0: with lo = 1, cell = 3 and
  // a centre at 7.4, the cell is floor(2.13) = 2.
  double lo[3] = {INFINITY, INFINITY, INFINITY};
  for (long long f = 0; f < m; ++f)
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], geo.cen[(size_t)(3 * f + a)]);
  std::vector<int64_t> cq((size_t)(3 * m));
  for (long long f = 0; f < m; ++f)
    for (int a = 0; a < 3; ++a)
      cq[(size_t)(3 * f + a)] = (int64_t)std::floor((geo.cen[(size_t)(3 * f + a)] - lo[a]) / opt.cell);
  const std::vector<int64_t> gkey = chart_ids(nb, lab, cq);
  std::vector<int64_t> ug;
  for (long long f = 0; f < m; ++f)
    if (lab[(size_t)f] >= 0) ug.push_back(gkey[(size_t)f]);
  // Sorting and deduplicating turns sparse chart keys into dense numbers: keys 40, 7, 40, 19
  // become charts 2, 0, 2, 1. Faces without a photograph keep group -1.
  std::sort(ug.begin(), ug.end());
  ug.erase(std::unique(ug.begin(), ug.end()), ug.end());
  const long long ng = (long long)ug.size();
  std::vector<int64_t> face_group((size_t)m, -1);
  for (long long f = 0; f < m; ++f)
    if (lab[(size_t)f] >= 0)
      face_group[(size_t)f] = std::lower_bound(ug.begin(), ug.end(), gkey[(size_t)f]) - ug.begin();

  std::vector<double> umin((size_t)ng, INFINITY), umax((size_t)ng, -INFINITY),
      vmin((size_t)ng, INFINITY), vmax((size_t)ng, -INFINITY);
  std::vector<int64_t> glabel((size_t)ng, 0);
  for (long long f = 0; f < m; ++f) {
    const int64_t g = face_group[(size_t)f];
    if (g < 0) continue;
    const float* p = &uvp[(size_t)(6 * f)];
    // numpy's minimum and maximum: NaN wins.
    auto lo2 = [](double x, double y) { return std::isnan(x) || std::isnan(y) ? NAN : std::min(x, y); };
    auto hi2 = [](double x, double y) { return std::isnan(x) || std::isnan(y) ? NAN : std::max(x, y); };
    const double u_lo = lo2(lo2(p[0], p[2]), p[4]), u_hi = hi2(hi2(p[0], p[2]), p[4]);
    const double v_lo = lo2(lo2(p[1], p[3]), p[5]), v_hi = hi2(hi2(p[1], p[3]), p[5]);
    umin[(size_t)g] = lo2(umin[(size_t)g], u_lo);
    umax[(size_t)g] = hi2(umax[(size_t)g], u_hi);
    vmin[(size_t)g] = lo2(vmin[(size_t)g], v_lo);
    vmax[(size_t)g] = hi2(vmax[(size_t)g], v_hi);
    glabel[(size_t)g] = lab[(size_t)f];
  }

  // Texture scale: up to hires_scale within the atlas budget, lowered until boxes fit.
  double s = 1.0;
  if (host.hires && opt.hires_scale > 1.0) {
    // Area of all padded boxes at scale 1. Area grows with the square of the scale, so the square
    // root of budget over area is the scale that fills the budget: 400 million over 100 million
    // gives 2. The outer maximum keeps the scale from falling below 1.
    double area1 = 0;
    for (long long g = 0; g < ng; ++g)
      area1 += (umax[(size_t)g] - umin[(size_t)g] + 2 * opt.pad + 1) *
               (vmax[(size_t)g] - vmin[(size_t)g] + 2 * opt.pad + 1);
    s = std::max(1.0, std::min(opt.hires_scale, std::sqrt(opt.max_atlas_px / std::max(1.0, area1))));
    if (s < opt.hires_scale)
      report(host.progress, "  Giới hạn kết cấu: phóng " + py_format(s, ".1f") + " lần thay vì " +
                                py_format(opt.hires_scale, ".1f") + " để atlas không quá " +
                                py_format(opt.max_atlas_px / 1000000.0, ".0f") + " triệu điểm ảnh");
  }
  std::vector<long long> u0((size_t)ng), v0((size_t)ng), gw((size_t)ng), gh((size_t)ng);
  std::vector<float> flat((size_t)(6 * m));
  // Shrinks by a fifth until the longest box side fits a page, for example 3, 2.4, 1.92. The
  // maximum makes the scale land exactly on 1.0, which ends the loop whatever the box sizes are.
  for (;;) {
    const float sf = (float)s;
    // Whole coordinates are pixel centres, so scaling goes through the pixel edges: 10 at scale 2
    // becomes 20.5. Scale 1 returns the input untouched and avoids rounding.
    auto sc = [&](double a) { return s == 1.0 ? a : (a + 0.5) * s - 0.5; };
    long long big = 0;
    for (long long g = 0; g < ng; ++g) {
      // With umin 10.3, umax 14.6 and pad 2, the box starts at 8 and is 15 + 2 - 8 + 1 = 10 wide,
      // covering columns 8 to 17. The start may be negative; drawing then repeats the edge pixels.
      u0[(size_t)g] = (long long)std::floor(sc(umin[(size_t)g])) - opt.pad;
      v0[(size_t)g] = (long long)std::floor(sc(vmin[(size_t)g])) - opt.pad;
      gw[(size_t)g] = (long long)std::ceil(sc(umax[(size_t)g])) + opt.pad - u0[(size_t)g] + 1;
      gh[(size_t)g] = (long long)std::ceil(sc(vmax[(size_t)g])) + opt.pad - v0[(size_t)g] + 1;
      big = std::max({big, gw[(size_t)g], gh[(size_t)g]});
    }
    if (s == 1.0 || ng == 0 || big <= opt.page) {
      for (size_t e = 0; e < flat.size(); ++e)
        flat[e] = s == 1.0 ? uvp[e] : (uvp[e] + 0.5f) * sf - 0.5f;
      break;
    }
    s = std::max(s * 0.8, 1.0);
  }

  std::vector<long long> sizes;
  sizes.reserve((size_t)(2 * (ng + 1 + (long long)pf.size())));
  for (long long g = 0; g < ng; ++g) {
    sizes.push_back(gw[(size_t)g]);
    sizes.push_back(gh[(size_t)g]);
  }
  // This block is reserved even when every face has a photograph, so row ng exists and the patch
  // rows begin at ng + 1.
  sizes.insert(sizes.end(), {8, 8});
  for (size_t q = 0; q < pf.size(); ++q) sizes.insert(sizes.end(), {4, 4});
  const Packing pk = pack_shelf(sizes, opt.page);
  std::vector<cv::Mat> pages;
  // Heights are rounded up to a multiple of 256, so 300 used rows give a page of 512. Pages can
  // therefore differ in height, while their width is always opt.page.
  for (long long u : pk.used)
    pages.emplace_back((int)((u + 255) / 256 * 256), (int)opt.page, CV_8UC3, cv::Scalar::all(0));

  // Brightness factors towards the median grey, then seam factors and level keeping.
  std::vector<int64_t> gl_ids(glabel);
  std::sort(gl_ids.begin(), gl_ids.end());
  gl_ids.erase(std::unique(gl_ids.begin(), gl_ids.end()), gl_ids.end());
  ById<double> mean_b, bright;
  std::vector<double> mvals;
  for (int64_t i : gl_ids) {
    mean_b.add(i, mean_grey(views.at(i)->bgr));
    mvals.push_back(mean_b.at(i));
  }
  // The fallback covers a mesh without charts, where there is no grey value to take a median of.
  const double med = mvals.empty() ? 1.0 : median(std::span<const double>(mvals));
  for (int64_t i : gl_ids)
    bright.add(i, std::min(std::max(med / std::max(mean_b.at(i), 1.0), 0.85), 1.18));
  const SeamMesh sm{&V, &F, &top};
  const Gains seam_g = seam_gains(nb, lab, uvp, views, opt.brighten_seams ? &bright : nullptr,
                                  opt.gains_from_overlap ? &sm : nullptr);
  ById<std::vector<double>> gain0;
  std::vector<float> raw_;
  for (int64_t i : gl_ids) {
    const float b = (float)bright.at(i);
    const std::vector<float>* sg = seam_g.find(i);
    std::vector<float> g = {b, b, b};
    // A view without a seam factor keeps its brightness factor alone.
    if (sg)
      for (int k = 0; k < 3; ++k) g[(size_t)k] *= (*sg)[(size_t)k];
    raw_.push_back(mean3(g));
    gain0.add(i, std::vector<double>(g.begin(), g.end()));
  }
  // glabel holds one entry per chart, so a view appears in it as often as it has charts.
  const Gains gain = keep_level(gain0, glabel);
  if (!gain.empty()) {
    std::vector<float> fin_;
    for (const auto& [i, g] : gain) fin_.push_back(mean3(g));
    report(host.progress, "  Hệ số sáng kết cấu: trước chuẩn hóa p5/p50/p95 " + stats_text(raw_) +
                              ", sau " + stats_text(fin_));
  }

  // Drawing, one view after another so that each hires image is loaded once.
  std::vector<long long> order((size_t)ng);
  std::iota(order.begin(), order.end(), 0);
  // Grouping by view also lets the gain table be built once per view. Charts of the same view stay
  // in chart order.
  std::stable_sort(order.begin(), order.end(),
                   [&](long long a, long long b) { return glabel[(size_t)a] < glabel[(size_t)b]; });
  long long cur_i = -1, lut_i = -1;
  uint8_t lut[3][256];
  bool have_cur = false;
  cv::Mat cur_img;
  for (long long n = 0; n < ng; ++n) {
    const long long g = order[(size_t)n];
    if (cancelled(host.cancel)) throw RuntimeError("Da huy dan ket cau.");
    const long long pg = pk.pos[(size_t)(3 * g)], x = pk.pos[(size_t)(3 * g + 1)],
                    y = pk.pos[(size_t)(3 * g + 2)];
    const long long i = glabel[(size_t)g];
    const sorvil::View& v = *views.at(i);
    cv::Mat px;
    if (s != 1.0) {
      if (!have_cur || i != cur_i) {
        // Without a loader, or when it returns an empty image, the view's own image is enlarged
        // instead.
        cv::Mat img = host.hires ? host.hires(i) : cv::Mat();
        if (!img.empty() && img.type() != CV_8UC3)
          throw ValueError("the hires image of view " + std::to_string(i) +
                           " must be uint8 with 3 channels");
        if (img.empty()) img = v.bgr;
        const int tw = (int)round_half_even(v.w * s), th = (int)round_half_even(v.h * s);
        // Area averaging suits shrinking, where bilinear sampling would skip source pixels;
        // bilinear is used for enlarging.
        const int inter = img.cols > tw ? cv::INTER_AREA : cv::INTER_LINEAR;
        if (img.cols == tw)
          cur_img = img;
        else
          cv::resize(img, cur_img, cv::Size(tw, th), 0, 0, inter);
        cur_i = i;
        have_cur = true;
      }
      // Corrects for rounding the target width: 101 columns at scale 1.5 ask for 151.5, the image
      // gets 152, and a is about 1.0033.
      const double a = cur_img.cols / (v.w * s);
      // With WARP_INVERSE_MAP the matrix leads from chart pixels to image pixels. Chart column 0
      // reads image column (u0 + 0.5) * a - 0.5, which is u0 when a is 1. BORDER_REPLICATE matches
      // the edge handling of draw_crop.
      cv::Mat M = (cv::Mat_<float>(2, 3) << (float)a, 0.0f, (float)((u0[(size_t)g] + 0.5) * a - 0.5),
                   0.0f, (float)a, (float)((v0[(size_t)g] + 0.5) * a - 0.5));
      cv::warpAffine(cur_img, px, M, cv::Size((int)gw[(size_t)g], (int)gh[(size_t)g]),
                     cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    }
    // The gain as a table per channel: a byte times a float32 factor, clipped and cut to
    // a byte, has 256 answers.
    const std::vector<float>& gf = gain.at(i);
    // If all three factors are within 0.01 of 1, the pixels are copied unchanged.
    const bool scaled = std::abs(gf[0] - 1.0f) > 0.01f || std::abs(gf[1] - 1.0f) > 0.01f ||
                        std::abs(gf[2] - 1.0f) > 0.01f;
    // At a factor of 0.85 the byte 101 gives 85.85 and is stored as 85; at 1.18 the byte 220 gives
    // 259.6 and is stored as 255.
    if (scaled && i != lut_i) {
      for (int k = 0; k < 3; ++k)
        for (int x = 0; x < 256; ++x)
          lut[k][x] = (uint8_t)std::min(std::max((float)x * gf[(size_t)k], 0.0f), 255.0f);
      lut_i = i;
    }
    cv::Mat& dst = pages[(size_t)pg];
    if (s == 1.0) {
      // Straight from the view image into the page, edges repeated.
      draw_crop(v.bgr, u0[(size_t)g], v0[(size_t)g], gw[(size_t)g], gh[(size_t)g], dst, x, y,
                scaled ? lut : nullptr);
    } else {
      if (scaled)
        for (int r = 0; r < px.rows; ++r) {
          uint8_t* p = px.ptr<uint8_t>(r);
          for (int c = 0; c < px.cols; ++c)
            for (int k = 0; k < 3; ++k) p[3 * c + k] = lut[k][p[3 * c + k]];
        }
      // The sub-rectangle shares the page's memory and has the size and type of px, so copyTo
      // writes into the page instead of allocating a new image.
      px.copyTo(dst(cv::Rect((int)x, (int)y, px.cols, px.rows)));
    }
    if ((n + 1) % 5000 == 0)
      report(host.progress, "  Ghép mảnh kết cấu " + std::to_string(n + 1) + "/" + std::to_string(ng));
  }
  cur_img.release();

  // The block of the untextured faces and one per patch face.
  uint8_t fill[3] = {128, 128, 128};
  // Without vertex colours the block stays mid grey.
  if (vertex_rgb && vertex_rgb->rows() > 0) {
    for (int k = 0; k < 3; ++k) {
      const float mean = (float)vertex_rgb->col(k).mean();
      // Pages are stored blue first, so colour column 0 goes to byte 2. The mean is cut to a whole
      // number and has to lie within 0 to 255.
      fill[2 - k] = (uint8_t)(int)mean;
    }
  }
  fill_block(pages[(size_t)pk.pos[(size_t)(3 * ng)]], pk.pos[(size_t)(3 * ng + 1)],
             pk.pos[(size_t)(3 * ng + 2)], 8, fill);
  for (size_t q = 0; q < pf.size(); ++q) {
    const size_t row = (size_t)(ng + 1) + q;
    // The colour is found by face number, the rectangle by position in pf; the bytes are reversed
    // for the page's channel order.
    const uint8_t* c = &patch->rgb[(size_t)(3 * pf[q])];
    const uint8_t col[3] = {c[2], c[1], c[0]};
    fill_block(pages[(size_t)pk.pos[3 * row]], pk.pos[3 * row + 1], pk.pos[3 * row + 2], 4, col);
  }

  // Must follow all drawing, because it blends finished pixels. Passing ng limits the labelled
  // rectangles to the charts, so the solid blocks keep their colours.
  feather_seams_atlas(pages, pk.pos, gw, gh, glabel, ng, 4);

  // Texture coordinates in each face's page.
  const double P = (double)opt.page;
  std::vector<float> uv((size_t)(6 * m), 0.0f);
  std::vector<int32_t> page_of((size_t)m, 0);
  std::vector<size_t> patch_row((size_t)m, 0);
  for (size_t q = 0; q < pf.size(); ++q) patch_row[(size_t)pf[q]] = (size_t)(ng + 1) + q;
  for (long long f = 0; f < m; ++f) {
    const int64_t g = face_group[(size_t)f];
    size_t row;
    double du[3], dv[3];
    if (g >= 0) {
      row = (size_t)g;
      for (int k = 0; k < 3; ++k) {
        // Moves a corner from the scaled photograph into its page: at x = 100, u = 10.3 and u0 = 8
        // it lands at 102.3.
        du[k] = (double)pk.pos[3 * row + 1] + (double)flat[(size_t)(6 * f + 2 * k)] - (double)u0[(size_t)g];
        dv[k] = (double)pk.pos[3 * row + 2] + (double)flat[(size_t)(6 * f + 2 * k + 1)] - (double)v0[(size_t)g];
      }
    } else {
      const bool pt = pmask[(size_t)f] != 0;
      row = pt ? patch_row[(size_t)f] : (size_t)ng;
      // All three corners sit on the centre of the 4 x 4 or 8 x 8 block, so the face shows one
      // colour and filtering stays clear of neighbouring rectangles.
      const double half = pt ? 2.0 : 4.0;
      for (int k = 0; k < 3; ++k) {
        du[k] = pk.pos[3 * row + 1] + half;
        dv[k] = pk.pos[3 * row + 2] + half;
      }
    }
    const int32_t pg = pk.pos[3 * row];
    // Read from the face's own page, since dividing v by another page's height would shift the
    // texture.
    const double Hp = (double)pages[(size_t)pg].rows;
    page_of[(size_t)f] = pg;
    for (int k = 0; k < 3; ++k) {
      uv[(size_t)(6 * f + 2 * k)] = (float)(du[k] / P);
      uv[(size_t)(6 * f + 2 * k + 1)] = (float)(dv[k] / Hp);
    }
  }

  TextureResult res;
  res.face_order.resize((size_t)m);
  std::iota(res.face_order.begin(), res.face_order.end(), 0);
  // Puts the faces of one page next to each other, in mesh order within the page. Entry j is the
  // original number of output face j.
  std::stable_sort(res.face_order.begin(), res.face_order.end(),
                   [&](int64_t a, int64_t b) { return page_of[(size_t)a] < page_of[(size_t)b]; });
  res.pos.resize(3 * m, 3);
  res.uv.resize((size_t)(6 * m));
  res.page_of_face.resize((size_t)m);
  for (long long j = 0; j < m; ++j) {
    const int64_t f = res.face_order[(size_t)j];
    for (int k = 0; k < 3; ++k) {
      // Corners are written out per face, 3 * m rows in all, because a shared vertex can need
      // different coordinates in different charts. vertex_index resolves negative indices as the
      // scoring does.
      res.pos.row(3 * j + k) = V.row(vertex_index(F(f, k), V.rows()));
      res.uv[(size_t)(6 * j + 2 * k)] = uv[(size_t)(6 * f + 2 * k)];
      res.uv[(size_t)(6 * j + 2 * k + 1)] = uv[(size_t)(6 * f + 2 * k + 1)];
    }
    res.page_of_face[(size_t)j] = page_of[(size_t)f];
  }
  // The local list is given up here, so page sizes must be read before this point.
  res.pages = std::move(pages);
  res.n_untextured = nfree;
  res.n_patched = (long long)pf.size();
  // mean_b has one entry per view that owns a chart.
  res.labels_used = (long long)mean_b.size();
  res.scale = s;
  res.seconds = wall_seconds() - t0;
  return res;
}

}  // namespace velmora::texturing
