// Orthophoto tile throughput on a synthetic flight (true cameras and surface), one core:
//   warm cache: render against its floor, one cv::remap of the same maps per contributing
//               photograph;
//   cold cache: render with decoding against cv::imread of the needed photographs at their
//               reduction;
//   writes:     the DEFLATE writes of the finished tiles against the render time.
// Usage: ortho_tile_bench FLIGHT_DIR [RES_M] [TILE] [--digest]
// With --digest it prints instead one digest of every tile's bytes (bands and count) per
// blend scheme and option set, to compare the renders of two builds byte for byte, and the
// render time of each on stderr.
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "base/raster.hpp"
#include "photo/lumarch/image_cache.hpp"
#include "photo/lumarch/render/tile_render.hpp"

using namespace velmora;
using namespace velmora::lumarch;
namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Decodes at the reduction that suits the output cell, keeps everything.
class Photos final : public ImageSource {
 public:
  Photos(std::vector<std::string> paths, std::vector<int> k)
      : paths_(std::move(paths)), k_(std::move(k)) {}
  Decoded get(int i) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = held_.find(i);
      if (it != held_.end()) return {it->second, k_[i]};
    }
    cv::Mat img = decode_reduced(paths_[i], k_[i]);
    std::lock_guard<std::mutex> lk(mu_);
    held_.emplace(i, img);
    return {img, k_[i]};
  }
  void prefetch(const std::vector<int>& ids) override {
    for (int i : ids) get(i);
  }
  long long budget() const override { return 1LL << 34; }
  long long bytes() const override { return 0; }

 private:
  std::vector<std::string> paths_;
  std::vector<int> k_;
  std::map<int, cv::Mat> held_;
  std::mutex mu_;
};

// FNV-1a over the rows of every band and the count of every tile.
std::uint64_t digest(const std::vector<TileResult>& out) {
  std::uint64_t h = 1469598103934665603ULL;
  auto add = [&](const cv::Mat& m) {
    for (int r = 0; r < m.rows; ++r) {
      const std::uint8_t* p = m.ptr<std::uint8_t>(r);
      for (size_t c = 0; c < (size_t)m.cols * m.elemSize(); ++c) h = (h ^ p[c]) * 1099511628211ULL;
    }
  };
  for (const auto& t : out) {
    for (const auto& b : t.data) add(b);
    add(t.cnt);
  }
  return h;
}

// Renders the tiles once per variant of the render state and prints each digest.
void print_digests(TileRenderer& t, const std::vector<std::pair<long long, long long>>& tiles,
                   const scene::Cameras& cs, double res) {
  const size_t n = cs.size();
  auto run = [&](const char* name) {
    std::vector<TileResult> out;
    const auto a = std::chrono::steady_clock::now();
    for (auto [tx, ty] : tiles) out.push_back(t.render(tx, ty));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    std::printf("  digest %-12s %016llx\n", name, (unsigned long long)digest(out));
    // The render time on stderr, so that the digests of two builds compare as text.
    std::fprintf(stderr, "  render %-12s %.3f s\n", name, s);
  };
  run("softmax");
  // Padded tiles, an oblique GSD limit on every other photograph.
  t.pad = 16LL;
  std::vector<bool> obl(n, false);
  for (size_t i = 0; i < n; i += 2) obl[i] = true;
  t.obl_ = obl;
  t.max_gsd_ = std::optional<double>(res * 1.05);
  run("pad-oblique");
  t.obl_ = std::vector<bool>(n, false);
  t.max_gsd_ = std::optional<double>();
  // Depth maps at 1/4 scale: a constant depth a little short of the camera's height above
  // the lowest ground hides part of each frame.
  auto om = std::make_shared<OccluderMap>();
  for (size_t i = 0; i < n; i += 3) {
    const cv::Mat img = t.cache.get()->get((int)i).img;
    Occluder o;
    o.so = 0.25;
    o.D = cv::Mat((int)(*t.himg)[i] / 4, (int)(*t.wimg)[i] / 4, CV_32F,
                  cv::Scalar(cs[i].C.z() - (*t.zrange)[0] - 25.0));
    o.D(cv::Rect(0, 0, o.D.cols / 3, o.D.rows)) = 0.0f;
    (*om)[(int)i] = o;
  }
  t.occl = std::shared_ptr<const OccluderMap>(om);
  run("occluded");
  t.occl = std::shared_ptr<const OccluderMap>();
  // A colour solution with a plane term.
  t.PLANE_XY = true;
  std::vector<std::array<double, 3>> g3;
  std::vector<std::array<double, 2>> p3;
  for (size_t i = 0; i < n; ++i) {
    g3.push_back({1.0 + 0.01 * (double)i, 0.98, 1.02});
    p3.push_back({0.01, -0.02});
  }
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>(g3);
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>(p3);
  t.vig = std::array<double, 2>{-0.05, 0.01};
  run("colour-plane");
  t.PLANE_XY = false;
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>();
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>();
  t.vig = std::array<double, 2>{0.0, 0.0};
  // Seam weights on a grid 8 pixels a cell: each photograph a ramp over its footprint.
  const long long sf = 8;
  const long long Hs = (*t.H + sf - 1) / sf, Ws = (*t.W + sf - 1) / sf;
  std::vector<SeamWeight> sw(n);
  for (size_t i = 0; i < n; ++i) {
    const FootBox b = t.foot_box((int)i, res * (double)sf, *t.x0, *t.y1, Hs, Ws);
    if (b.r1 <= b.r0 || b.c1 <= b.c0) continue;
    sw[i].r0 = b.r0;
    sw[i].c0 = b.c0;
    sw[i].w.create((int)(b.r1 - b.r0), (int)(b.c1 - b.c0), CV_32F);
    for (int r = 0; r < sw[i].w.rows; ++r)
      for (int c = 0; c < sw[i].w.cols; ++c)
        sw[i].w.at<float>(r, c) = (float)(((r + c + 7 * (int)i) % 23) / 22.0);
  }
  t.seam_w = std::optional<std::vector<SeamWeight>>(sw);
  t.seam_f = std::optional<long long>(sf);
  run("seam");
  t.use_mb = true;
  run("multiband");
  t.use_mb = false;
  t.seam_w = std::optional<std::vector<SeamWeight>>();
  t.seam_f = std::optional<long long>();
  t.pad = 0LL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ortho_tile_bench FLIGHT_DIR [RES_M] [TILE]\n");
    return 2;
  }
  // One core: OpenCV's own threads would speed up the floor's remaps and the render alike.
  cv::setNumThreads(1);
  const fs::path dir = argv[1];
  std::ifstream in(dir / "truth.json");
  const nlohmann::json tr = nlohmann::json::parse(in);
  const double ox = tr["origin"][0], oy = tr["origin"][1];
  scene::Cameras cs;
  std::vector<std::string> paths;
  std::vector<double> cx, cy, wi, hi;
  for (const auto& p : tr["photos"]) {
    Eigen::Matrix3d R;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R(a, b) = p["R"][a][b];
    cx.push_back((double)p["K"][0][2] + 0.5);
    cy.push_back((double)p["K"][1][2] + 0.5);
    cs.push_back(scene::pinhole(R, Eigen::Vector3d(p["C"][0], p["C"][1], p["C"][2]), p["K"][0][0],
                                cx.back(), cy.back()));
    wi.push_back(p["w"]);
    hi.push_back(p["h"]);
    paths.push_back((dir / std::string(p["file"])).string());
  }
  const size_t n = cs.size();
  raster::Raster dr = raster::Raster::open((dir / "dsm.tif").string());
  Dsm d;
  const auto g = dr.geo_transform();
  d.x0 = g[0] - ox;
  d.y1 = g[3] - oy;
  d.res = g[1];
  d.Z = dr.read(1, cv::Rect(0, 0, dr.width(), dr.height()), CV_32F);
  d.support = cv::Mat(d.Z.size(), CV_8U, cv::Scalar(1));
  double zmin, zmax;
  cv::minMaxLoc(d.Z, &zmin, &zmax);
  std::vector<double> zs;
  for (const auto& cam : cs) zs.push_back(cam.C.z());
  const double zg = zmin;
  const double res = argc > 2 ? std::atof(argv[2]) : 0.1;
  const long long tile = argc > 3 ? std::atoll(argv[3]) : 1024;
  std::vector<int> ks;
  for (size_t i = 0; i < n; ++i) ks.push_back(reduction(res, cs[i].C.z(), zg, cs[i].f));

  TileRenderer t;
  Settings S;
  S.TILE = tile;
  t.fennik = cs;
  t.paths = paths;
  t.out_path = (dir / "bench_out.tif").string();
  t.res = res;
  t.progress = Progress([](const std::string&) {});
  t.ck = (CheckpointStore*)nullptr;
  t.settings = S;
  t.radiometry = radiometry::Settings{};
  t.PLANE_XY = false;
  t.occl = std::shared_ptr<const OccluderMap>();
  t.dsm = d;
  t.fillg = std::optional<cv::Mat>();
  t.cx = cx;
  t.cy = cy;
  t.wimg = wi;
  t.himg = hi;
  t.gains = std::vector<double>(n, 1.0);
  // The raster over the scene's area.
  const double ax0 = tr["area"]["xmin"], ax1 = tr["area"]["xmax"];
  const double ay0 = tr["area"]["ymin"], ay1 = tr["area"]["ymax"];
  t.x0 = ax0;
  t.y1 = ay1;
  t.W = (long long)std::ceil((ax1 - ax0) / res);
  t.H = (long long)std::ceil((ay1 - ay0) / res);
  t.tiles_key = std::optional<std::string>();
  t.zrange = std::array<double, 2>{zmin - 20.0, zmax + 60.0};
  std::vector<std::array<double, 4>> vb;
  for (const auto& cam : cs) {
    const Eigen::Vector3d& c = cam.C;
    vb.push_back({c.x() - 1000, c.x() + 1000, c.y() - 1000, c.y() + 1000});
  }
  t.vbox = vb;
  // The view boxes a run would have: each frame's ground box between the height limits
  // (foot_box on a 1 m grid), so that tiles a photograph cannot see skip it early.
  {
    const double gx0 = ax0 - 500, gy1 = ay1 + 500;
    const long long side = (long long)std::ceil(ax1 - ax0 + 1000);
    for (size_t i = 0; i < n; ++i) {
      const FootBox b = t.foot_box((int)i, 1.0, gx0, gy1, side, side);
      vb[i] = {gx0 + b.c0, gx0 + b.c1, gy1 - b.r1, gy1 - b.r0};
    }
    t.vbox = vb;
  }
  t.obl_ = std::vector<bool>(n, false);
  t.max_gsd_ = std::optional<double>();
  t.seam_w = std::optional<std::vector<SeamWeight>>();
  t.seam_f = std::optional<long long>();
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>();
  t.vig = std::array<double, 2>{0.0, 0.0};
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>();
  t.gamma3 = std::optional<std::vector<double>>();
  t.use_mb = false;
  t.pad = 0LL;
  std::vector<std::pair<long long, long long>> tiles;
  for (long long ty = 0; ty < *t.H; ty += tile)
    for (long long tx = 0; tx < *t.W; tx += tile) tiles.emplace_back(tx, ty);
  t.ntiles = (long long)tiles.size();
  std::printf("ortho tiles: %zu photos, raster %lld x %lld at %.3f m, %zu tiles of %lld\n", n, *t.W,
              *t.H, res, tiles.size(), tile);

  if (argc > 4 && std::string(argv[4]) == "--digest") {
    t.cache = std::shared_ptr<ImageSource>(std::make_shared<Photos>(paths, ks));
    print_digests(t, tiles, cs, res);
    return 0;
  }
  // Cold: a fresh cache, decoding inside the render; the floor decodes what it needs.
  auto cold = std::make_shared<Photos>(paths, ks);
  t.cache = std::shared_ptr<ImageSource>(cold);
  double t0 = now();
  std::vector<TileResult> out;
  for (auto [tx, ty] : tiles) out.push_back(t.render(tx, ty));
  const double cold_s = now() - t0;
  // Warm: every photograph held.
  t0 = now();
  for (auto [tx, ty] : tiles) t.render(tx, ty);
  const double warm_s = now() - t0;

  // The floors: which photographs contribute to each tile, then one remap per
  // contribution on maps of the tile's size; one imread at its reduction per photograph.
  double remap_s = 0, read_s = 0, sample_s = 0, dsm_s = 0;
  std::vector<char> needed(n, 0);
  long long contributions = 0;
  double mp = 0;
  for (auto [tx, ty] : tiles) {
    const TileBox b = t.tile_box(tx, ty);
    mp += (double)b.h0 * (double)b.w0 / 1e6;
    cv::Mat XX(b.h, b.w, CV_32F), YY(b.h, b.w, CV_32F), ZZ, SUP(b.h, b.w, CV_8U);
    for (int r = 0; r < b.h; ++r)
      for (int c = 0; c < b.w; ++c) {
        XX.at<float>(r, c) = (float)(*t.x0 + (b.txp + c + 0.5) * res);
        YY.at<float>(r, c) = (float)(*t.y1 - (b.typ + r + 0.5) * res);
      }
    ZZ.create(b.h, b.w, CV_32F);
    const double d0 = now();
    sample_dsm<float>(d, std::span<const float>(XX.ptr<float>(), XX.total()),
                      std::span<const float>(YY.ptr<float>(), YY.total()), ZZ.data, SUP.data);
    dsm_s += now() - d0;
    const double bx0 = *t.x0 + (b.txp + 0.5) * res, bx1 = *t.x0 + (b.txp + b.w - 0.5) * res;
    const double by0 = *t.y1 - (b.typ + b.h - 0.5) * res, by1 = *t.y1 - (b.typ + 0.5) * res;
    for (int i = 0; i < (int)n; ++i) {
      const double s0 = now();
      auto s = t.sample_img(i, *cold, XX, YY, ZZ, SUP, b.h, b.w, bx0, bx1, by0, by1);
      sample_s += now() - s0;
      if (!s) continue;
      needed[i] = 1;
      ++contributions;
      // The photograph's own sampling maps.
      cv::Mat img = cold->get(i).img, mx(b.h, b.w, CV_32F), my(b.h, b.w, CV_32F), o;
      const Eigen::Matrix3d& R = cs[i].R;
      const float sc = (float)(img.cols / wi[i]);
      for (int r = 0; r < b.h; ++r)
        for (int c = 0; c < b.w; ++c) {
          const Eigen::Vector3d q =
              R.transpose() *
              (Eigen::Vector3d(XX.at<float>(r, c), YY.at<float>(r, c), ZZ.at<float>(r, c)) -
               cs[i].C);
          mx.at<float>(r, c) = (float)(cs[i].f * q.x() / q.z() + cx[i]) * sc - 0.5f;
          my.at<float>(r, c) = (float)(cs[i].f * q.y() / q.z() + cy[i]) * sc - 0.5f;
        }
      const double a = now();
      cv::remap(img, o, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      remap_s += now() - a;
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (needed[i]) {
      const double a = now();
      cv::Mat img = decode_reduced(paths[i], ks[i]);
      read_s += now() - a;
    }
  // Writes as finish makes them, with GDAL's single-threaded DEFLATE and with NUM_THREADS.
  raster::CreateSpec layout;
  layout.width = (int)*t.W;
  layout.height = (int)*t.H;
  layout.bands = 4;
  auto write_all = [&](const raster::Profile& prof) {
    const double a = now();
    raster::Raster o = raster::Raster::create(*t.out_path, layout, prof);
    for (size_t k = 0; k < tiles.size(); ++k) {
      const cv::Rect win((int)tiles[k].first, (int)tiles[k].second, out[k].cnt.cols,
                         out[k].cnt.rows);
      for (int b = 0; b < 4; ++b) o.write(b + 1, win, out[k].data[b]);
    }
    o.close();
    return now() - a;
  };
  const double write_s = write_all(raster::Profile::ortho());
  raster::Profile threaded = raster::Profile::ortho();
  threaded.options.push_back("NUM_THREADS=4");
  const double write4_s = write_all(threaded);
  fs::remove(*t.out_path);
  std::printf("  %lld photograph contributions, %.2f MP of output\n", contributions, mp);
  std::printf("  warm: render %.3f s (%.2f MP/s per core), floor remaps %.3f s, ratio %.2f\n",
              warm_s, mp / warm_s, remap_s, warm_s / std::max(remap_s, 1e-9));
  std::printf("  of which: sample_img %.3f s, surface sampling %.3f s\n", sample_s, dsm_s);
  std::printf("  cold: render %.3f s, floor imread %.3f s, ratio %.2f\n", cold_s, read_s,
              cold_s / std::max(read_s, 1e-9));
  std::printf(
      "  writes (DEFLATE): %.3f s, %.0f %% of the warm render time; with NUM_THREADS=4 "
      "%.3f s\n",
      write_s, 100.0 * write_s / warm_s, write4_s);
  return 0;
}
