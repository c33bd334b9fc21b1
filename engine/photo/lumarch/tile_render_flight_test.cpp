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
#include <mutex>

#include <unistd.h>

#include "photo/lumarch/tile_render.hpp"

namespace velmora::lumarch {
namespace {

namespace fs = std::filesystem;

// Decodes each photograph on first use and keeps it for the life of the object, at full size. The
// lock is held while decoding, so a second caller waits instead of reading the same file again.
class Photos final : public ImageSource {
 public:
  explicit Photos(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Decoded get(int i) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = held_.find(i);
    // imread gives an empty matrix for an unreadable file. That is kept as well, and sample_img
    // then treats the photograph as adding nothing.
    if (it == held_.end()) it = held_.emplace(i, cv::imread(paths_.at(i), cv::IMREAD_COLOR)).first;
    return {it->second, 1};
  }
  void prefetch(const std::vector<int>& ids) override {
    // get takes the lock itself; holding the mutex around this loop would deadlock, since it is
    // not recursive.
    for (int i : ids) get(i);
  }
  long long budget() const override { return 1LL << 32; }
  long long bytes() const override { return 0; }

 private:
  std::vector<std::string> paths_;
  std::map<int, cv::Mat> held_;
  std::mutex mu_;
};

// Owns the temporary folder and deletes it on every normal exit from the test, including a failed
// assertion. The error_code overload keeps the destructor from throwing, and the empty check
// covers a flight that was never made.
struct Flight {
  fs::path dir;
  nlohmann::json truth;
  ~Flight() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Runs simflight into a fresh folder; false when the tool is not built here.
bool make_flight(Flight& fl, const std::string& args) {
#ifndef VELMORA_SIMFLIGHT
  return false;
#else
  // Process id and object address keep test processes running at the same time out of each other's
  // folders. Leftovers from a reused name are cleared next.
  fl.dir = fs::temp_directory_path() /
           ("render_flight_" + std::to_string(::getpid()) + "_" + std::to_string((uintptr_t)&fl));
  fs::remove_all(fl.dir);
  const std::string cmd = std::string("\"") + VELMORA_SIMFLIGHT + "\" --out \"" + fl.dir.string() +
                          "\" " + args + " > /dev/null";
  // A tool that is present but fails raises an error, so the test is not quietly skipped.
  if (std::system(cmd.c_str()) != 0) throw RuntimeError("simflight failed: " + cmd);
  std::ifstream in(fl.dir / "truth.json");
  fl.truth = nlohmann::json::parse(in);
  return true;
#endif
}

// A renderer over the true orthophoto's grid with the flight's true cameras and surface.
void fill_from_truth(TileRenderer& t, const Flight& fl, std::shared_ptr<ImageSource>& photos) {
  const auto& tr = fl.truth;
  // The rasters carry absolute coordinates while the cameras are used as given, relative to this
  // origin. Subtracting it from the rasters puts both in one frame with numbers small enough for
  // the renderer's float32 arithmetic.
  const double ox = tr["origin"][0], oy = tr["origin"][1];
  CameraSet cs;
  std::vector<std::string> paths;
  std::vector<double> cx, cy, wi, hi;
  for (const auto& p : tr["photos"]) {
    Eigen::Matrix3d R;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R(a, b) = p["R"][a][b];
    cs.R.push_back(R);
    cs.C.emplace_back(p["C"][0], p["C"][1], p["C"][2]);
    cs.f.push_back(p["K"][0][0]);
    // The truth puts (0, 0) at the centre of the top-left pixel, the renderer at its corner.
    cx.push_back((double)p["K"][0][2] + 0.5);
    cy.push_back((double)p["K"][1][2] + 0.5);
    wi.push_back(p["w"]);
    hi.push_back(p["h"]);
    paths.push_back((fl.dir / std::string(p["file"])).string());
  }
  cs.cx = cx;
  cs.cy = cy;
  const size_t n = cs.C.size();
  raster::Raster dr = raster::Raster::open((fl.dir / "dsm.tif").string());
  Dsm d;
  // Elements 0 and 3 are the left and top edges and 1 is the pixel width. The height element is
  // not read, so square pixels are assumed.
  const auto g = dr.geo_transform();
  d.x0 = g[0] - ox;
  d.y1 = g[3] - oy;
  d.res = g[1];
  d.Z = dr.read(1, cv::Rect(0, 0, dr.width(), dr.height()), CV_32F);
  // Marks each surface cell as supported, so no pixel is lost for lack of surface.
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
  // Unit gains here, with no per-channel gains, seam weights or occluders, send render through its
  // soft maximum path and color_fix through its single-factor path. Colours therefore reach the
  // blend unchanged.
  t.gains = std::vector<double>(n, 1.0);
  t.x0 = og[0] - ox;
  t.y1 = og[3] - oy;
  t.W = (long long)orr.width();
  t.H = (long long)orr.height();
  photos = std::make_shared<Photos>(paths);
  t.cache = photos;
  t.tiles_key = std::optional<std::string>();
  // Loose limits around the surface make covers keep a few photographs too many, which costs time
  // and not pixels.
  t.zrange = std::array<double, 2>{zmin - 20.0, zmax + 60.0};
  std::vector<std::array<double, 4>> vb;
  // A wide box around each camera leaves the real decision to the corner projection in covers.
  for (const auto& c : cs.C) vb.push_back({c.x() - 1000, c.x() + 1000, c.y() - 1000, c.y() + 1000});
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
  // No pyramid is built, so no surrounding pixels are needed; window and core are the same and the
  // crop is skipped.
  t.pad = 0LL;
}

// Plain mean of the three bands in float, so their order does not matter. The sum must start from
// zeros because the loop adds to it.
cv::Mat grey(const std::array<cv::Mat, 3>& rgb) {
  cv::Mat g = cv::Mat::zeros(rgb[0].size(), CV_32F), f;
  for (const auto& b : rgb) {
    b.convertTo(f, CV_32F);
    g += f / 3.0;
  }
  return g;
}

// Checks position first, then colour. Zero distortion matches the renderer's plain pinhole
// projection, and a fixed seed repeats the same flight.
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
    // The renderer's first three bands are red, green and blue, and are compared with raster bands
    // 1 to 3 in that order.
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
      // One transparent pixel rules a block out, since black holes in one image would disturb the
      // measured shift.
      if (cv::countNonZero(r.data[3](blk)) < 256 * 256) continue;
      // Gives the shift between the blocks in fractions of a pixel; the window fades the block
      // edges, which would otherwise act as false detail.
      const cv::Point2d s = cv::phaseCorrelate(gt(blk), gm(blk), win);
      se += s.x * s.x + s.y * s.y;
      ++blocks;
    }
  // Stops the test before a division by zero, and also ensures that the covered pixels used for
  // the colour check exist.
  ASSERT_GE(blocks, 4);
  const double rmse = std::sqrt(se / blocks);
  // The photographs' ground pixel, in output pixels.
  const double gsd = (double)t.fennik->C[0].z() / t.fennik->f[0] / *t.res;
  RecordProperty("offset_rmse_px", std::to_string(rmse));
  // The limit grows with the photographs' own ground pixel: at 2 output pixels per photograph
  // pixel, 0.6 pixels are allowed.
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
  // Least-squares factor that brings the rendered values closest to the truth, so a uniform
  // brightness difference is not counted: 100 rendered against 110 true gives 1.1.
  const double gain = num / den;
  std::vector<float> diffs;
  for (int b = 0; b < 3; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (a.at<std::uint8_t>(y, x))
          diffs.push_back((float)std::fabs(gain * mine[b].at<std::uint8_t>(y, x) -
                                           truth[b].at<std::uint8_t>(y, x)));
  // Partial sorting is enough to place the median. Using it instead of the mean keeps a few large
  // differences from deciding the result.
  std::nth_element(diffs.begin(), diffs.begin() + diffs.size() / 2, diffs.end());
  const double med = diffs[diffs.size() / 2];
  EXPECT_LE(med, 10.0) << "gain " << gain;
  std::printf(
      "truth geometry: %d blocks, offset rmse %.3f px (gsd %.2f px), gain %.3f, median "
      "colour difference %.1f\n",
      blocks, rmse, gsd, gain, med);
}

}  // namespace
}  // namespace velmora::lumarch
