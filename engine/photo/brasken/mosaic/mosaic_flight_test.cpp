// The 2D mosaic end to end on a synthetic flight over flat ground, where every photo is
// exactly a similarity: seams and colour from the flight's photos, then every tile in
// the feathered, seam-weighted and multiband modes, against the true orthophoto.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "base/pool.hpp"
#include "base/raster.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/stats.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/brasken/mosaic/tiles.hpp"

using namespace velmora;
using namespace velmora::brasken;
namespace fs = std::filesystem;

#ifdef VELMORA_SIMFLIGHT

namespace {

// One simulated flight. metas[i], T[i] and truth["photos"][i] all describe the same photo, because
// flight() fills the first two in the order of the JSON list.
struct Flight {
  std::string dir;
  nlohmann::json truth;
  std::vector<MetaRecord> metas;
  std::vector<MapTransform> T;  // from the true cameras
};

// Runs the simulator on the first call and hands the same flight to both tests through a
// function-local static. If the lambda throws, the static stays uninitialised and the next call
// runs it again.
Flight& flight() {
  static Flight f = [] {
    Flight f;
    // Static so that the directory object outlives the lambda: f.dir goes on naming its path, and
    // the tests later read the orthophoto and photos from it.
    static const velmora::ScratchDir scratch("mosaic_flight");
    f.dir = (scratch.path / "flight").string();
    std::string cmd = std::string(VELMORA_SIMFLIGHT) + " --out " + f.dir +
                      " --photos 30 --relief 0 --buildings 0 --trees 0 --tilt-sigma 0"
                      " --width 400 --height 300 --vignetting 0.15 --exposure-sigma 0.1"
                      " --threads 2 > /dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("simflight failed");
    std::ifstream in(f.dir + "/truth.json");
    f.truth = nlohmann::json::parse(in);
    const double oE = f.truth["origin"][0], oN = f.truth["origin"][1];
    // Flat ground: its height from the true DSM.
    raster::Raster dsm = raster::Raster::open(f.dir + "/dsm.tif");
    cv::Mat z = dsm.read(1, cv::Rect(0, 0, dsm.width(), dsm.height()), CV_64F);
    std::vector<double> zs(z.begin<double>(), z.end<double>());
    // One height stands for the whole ground. The median keeps a few odd cells of the surface
    // raster from moving it.
    const double zg = median(std::span<const double>(zs));
    Settings s;
    for (const auto& p : f.truth["photos"]) {
      auto m = read_meta(s, f.dir + "/" + p["file"].get<std::string>());
      if (!m) throw std::runtime_error("no metadata");
      Eigen::Matrix3d K, R;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) K(r, c) = p["K"][r][c], R(r, c) = p["R"][r][c];
      Eigen::Vector3d C(p["C"][0], p["C"][1], p["C"][2]);
      // Sends pixel (u, v) along its viewing ray to the plane at height zg, then adds the map
      // origin. With C = (0, 0, 100), zg = 0 and d = (0.1, 0, -1), the factor is (0 - 100) / -1 =
      // 100 and the point is (10, 0).
      auto ground = [&](double u, double v) {
        Eigen::Vector3d d = R * K.inverse() * Eigen::Vector3d(u, v, 1);
        Eigen::Vector3d X = C + d * ((zg - C[2]) / d[2]);
        return Eigen::Vector2d(X[0] + oE, X[1] + oN);
      };
      MapTransform t;
      // The transform is read off three pixels: the origin gives the offset, one step in u and one
      // in v give the columns of L. This holds for the whole photo only because the ground is flat
      // and the cameras are untilted; otherwise the mapping would be perspective.
      Eigen::Vector2d p0 = ground(0, 0);
      t.L.col(0) = ground(1, 0) - p0;
      t.L.col(1) = ground(0, 1) - p0;
      t.t = p0;
      f.metas.push_back(*m);
      f.T.push_back(t);
    }
    return f;
  }();
  return f;
}

// The mosaic's grid, with its origin at the north-west corner (minE, maxN). corners are map
// coordinates, crpx the same points in mosaic pixels, and bbox is x min, x max, y min, y max of
// those pixels.
struct Grid {
  double res = 0.5, minE = 0, maxN = 0;
  long long W = 0, H = 0;
  std::vector<std::vector<Eigen::Vector2d>> corners, crpx;
  std::vector<std::array<double, 4>> bbox;
};

// Lays the smallest north-up grid from the north-west extreme that covers every footprint. The
// first loop must finish before the second, since pixel positions depend on the final minE and
// maxN. Sizes round up: 100.2 map units at 0.5 give 201 columns.
Grid grid_of(const Flight& f) {
  Grid g;
  double maxE = -INFINITY, minN = INFINITY;
  g.minE = INFINITY, g.maxN = -INFINITY;
  for (size_t i = 0; i < f.metas.size(); ++i) {
    std::vector<Eigen::Vector2d> c;
    const double w = (double)f.metas[i].w, h = (double)f.metas[i].h;
    // Corners go round the photo's outline in order, using w and h rather than w - 1 and h - 1, so
    // the footprint includes the full outer pixels.
    for (auto [u, v] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
      Eigen::Vector2d p = f.T[i].L * Eigen::Vector2d(u, v) + f.T[i].t;
      c.push_back(p);
      g.minE = std::min(g.minE, p[0]), maxE = std::max(maxE, p[0]);
      g.maxN = std::max(g.maxN, p[1]), minN = std::min(minN, p[1]);
    }
    g.corners.push_back(c);
  }
  g.W = (long long)std::ceil((maxE - g.minE) / g.res);
  g.H = (long long)std::ceil((g.maxN - minN) / g.res);
  for (const auto& c : g.corners) {
    std::vector<Eigen::Vector2d> px;
    std::array<double, 4> b{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (const auto& p : c) {
      // Rows grow southwards, hence maxN minus the northing. With minE = 1000 and maxN = 2000, the
      // point (1010, 1995) falls on pixel (20, 10).
      Eigen::Vector2d q((p[0] - g.minE) / g.res, (g.maxN - p[1]) / g.res);
      px.push_back(q);
      b = {std::min(b[0], q[0]), std::max(b[1], q[0]), std::min(b[2], q[1]), std::max(b[3], q[1])};
    }
    g.crpx.push_back(px);
    g.bbox.push_back(b);
  }
  return g;
}

// The true orthophoto (B, G, R) on the mosaic's grid.
cv::Mat truth_on(const Flight& f, const Grid& g) {
  raster::Raster o = raster::Raster::open(f.dir + "/ortho.tif");
  const auto gt = o.geo_transform();
  const cv::Rect all(0, 0, o.width(), o.height());
  // The bands are read in reverse so that the merged image has OpenCV's blue, green, red order,
  // the same as the mosaic assembled in the test.
  std::vector<cv::Mat> ch = {o.read(3, all), o.read(2, all), o.read(1, all)};
  cv::Mat bgr;
  cv::merge(ch, bgr);
  // Area-average to the mosaic's cell first, then sample at the cell's map point.
  const int k = (int)std::lround(g.res / gt[1]);
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(bgr.cols / k, bgr.rows / k), 0, 0, cv::INTER_AREA);
  // M takes an output pixel to a position in the reduced image, as WARP_INVERSE_MAP expects. The
  // half cell is there because a source pixel's value belongs to its centre. With both cells 0.5
  // and minE 10 units east of the raster's edge, column 0 reads position (10 - 0.25) / 0.5 = 19.5,
  // midway between two source centres.
  const double cell = gt[1] * k, half = cell / 2;
  cv::Matx23d M(g.res / cell, 0, (g.minE - gt[0] - half) / cell, 0, g.res / cell,
                (gt[3] - g.maxN - half) / cell);
  cv::Mat out;
  cv::warpAffine(small, out, M, cv::Size((int)g.W, (int)g.H),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  return out;
}

}  // namespace

// Builds colour and seam weights once, then renders three blending modes with one and with four
// workers. The one-worker result is measured against the true orthophoto, and the four-worker
// result must equal it exactly.
TEST(MosaicFlight, SeamsColourAndTilesAgainstTheTruth) {
  const Flight& f = flight();
  const Grid g = grid_of(f);
  const size_t n = f.metas.size();
  Settings s;
  radiometry::Settings rs;
  rs.GAMMA = false;  // gammas trade off against gains; the flight has none
  seams::Settings ss;
  SeamInputs in;
  in.metas = f.metas;
  in.T = f.T;
  in.corners = g.corners;
  // Unit gains and equal means carry no exposure hint, so the correction has to come from the
  // overlaps between photos.
  in.gains.assign(n, 1.0);
  in.means.assign(n, 100.0);
  in.res = g.res, in.minE = g.minE, in.maxN = g.maxN, in.W = g.W, in.H = g.H;
  SeamOptions opt;
  opt.epsg = 32648;
  std::vector<std::string> lines;
  InfoOps info;
  SeamBuildResult sb = build_seams(
      s, PrepareOptions(s), rs, ss, in, opt, {}, {},
      [&](const std::string& l) { lines.push_back(l); }, info);
  ASSERT_TRUE(sb.color);
  ASSERT_TRUE(sb.seam_w);
  // A successful run with no edit file and no seam file logs the colour line alone, and its prefix
  // shows that all 30 photos were used.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  Can mau: 30 anh, ", 0), 0u) << lines[0];

  // Relative gains against the inverse of the true exposure, up to one common factor.
  std::vector<double> ratio;
  // A right gain cancels the photo's true exposure, so the products agree across photos: exposures
  // 0.8 and 1.25 with gains 1.25 and 0.8 both give 1. Any shared scale is divided out by the
  // median below.
  for (size_t i = 0; i < n; ++i) {
    const double g3 =
        (sb.color->gain3[3 * i] + sb.color->gain3[3 * i + 1] + sb.color->gain3[3 * i + 2]) / 3;
    ratio.push_back(g3 * f.truth["photos"][i]["gain"].get<double>());
  }
  const double common = median(std::span<const double>(ratio));
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(ratio[i] / common, 1.0, 0.02) << i;
  // 0.85 is 1 less the 0.15 passed as --vignetting; the exponential turns the sum of the fitted
  // coefficients into a factor.
  EXPECT_NEAR(std::exp(sb.color->a + sb.color->b), 0.85, 0.03);
  // cf points into info, so info must not grow while cf is in use.
  const ColorFacts* cf = nullptr;
  for (const auto& [k, v] : info)
    if (k == "color_balance" && v) cf = &std::get<ColorFacts>(*v);
  ASSERT_TRUE(cf);
  EXPECT_LE(cf->diff_after, cf->diff_before / 2);

  const cv::Mat truth = truth_on(f, g);
  cv::Mat tg;
  // Phase correlation takes single-channel floating-point images, so the truth is made grey and
  // float once for all modes.
  cv::cvtColor(truth, tg, cv::COLOR_BGR2GRAY);
  tg.convertTo(tg, CV_32F);
  // Seam zone: seam-grid cells where no photo holds a clear majority.
  cv::Mat top((int)((g.H + sb.f - 1) / sb.f), (int)((g.W + sb.f - 1) / sb.f), CV_32F,
              cv::Scalar(0));
  // top collects the largest weight that a photo has in each cell. roi is a view into top, so the
  // maximum is written straight into it.
  for (const auto& w : *sb.seam_w) {
    cv::Mat roi = top(cv::Rect((int)w.c0, (int)w.r0, w.weights.cols, w.weights.rows));
    cv::max(roi, w.weights, roi);
  }
  // The lower bound drops cells without cover, which stay 0; the upper one drops cells clearly
  // held by one photo. A cell shared 0.5 to 0.5 is kept, one at 0.9 is not. Nearest-neighbour
  // scaling keeps the mask two-valued.
  cv::Mat seamzone = (top > 0.05f) & (top < 0.6f), sz;
  cv::resize(seamzone, sz, cv::Size((int)g.W, (int)g.H), 0, 0, cv::INTER_NEAREST);

  double median_seam[3] = {0, 0, 0};
  std::vector<TileResult> first;
  // Mode 0 gets no seam weights, mode 1 gets them, and mode 2 adds multiband blending on top.
  for (int mode = 0; mode < 3; ++mode) {
    for (int threads : {1, 4}) {
      // A fresh cache for each run keeps the four-worker render from reusing what the one-worker
      // render prepared.
      PreparedCache cache(f.metas, g.res, true, 1LL << 30, PrepareOptions(s));
      RenderRun run;
      run.grid.W = g.W, run.grid.H = g.H, run.grid.TILE = 256;
      run.grid.bbox = g.bbox;
      run.cache = &cache;
      run.crpx = g.crpx;
      run.T = f.T;
      run.res = g.res, run.minE = g.minE, run.maxN = g.maxN;
      run.color = sb.color;
      run.gains = in.gains;
      if (mode > 0) run.seam_w = sb.seam_w, run.seam_f = sb.f;
      run.use_mb = mode == 2;
      run.grid.pad = run.use_mb ? 48 : 0;
      auto tiles = run.grid.tiles();
      cv::Mat out((int)g.H, (int)g.W, CV_8UC3), alpha((int)g.H, (int)g.W, CV_8U);
      TileSink wr;
      std::vector<TileResult> results;
      // The views out(win) and alpha(win) already have the right size and type, so the copies land
      // in the full images. Results are kept in the order written, which lets the two runs be
      // compared by index.
      wr.write = [&](long long tx, long long ty, const TileResult& r) {
        const cv::Rect win((int)tx, (int)ty, r.cnt.cols, r.cnt.rows);
        std::vector<cv::Mat> bgr = {r.band(2), r.band(1), r.band(0)};
        cv::merge(bgr, out(win));
        r.band(3).copyTo(alpha(win));
        results.push_back(r);
      };
      wr.ntiles = (long long)tiles.size();
      InOrderOptions opt;
      opt.workers = threads;
      run_in_order<TileResult>(
          tiles, opt,
          [&run](const TileKey& k, TileStop stop) { return render(run, k.first, k.second, &stop); },
          [&wr](const TileKey& k, TileResult&& r) { wr(k, r); });
      if (threads == 1) {
        first = results;
        // Local offsets against the truth by phase correlation on 128-pixel windows.
        cv::Mat mg;
        cv::cvtColor(out, mg, cv::COLOR_BGR2GRAY);
        mg.convertTo(mg, CV_32F);
        double se = 0, mx = 0, my = 0;
        int nwin = 0;
        // Windows overlap by half. A window with even one uncovered pixel is skipped, since the
        // edge of the cover would itself pull the correlation.
        for (int y = 0; y + 128 <= g.H; y += 64)
          for (int x = 0; x + 128 <= g.W; x += 64) {
            cv::Rect r(x, y, 128, 128);
            if (cv::countNonZero(alpha(r)) < 128 * 128) continue;
            cv::Point2d d = cv::phaseCorrelate(mg(r), tg(r));
            se += d.x * d.x + d.y * d.y;
            mx += d.x, my += d.y;
            ++nwin;
          }
        mx /= nwin, my /= nwin;
        // Root of the mean squared offset less the squared mean offset. Offsets (0.3, 0) and (0.5,
        // 0) give 0.17 - 0.16 = 0.01, so a spread of 0.1. The max keeps rounding from putting a
        // negative number under the root.
        const double spread = std::sqrt(std::max(0.0, se / nwin - mx * mx - my * my));
        std::printf(
            "mode %d: offset to the true orthophoto %.3f, %.3f px, spread %.3f px (%d windows)\n",
            mode, mx, my, spread, nwin);
        ASSERT_GT(nwin, 4);
        // The offset is common to all windows and modes (the truth's own sampling of
        // its scene); what the mosaic controls is its spread.
        EXPECT_LE(spread, 0.35) << "mode " << mode;
        EXPECT_LE(std::hypot(mx, my), 0.6) << "mode " << mode;
        // Colour against the truth along the seams, after one common brightness factor.
        std::vector<double> dm, tm;
        for (int y = 0; y < g.H; ++y)
          for (int x = 0; x < g.W; ++x)
            if (alpha.at<uint8_t>(y, x) && sz.at<uint8_t>(y, x)) {
              const auto a = out.at<cv::Vec3b>(y, x), b = truth.at<cv::Vec3b>(y, x);
              for (int c = 0; c < 3; ++c) dm.push_back(a[c]), tm.push_back(b[c]);
            }
        ASSERT_FALSE(dm.empty());
        // Gains are known only up to a common factor, so brightness is matched first: medians of
        // 120 in the truth and 100 in the mosaic give k = 1.2, and a mosaic value of 50 is
        // compared as 60.
        const double k = median(std::span<const double>(tm)) / median(std::span<const double>(dm));
        std::vector<double> diff;
        for (size_t j = 0; j < dm.size(); ++j) diff.push_back(std::fabs(dm[j] * k - tm[j]));
        median_seam[mode] = median(std::span<const double>(diff));
      } else {
        // Output must not depend on the number of workers: a maximum norm of 0 means that no value
        // differs in either the bands or the counts.
        ASSERT_EQ(results.size(), first.size());
        for (size_t j = 0; j < results.size(); ++j) {
          EXPECT_EQ(cv::norm(results[j].data, first[j].data, cv::NORM_INF), 0) << mode;
          EXPECT_EQ(cv::norm(results[j].cnt, first[j].cnt, cv::NORM_INF), 0) << mode;
        }
      }
    }
  }
  std::printf("median |dRGB| along seams: feather %.2f, seam %.2f, multiband %.2f\n",
              median_seam[0], median_seam[1], median_seam[2]);
  // Only multiband against plain seam weights is required to improve; the feathered figure is just
  // printed.
  EXPECT_LT(median_seam[2], median_seam[1]);
}

// An unreadable photo becomes a placeholder layer; a broken edit file is reported and
// skipped; cancelling after the second photo stops before the third is warped.
TEST(MosaicFlight, PlaceholderBrokenEditAndCancel) {
  const Flight& f = flight();
  const Grid g = grid_of(f);
  const size_t n = 6;
  Settings s;
  SeamInputs in;
  in.metas.assign(f.metas.begin(), f.metas.begin() + n);
  // Only the path is changed. The metadata, transform and corners stay valid, so the photo still
  // gets a window on the grid and fails at reading.
  in.metas[2].path = f.dir + "/images/missing.JPG";
  in.T.assign(f.T.begin(), f.T.begin() + n);
  in.corners.assign(g.corners.begin(), g.corners.begin() + n);
  in.gains.assign(n, 1.0);
  in.means.assign(n, 100.0);
  in.res = g.res, in.minE = g.minE, in.maxN = g.maxN, in.W = g.W, in.H = g.H;
  const std::string bad = f.dir + "/broken_edit.geojson";
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before build_seams opens it.
  std::ofstream(bad) << "{\"features\": [";
  SeamOptions opt;
  // Without a code, build_seams would give up on the edit before opening the file, and the test
  // would no longer reach the parsing.
  opt.epsg = 32648;
  opt.edit = bad;
  opt.color_balance = false;
  std::vector<std::string> lines;
  InfoOps info;
  SeamBuildResult sb = build_seams(
      s, PrepareOptions(s), {}, {}, in, opt, {}, {},
      [&](const std::string& l) { lines.push_back(l); }, info);
  ASSERT_EQ(lines.size(), 1u);
  // Only the fixed start and the nine-character ending are compared, as the text between them is
  // the parser's own message.
  EXPECT_EQ(lines[0].rfind("  Khong doc duoc tep sua duong ghep (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 9), "); bo qua");
  ASSERT_TRUE(sb.seam_w);
  // Photo 2 has no weight while photo 3 has some, which shows that the placeholder keeps later
  // photos at their own index.
  EXPECT_EQ(cv::countNonZero((*sb.seam_w)[2].weights), 0);
  EXPECT_GT(cv::countNonZero((*sb.seam_w)[3].weights), 0);
  EXPECT_FALSE(sb.color);

  // The callback says yes on its second call. A count of exactly 2 proves that nothing polled it
  // again after the cancellation.
  int asked = 0;
  opt.edit.reset();
  EXPECT_THROW(
      build_seams(
          s, PrepareOptions(s), {}, {}, in, opt, {}, [&] { return ++asked >= 2; }, {}, info),
      Cancelled);
  EXPECT_EQ(asked, 2);
}

#endif
