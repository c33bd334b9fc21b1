// The renderer alone against a synthetic flight's truth: true cameras, the true surface
// and the flight's photographs in, the true orthophoto to compare with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <mutex>

#include <unistd.h>

#include "base/npz.hpp"
#include "photo/lumarch/render/tile_render.hpp"

namespace velmora::lumarch {
namespace {

namespace fs = std::filesystem;

class Photos final : public ImageSource {
 public:
  explicit Photos(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Decoded get(int i) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = held_.find(i);
    if (it == held_.end()) it = held_.emplace(i, cv::imread(paths_.at(i), cv::IMREAD_COLOR)).first;
    return {it->second, 1};
  }
  void prefetch(const std::vector<int>& ids) override {
    for (int i : ids) get(i);
  }
  long long budget() const override { return 1LL << 32; }
  long long bytes() const override { return 0; }

 private:
  std::vector<std::string> paths_;
  std::map<int, cv::Mat> held_;
  std::mutex mu_;
};

struct Flight {
  fs::path dir;
  nlohmann::json truth;
  ~Flight() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// True when the built simflight offers the option.
bool simflight_has(const std::string& option) {
#ifndef VELMORA_SIMFLIGHT
  return false;
#else
  const std::string cmd = std::string("\"") + VELMORA_SIMFLIGHT + "\" --help 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
  ::pclose(p);
  return text.find(option) != std::string::npos;
#endif
}

// Runs simflight into a fresh folder; false when the tool is not built here.
bool make_flight(Flight& fl, const std::string& args) {
#ifndef VELMORA_SIMFLIGHT
  return false;
#else
  fl.dir = fs::temp_directory_path() /
           ("render_flight_" + std::to_string(::getpid()) + "_" + std::to_string((uintptr_t)&fl));
  fs::remove_all(fl.dir);
  const std::string cmd = std::string("\"") + VELMORA_SIMFLIGHT + "\" --out \"" + fl.dir.string() +
                          "\" " + args + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) throw RuntimeError("simflight failed: " + cmd);
  std::ifstream in(fl.dir / "truth.json");
  fl.truth = nlohmann::json::parse(in);
  return true;
#endif
}

// A renderer over the true orthophoto's grid with the flight's true cameras and surface.
void fill_from_truth(TileRenderer& t, const Flight& fl, std::shared_ptr<ImageSource>& photos) {
  const auto& tr = fl.truth;
  const double ox = tr["origin"][0], oy = tr["origin"][1];
  scene::Cameras cs;
  std::vector<std::string> paths;
  std::vector<double> cx, cy, wi, hi;
  for (const auto& p : tr["photos"]) {
    Eigen::Matrix3d R;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R(a, b) = p["R"][a][b];
    // The truth puts (0, 0) at the centre of the top-left pixel, the renderer at its corner.
    cx.push_back((double)p["K"][0][2] + 0.5);
    cy.push_back((double)p["K"][1][2] + 0.5);
    cs.push_back(scene::pinhole(R, Eigen::Vector3d(p["C"][0], p["C"][1], p["C"][2]), p["K"][0][0],
                                cx.back(), cy.back()));
    wi.push_back(p["w"]);
    hi.push_back(p["h"]);
    paths.push_back((fl.dir / std::string(p["file"])).string());
  }
  const size_t n = cs.size();
  raster::Raster dr = raster::Raster::open((fl.dir / "dsm.tif").string());
  Dsm d;
  const auto g = dr.geo_transform();
  d.x0 = g[0] - ox;
  d.y1 = g[3] - oy;
  d.res = g[1];
  d.Z = dr.read(1, cv::Rect(0, 0, dr.width(), dr.height()), CV_32F);
  d.support = cv::Mat(d.Z.size(), CV_8U, cv::Scalar(1));
  double zmin, zmax;
  cv::minMaxLoc(d.Z, &zmin, &zmax);
  raster::Raster orr = raster::Raster::open((fl.dir / "ortho.tif").string());
  const auto og = orr.geo_transform();

  t.fennik = cs;
  t.paths = paths;
  t.out_path = (fl.dir / "out.tif").string();
  t.res = og[1];
  t.progress = Progress([](const std::string&) {});
  t.ck = (CheckpointStore*)nullptr;
  t.settings = Settings{};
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
  t.x0 = og[0] - ox;
  t.y1 = og[3] - oy;
  t.W = (long long)orr.width();
  t.H = (long long)orr.height();
  photos = std::make_shared<Photos>(paths);
  t.cache = photos;
  t.tiles_key = std::optional<std::string>();
  t.zrange = std::array<double, 2>{zmin - 20.0, zmax + 60.0};
  std::vector<std::array<double, 4>> vb;
  for (const auto& cam : cs) {
    const Eigen::Vector3d& c = cam.C;
    vb.push_back({c.x() - 1000, c.x() + 1000, c.y() - 1000, c.y() + 1000});
  }
  t.vbox = vb;
  t.obl_ = std::vector<bool>(n, false);
  t.max_gsd_ = std::optional<double>();
  t.seam_w = std::optional<std::vector<SeamWeight>>();
  t.seam_f = std::optional<long long>();
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>();
  t.vig = std::array<double, 2>{0.0, 0.0};
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>();
  t.gamma3 = std::optional<std::vector<double>>();
  t.ntiles = 1LL;
  t.use_mb = false;
  t.pad = 0LL;
}

cv::Mat grey(const std::array<cv::Mat, 3>& rgb) {
  cv::Mat g = cv::Mat::zeros(rgb[0].size(), CV_32F), f;
  for (const auto& b : rgb) {
    b.convertTo(f, CV_32F);
    g += f / 3.0;
  }
  return g;
}

TEST(TileRendererFlight, TrueGeometryRendersTheTrueOrthophoto) {
  Flight fl;
  if (!make_flight(fl, "--photos 12 --width 800 --height 600 --dist 0,0,0,0,0 --seed 3"))
    GTEST_SKIP() << "simflight is not built";
  TileRenderer t;
  std::shared_ptr<ImageSource> photos;
  fill_from_truth(t, fl, photos);
  const long long tx = 512, ty = 512;
  TileResult r = t.render(tx, ty);
  const int h = r.cnt.rows, w = r.cnt.cols;
  raster::Raster orr = raster::Raster::open((fl.dir / "ortho.tif").string());
  std::array<cv::Mat, 3> truth, mine;
  for (int b = 0; b < 3; ++b) {
    truth[b] = orr.read(b + 1, cv::Rect((int)tx, (int)ty, w, h));
    mine[b] = r.data[b];
  }
  const cv::Mat gt = grey(truth), gm = grey(mine);
  // Offsets by phase correlation on the fully covered 256-pixel blocks.
  cv::Mat win;
  cv::createHanningWindow(win, cv::Size(256, 256), CV_32F);
  double se = 0;
  int blocks = 0;
  for (int by = 0; by + 256 <= h; by += 256)
    for (int bx = 0; bx + 256 <= w; bx += 256) {
      const cv::Rect blk(bx, by, 256, 256);
      if (cv::countNonZero(r.data[3](blk)) < 256 * 256) continue;
      const cv::Point2d s = cv::phaseCorrelate(gt(blk), gm(blk), win);
      se += s.x * s.x + s.y * s.y;
      ++blocks;
    }
  ASSERT_GE(blocks, 4);
  const double rmse = std::sqrt(se / blocks);
  // The photographs' ground pixel, in output pixels.
  const double gsd = (double)(*t.fennik)[0].C.z() / (*t.fennik)[0].f / *t.res;
  RecordProperty("offset_rmse_px", std::to_string(rmse));
  EXPECT_LE(rmse, 0.3 * gsd) << "rmse " << rmse << " px, gsd " << gsd << " px";
  // Colours after one global gain.
  double num = 0, den = 0;
  const cv::Mat& a = r.data[3];
  for (int b = 0; b < 3; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (a.at<std::uint8_t>(y, x)) {
          const double m = mine[b].at<std::uint8_t>(y, x), tv = truth[b].at<std::uint8_t>(y, x);
          num += m * tv;
          den += m * m;
        }
  const double gain = num / den;
  std::vector<float> diffs;
  for (int b = 0; b < 3; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (a.at<std::uint8_t>(y, x))
          diffs.push_back((float)std::fabs(gain * mine[b].at<std::uint8_t>(y, x) -
                                           truth[b].at<std::uint8_t>(y, x)));
  std::nth_element(diffs.begin(), diffs.begin() + diffs.size() / 2, diffs.end());
  const double med = diffs[diffs.size() / 2];
  EXPECT_LE(med, 10.0) << "gain " << gain;
  std::printf(
      "truth geometry: %d blocks, offset rmse %.3f px (gsd %.2f px), gain %.3f, median "
      "colour difference %.1f\n",
      blocks, rmse, gsd, gain, med);
}

// Normalised cross-correlation of two grey images over the mask.
double ncc(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  double sa = 0, sb = 0, n = 0;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x)
      if (mask.at<std::uint8_t>(y, x)) {
        sa += a.at<float>(y, x);
        sb += b.at<float>(y, x);
        ++n;
      }
  const double ma = sa / n, mb = sb / n;
  double ab = 0, aa = 0, bb = 0;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x)
      if (mask.at<std::uint8_t>(y, x)) {
        const double da = a.at<float>(y, x) - ma, db = b.at<float>(y, x) - mb;
        ab += da * db;
        aa += da * da;
        bb += db * db;
      }
  return ab / std::sqrt(aa * bb);
}

cv::Mat read_depth(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  const NpyArray a = parse_npy(bytes);
  if (a.dtype != "<f4" || a.shape.size() != 2)
    throw ValueError("depth map: float32 (h, w) expected");
  cv::Mat m((int)a.shape[0], (int)a.shape[1], CV_32F);
  std::memcpy(m.data, a.data.data(), a.data.size());
  return m;
}

// With the flight's true depth maps as occluders, the cells that some photograph sees only
// through a building match the true orthophoto, clearly better than without them.
TEST(TileRendererFlight, DepthMapsKeepHiddenCellsOutOfTheBlend) {
  if (!simflight_has("--depth-maps")) GTEST_SKIP() << "simflight writes no depth maps";
  Flight fl;
  if (!make_flight(fl,
                   "--photos 12 --width 800 --height 600 --dist 0,0,0,0,0 --seed 3 "
                   "--depth-maps"))
    GTEST_SKIP() << "simflight is not built";
  TileRenderer t;
  std::shared_ptr<ImageSource> photos;
  fill_from_truth(t, fl, photos);
  auto om = std::make_shared<OccluderMap>();
  int k = 0;
  for (const auto& p : fl.truth["photos"])
    (*om)[k++] = Occluder{read_depth(fl.dir / std::string(p["depth"])), 0.25};
  const long long tx = 512, ty = 512;
  TileResult plain = t.render(tx, ty);
  t.occl = std::shared_ptr<const OccluderMap>(om);
  TileResult occ = t.render(tx, ty);
  const int h = occ.cnt.rows, w = occ.cnt.cols;

  // What the truth says: a cell is hidden in photograph i when it lies in i's frame and
  // more than the tolerance behind the depth i sees there; kept are the cells hidden in
  // some photograph and seen in another.
  const scene::Cameras& cs = *t.fennik;
  const Dsm& d = *t.dsm;
  cv::Mat hidden(h, w, CV_8U, cv::Scalar(0));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double x = *t.x0 + (tx + c + 0.5) * *t.res, y = *t.y1 - (ty + r + 0.5) * *t.res;
      const int gi = std::clamp((int)std::floor((x - d.x0) / d.res), 0, d.Z.cols - 1);
      const int gj = std::clamp((int)std::floor((d.y1 - y) / d.res), 0, d.Z.rows - 1);
      const Eigen::Vector3d P(x, y, d.Z.at<float>(gj, gi));
      bool hid = false, seen = false;
      for (size_t i = 0; i < cs.size(); ++i) {
        const Eigen::Vector3d q = cs[i].R.transpose() * (P - cs[i].C);
        if (q.z() <= 1) continue;
        const double u = cs[i].f * q.x() / q.z() + (*t.cx)[i];
        const double v = cs[i].f * q.y() / q.z() + (*t.cy)[i];
        const double m = 0.02 * (*t.wimg)[i];
        if (!(u > m && u < (*t.wimg)[i] - m && v > m && v < (*t.himg)[i] - m)) continue;
        const cv::Mat& D = om->at((int)i).D;
        const int di = std::min((int)(u / 4), D.cols - 1), dj = std::min((int)(v / 4), D.rows - 1);
        const float dv = D.at<float>(dj, di);
        if (dv > 0 && q.z() > dv + 0.75)
          hid = true;
        else
          seen = true;
      }
      hidden.at<std::uint8_t>(r, c) = hid && seen;
    }
  // Beside the walls, not on them: cells whose surface is level within a metre over the
  // neighbouring surface cells (a wall's top and foot blur into a ramp on the surface grid).
  cv::Mat zmax, zmin;
  cv::dilate(d.Z, zmax, cv::Mat::ones(5, 5, CV_8U));
  cv::erode(d.Z, zmin, cv::Mat::ones(5, 5, CV_8U));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double x = *t.x0 + (tx + c + 0.5) * *t.res, y = *t.y1 - (ty + r + 0.5) * *t.res;
      const int gi = std::clamp((int)std::floor((x - d.x0) / d.res), 0, d.Z.cols - 1);
      const int gj = std::clamp((int)std::floor((d.y1 - y) / d.res), 0, d.Z.rows - 1);
      if (zmax.at<float>(gj, gi) - zmin.at<float>(gj, gi) > 1.0f) hidden.at<std::uint8_t>(r, c) = 0;
    }
  const int nh = cv::countNonZero(hidden);
  ASSERT_GT(nh, 2000);
  raster::Raster orr = raster::Raster::open((fl.dir / "ortho.tif").string());
  std::array<cv::Mat, 3> truth, a, b;
  for (int band = 0; band < 3; ++band) {
    truth[band] = orr.read(band + 1, cv::Rect((int)tx, (int)ty, w, h));
    a[band] = occ.data[band];
    b[band] = plain.data[band];
  }
  // Compared at about the photographs' ground pixel (1.46 output pixels): the true
  // orthophoto's finer texture is not in any photograph.
  auto coarse = [](const cv::Mat& g) {
    cv::Mat o;
    cv::resize(g, o, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    return o;
  };
  cv::Mat hidden2;
  cv::resize(hidden, hidden2, cv::Size(), 0.5, 0.5, cv::INTER_NEAREST);
  cv::erode(hidden2, hidden2, cv::Mat::ones(2, 2, CV_8U));
  const cv::Mat gt = coarse(grey(truth)), ga = coarse(grey(a)), gb = coarse(grey(b));
  // Locally, block by block (the photographs' own gains differ from place to place): the
  // median NCC over the blocks of 32 cells that are mostly hidden cells.
  std::vector<double> na, nb;
  for (int by = 0; by + 32 <= gt.rows; by += 32)
    for (int bx = 0; bx + 32 <= gt.cols; bx += 32) {
      const cv::Rect blk(bx, by, 32, 32);
      if (cv::countNonZero(hidden2(blk)) < 32 * 32 / 2) continue;
      na.push_back(ncc(ga(blk), gt(blk), hidden2(blk)));
      nb.push_back(ncc(gb(blk), gt(blk), hidden2(blk)));
    }
  ASSERT_GE(na.size(), 8u);
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1))];
  };
  // Cells that come out plainly wrong (a roof's colour where the ground is): more than
  // 40 levels off after one gain taken on all cells.
  auto wrong_share = [&](const cv::Mat& g) {
    const double gain = cv::sum(gt.mul(g))[0] / cv::sum(g.mul(g))[0];
    cv::Mat bad = (cv::abs(g * gain - gt) > 40.0) & hidden2;
    return (double)cv::countNonZero(bad) / cv::countNonZero(hidden2);
  };
  const double med_a = pct(na, 0.5), med_b = pct(nb, 0.5), low_a = pct(na, 0.1),
               low_b = pct(nb, 0.1);
  const double all_a = ncc(ga, gt, hidden2), all_b = ncc(gb, gt, hidden2);
  const double bad_a = wrong_share(ga), bad_b = wrong_share(gb);
  std::printf(
      "occlusion: %d hidden cells, %zu blocks; block NCC median %.3f / %.3f, 10th "
      "percentile %.3f / %.3f; NCC over all %.3f / %.3f; wrong %.2f %% / %.2f %% (with "
      "/ without depth maps)\n",
      nh, na.size(), med_a, med_b, low_a, low_b, all_a, all_b, 100 * bad_a, 100 * bad_b);
  EXPECT_GE(med_a, 0.9);
  EXPECT_GT(low_a, low_b);
  EXPECT_GT(all_a, all_b + 0.03);
  EXPECT_LT(bad_a, 0.7 * bad_b);
}

}  // namespace
}  // namespace velmora::lumarch
