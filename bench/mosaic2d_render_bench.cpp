// The tile phase of the 2D mosaic on a flight over flat ground, placed by its truth:
// output megapixels per second in the feathered, seam-weighted and multiband modes at one
// tile thread and at the pool size, side by side with the decode floor (every photo
// decoded and undistorted once at its reduction); the cache's hit rate and its most
// concurrent preparations; peak RSS against nw x per-tile + budget; seam building split
// into warps, colour solve and graph cut. Prints one JSON record.
// Usage: mosaic2d_render_bench FLIGHT_DIR RES [WORKERS]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/pool.hpp"
#include "base/raster.hpp"
#include "base/stats.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/brasken/mosaic/tiles.hpp"
#include "base/memory.hpp"

using namespace velmora;
using namespace velmora::brasken;
using clk = std::chrono::steady_clock;

namespace {

// Converts the flight's truth file into seam inputs, with one affine pixel-to-ground map per
// photo, then measures the decode floor, the seam build and the tile rendering in that order.
// build_seams has to run before the render loop because its colours and weights feed the runs.
// Modes and thread counts share those inputs, but each run gets a new PreparedCache, so it starts
// cold and its hit rate is its own. Photos are addressed by index: metas, T, corners, crpx and
// bbox stay in the same order.
double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// Linux reports ru_maxrss in KiB, so 524288 becomes 512. It is the process's high-water mark and
// does not fall, so later modes include the peaks of earlier ones.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FLIGHT_DIR RES [WORKERS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const double res = std::atof(argv[2]);
  const long long hw = (long long)std::thread::hardware_concurrency();
  const long long workers = argc > 3 ? std::atoll(argv[3]) : default_tile_workers(hw);

  std::ifstream in(dir + "/truth.json");
  nlohmann::json truth = nlohmann::json::parse(in);
  const double oE = truth["origin"][0], oN = truth["origin"][1];
  raster::Raster dsm = raster::Raster::open(dir + "/dsm.tif");
  cv::Mat z = dsm.read(1, cv::Rect(0, 0, dsm.width(), dsm.height()), CV_64F);
  std::vector<double> zs(z.begin<double>(), z.end<double>());
  // The median stands for the ground plane, since a minority of odd heights hardly moves it.
  const double zg = median(std::span<const double>(zs));
  Settings s;
  SeamInputs si;
  for (const auto& p : truth["photos"]) {
    auto m = read_meta(s, dir + "/" + p["file"].get<std::string>());
    if (!m) return 1;
    Eigen::Matrix3d K, R;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) K(r, c) = p["K"][r][c], R(r, c) = p["R"][r][c];
    Eigen::Vector3d C(p["C"][0], p["C"][1], p["C"][2]);
    // Follows the pixel's ray to height zg: from C at 100 above it with d[2] = -1, the ray is
    // scaled by 100. d[2] must not be zero. The origin is added last, as C is relative to it.
    auto ground = [&](double u, double v) {
      Eigen::Vector3d d = R * K.inverse() * Eigen::Vector3d(u, v, 1);
      Eigen::Vector3d X = C + d * ((zg - C[2]) / d[2]);
      return Eigen::Vector2d(X[0] + oE, X[1] + oN);
    };
    MapTransform t;
    // The columns of L are the ground steps for one pixel in u and in v, taken at pixel (0, 0);
    // perspective in a tilted photo is not carried over.
    Eigen::Vector2d p0 = ground(0, 0);
    t.L.col(0) = ground(1, 0) - p0;
    t.L.col(1) = ground(0, 1) - p0;
    t.t = p0;
    si.metas.push_back(*m);
    si.T.push_back(t);
  }
  const size_t n = si.metas.size();
  double maxE = -INFINITY, minN = INFINITY;
  // Infinite starts let the first corner set the bounds. minE and maxN become the mosaic's upper
  // left corner.
  si.minE = INFINITY, si.maxN = -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    std::vector<Eigen::Vector2d> c;
    const double w = (double)si.metas[i].w, h = (double)si.metas[i].h;
    for (auto [u, v] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
      Eigen::Vector2d p = si.T[i].L * Eigen::Vector2d(u, v) + si.T[i].t;
      c.push_back(p);
      si.minE = std::min(si.minE, p[0]), maxE = std::max(maxE, p[0]);
      si.maxN = std::max(si.maxN, p[1]), minN = std::min(minN, p[1]);
    }
    si.corners.push_back(c);
  }
  si.res = res;
  // Rounding up keeps a partly covered last column: 100.3 m at 0.5 m gives 201.
  si.W = (long long)std::ceil((maxE - si.minE) / res);
  si.H = (long long)std::ceil((si.maxN - minN) / res);
  si.gains.assign(n, 1.0);
  si.means.assign(n, 100.0);
  std::vector<std::vector<Eigen::Vector2d>> crpx;
  std::vector<std::array<double, 4>> bbox;
  for (const auto& c : si.corners) {
    std::vector<Eigen::Vector2d> px;
    std::array<double, 4> b{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (const auto& p : c) {
      // Rows grow southwards, so the northing is subtracted from maxN: with maxN 900, N 880 at 0.5
      // m is row 40.
      Eigen::Vector2d q((p[0] - si.minE) / res, (si.maxN - p[1]) / res);
      px.push_back(q);
      // Order is x min, x max, y min, y max.
      b = {std::min(b[0], q[0]), std::max(b[1], q[0]), std::min(b[2], q[1]), std::max(b[3], q[1])};
    }
    crpx.push_back(px);
    bbox.push_back(b);
  }

  // Decode floor: every photo decoded and undistorted once at its reduction.
  auto t = clk::now();
  for (const auto& m : si.metas) {
    // Reductions other than 1, 2 and 4 decode at one eighth.
    const int k = decode_reduction(m.gsd, res);
    const int flag = k == 1   ? cv::IMREAD_COLOR
                     : k == 2 ? cv::IMREAD_REDUCED_COLOR_2
                     : k == 4 ? cv::IMREAD_REDUCED_COLOR_4
                              : cv::IMREAD_REDUCED_COLOR_8;
    cv::Mat img = cv::imread(m.path, flag), und;
    if (m.dewarp) {
      // Maps are built for the reduced size actually decoded; the warped image is dropped, as just
      // the time counts.
      auto maps = undist_maps(*m.dewarp, m.w, m.h, img.cols, img.rows);
      cv::remap(img, und, maps->map1, maps->map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    }
  }
  const double decode_s = since(t);

  SeamOptions opt;
  opt.epsg = truth["epsg"].get<long long>();
  InfoOps info;
  SeamTimes st;
  t = clk::now();
  SeamBuildResult sb = build_seams(s, PrepareOptions(s), {}, {}, si, opt, {}, {}, {}, info, &st);
  const double seams_s = since(t);

  const double total = (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
  const long long budget = velmora::ram_budget(total);
  const double mp = (double)(si.W * si.H) / 1e6;
  nlohmann::json modes = nlohmann::json::object();
  const char* names[3] = {"feather", "seam", "multiband"};
  for (int mode = 0; mode < 3; ++mode) {
    nlohmann::json rec;
    for (long long threads : {1LL, workers}) {
      PreparedCache cache(si.metas, res, sb.color.has_value(), budget, PrepareOptions(s));
      RenderRun run;
      run.grid.W = si.W, run.grid.H = si.H, run.grid.TILE = s.TILE, run.grid.bbox = bbox;
      // run keeps a pointer, so cache has to outlive it; declaring it first ensures that.
      run.cache = &cache;
      run.crpx = crpx;
      run.T = si.T;
      run.res = res, run.minE = si.minE, run.maxN = si.maxN;
      run.color = sb.color;
      run.gains = si.gains;
      // Feather mode leaves the seam weights unset.
      if (mode > 0) run.seam_w = sb.seam_w, run.seam_f = sb.f;
      run.use_mb = mode == 2;
      run.grid.pad = run.use_mb ? s.MB_PAD : 0;
      auto tiles = run.grid.tiles();
      long long ncov = 1;
      for (auto [tx, ty] : tiles) {
        TileBox b = run.grid.tile_box(tx, ty);
        // The largest number of photos on one tile, at least 1, sizes the multiband memory
        // estimate.
        ncov = std::max(ncov, (long long)run.grid.tile_images(b.txp, b.typ, b.w, b.h).size());
      }
      t = clk::now();
      {
        InOrderOptions opt;
        opt.workers = threads;
        TileSink sink;
        sink.ntiles = (long long)tiles.size();
        run_in_order<TileResult>(
            tiles, opt,
            [&run](const TileKey& k, TileStop stop) { return render(run, k.first, k.second, &stop); },
            [&sink](const TileKey& k, TileResult&& r) { sink(k, r); });
      }
      const double sec = since(t);
      const double side = (double)(s.TILE + 2 * run.grid.pad);
      // With a side of 1000 and 5 photos, multiband takes 1e6 x (80 + 120) = 200 MB per tile and
      // the other modes 120 MB.
      const double per_tile = side * side * ((run.use_mb ? 16.0 * (double)ncov : 0.0) + 120.0);
      // 40 preparations for 200 requests give a hit rate of 0.8; the 1 in the max avoids dividing
      // by zero.
      nlohmann::json r = {
          {"seconds", sec},
          {"mp_per_s", mp / sec},
          {"hit_rate", 1.0 - (double)cache.prepared_count() / std::max(1LL, cache.get_count())},
          {"max_concurrent_prepares", cache.max_concurrent()},
          {"estimate_mb", ((double)threads * per_tile + (double)budget) / 1048576.0},
          {"peak_rss_mb_so_far", peak_rss_mb()}};
      rec[threads == 1 ? "threads_1" : "threads_n"] = r;
    }
    rec["speedup"] =
        rec["threads_1"]["seconds"].get<double>() / rec["threads_n"]["seconds"].get<double>();
    modes[names[mode]] = rec;
  }
  // The decode floor uses the same output megapixels as the modes, so the rates compare directly.
  nlohmann::json out = {{"photos", n},
                        {"output_mp", mp},
                        {"tile_workers", workers},
                        {"decode_floor_s", decode_s},
                        {"decode_floor_mp_per_s", mp / decode_s},
                        {"build_seams_s", seams_s},
                        {"seams_split_s",
                         {{"warps", st.warps},
                          {"colour", st.colour},
                          {"graph_cut", st.graph_cut},
                          {"rest", st.edit + st.geojson + st.weights}}},
                        {"modes", modes},
                        {"peak_rss_mb", peak_rss_mb()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
