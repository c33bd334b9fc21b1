// The object-mode dense driver over recording stand-ins of its steps: the order of the
// steps and what each gets, the region fallbacks, the cut to the region, the pixel unit
// with the voxel and cell derived from it, the progress lines, and the failures that
// leave nothing half-written.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include "base/errors.hpp"
#include "base/npz.hpp"
#include "dense/tolvane/object_run.hpp"

namespace velmora::tolvane {
namespace {

namespace fs = std::filesystem;

// Runs the driver without its heavy steps. Each test builds a Stubs object whose services()
// returns lambdas that log their names in `calls`, check or keep their arguments and return small
// fixed data, while host() collects the progress text in `lines`. TempDir gives the run real
// folders and photographs, request() fills in a run over them, and the tests compare the log, the
// text, the files on disk and the returned facts with fixed expectations. The archive, the sphere
// region and the region text come from the engine's own code. The pixel unit test needs none of
// this and calls the formulas directly.
TEST(TolvaneRun, PixelUnitVoxelAndCell) {
  struct Case {
    double f0, w, h;
    long long size;
    double rho, px, voxel, cell;
  };
  // The rows make each side of the min and the max win. Row one: the focal length at working size
  // is 3300 * 1600 / 4000 = 1320, so a pixel covers 60 / 1320 = 0.0455; the voxel is 0.0341 (below
  // 18 / 400 = 0.045) and the cell 0.0682 (above 36 / 600 = 0.06). Row two is upright, so the
  // longer side must be the height, and its small rho limits the voxel to 0.0125. In row three rho
  // sets the cell: 60 / 600 = 0.1 beats 0.0469.
  const Case cases[] = {
      {3300, 4000, 3000, 1600, 18, 60.0 / 1320, 0.75 * 60.0 / 1320, 1.5 * 60.0 / 1320},
      {3300, 3000, 4000, 1600, 5, 60.0 / 1320, 5 / 400.0, 1.5 * 60.0 / 1320},
      {1200, 1000, 750, 1600, 30, 0.03125, 0.0234375, 0.1},
      // Photographs smaller than the working size: the unit still follows `size`.
      {300, 400, 300, 1600, 60, 0.05, 0.0375, 0.2},
  };
  for (const Case& c : cases) {
    const double px = pixel_unit(60.0, c.f0, c.size, {c.w, c.h});
    EXPECT_NEAR(px, c.px, 1e-15);
    EXPECT_NEAR(fusion_voxel(px, c.rho), c.voxel, 1e-15);
    EXPECT_NEAR(mesh_cell(px, c.rho), c.cell, 1e-15);
  }
}

// Recording stand-ins for every step, over a synthetic set of three views.
struct Stubs {
  // Shared by the lambdas in the order they run, so one vector shows both which steps ran and
  // their sequence. Some entries carry an argument after the name, which makes the value part of
  // the comparison.
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  // Left empty, these make the visibility box and the ellipsoid report no region, which sends the
  // driver to its next fallback.
  std::optional<KeepRegion> vis, ell;
  // Multiplied by the 60 unit camera distance, this gives the fallback sphere a radius of 15.
  double roi_factor = 0.25;
  bool device = true;
  bool empty_cloud = false;
  // Seven digits, so that the progress line needs two thousands separators.
  size_t cloud_points = 1234567;
  // Photograph 1 of the four is left unregistered. With the gap, an image index and a position in
  // this list differ, so mixing them up shows in the tests.
  std::vector<int> reg = {0, 2, 3};
  std::vector<std::pair<int, cv::Mat>> seen_dmaps;
  FinishRequest seen_finish;
  long long in_region_calls = 0;
  double fuse_voxel = 0;
  std::vector<int> finish_reg;
  std::vector<std::string> converted;
  std::vector<int> pyramid_reg;

  static KeepRegion box(double rho) {
    KeepRegion g;
    g.kind = kBox;
    g.half = {10, 20, 30};
    g.rho = rho;
    return g;
  }

  // The lambdas capture `this`, so the Stubs object must stay in place and outlive the services it
  // returns. `dir` is captured by copy.
  RunServices services(const fs::path& dir) {
    RunServices sv;
    sv.list_images = [this, dir](const std::string& folder) {
      calls.push_back("list_images");
      EXPECT_EQ(folder, (dir / "photos").string());
      std::vector<std::string> out;
      for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) out.push_back((dir / "photos" / n).string());
      return out;
    };
    sv.convert_all = [this](const std::vector<std::string>& files, const std::string& out, const Host&) {
      calls.push_back("convert_all");
      converted = files;
      // The driver must have created the output folder before converting; the conversion folder
      // lies directly inside it and need not exist yet.
      EXPECT_TRUE(fs::is_directory(fs::path(out).parent_path()));
      return files;
    };
    sv.reconstruct = [this](const std::vector<std::string>& files, const Host&) {
      calls.push_back("reconstruct");
      ObjectReconstruction r;
      r.reg = reg;
      const size_t n = files.size();
      // The per-photograph arrays cover all the files, registered or not, because they are looked
      // up by image index and not by position in `reg`.
      r.Rwc.assign(n, Mat3::Identity());
      r.C = Points3::Zero((Eigen::Index)n, 3);
      // Differs from the 250 in the camera matrices below, so the expected pixel unit of 60 / 300
      // = 0.2 holds only when this focal length is used; 250 would give 0.24.
      r.f = 300;
      r.k = {-0.1, 0.01};
      r.X = Points3::Zero(60, 3);
      r.err = {0.5, 1.0, 0.25, 2.0};  // median 0.75
      r.K.assign(n, Mat3::Identity());
      for (size_t i = 0; i < n; ++i) {
        r.K[i] << 250, 0, 200, 0, 250, 150, 0, 0, 1;
        r.info.push_back({400, 300, 250, "x"});
      }
      r.nobs.assign(60, 3);
      r.ang.assign(60, 20.f);
      return r;
    };
    sv.normalize_frame = [this](const ObjectReconstruction& r, const std::vector<std::string>&) {
      calls.push_back("normalize_frame");
      ObjectFrame f;
      f.Rn = r.Rwc;
      f.Cn = r.C;
      for (Eigen::Index i = 0; i < f.Cn.rows(); ++i) f.Cn(i, 2) = -60;  // looking up at +z
      f.Xn = r.X;
      f.s = 1;
      return f;
    };
    sv.sphere_region = [this](double rho) {
      calls.push_back("sphere_region " + std::to_string(rho));
      return sphere_region(rho);
    };
    sv.vis_region = [this](const Points3&, const std::vector<std::int32_t>&, const std::vector<float>&,
                           const Progress&) {
      calls.push_back("vis_region");
      return vis;
    };
    sv.auto_region = [this](const Points3&, const Progress&) {
      calls.push_back("auto_region");
      return ell;
    };
    sv.auto_roi = [this](const Points3&, const Progress&) {
      calls.push_back("auto_roi");
      return roi_factor;
    };
    sv.available = [this] {
      calls.push_back("available");
      return device ? std::vector<gpu::Device>(1) : std::vector<gpu::Device>{};
    };
    sv.depth_pyramid = [this](const ObjectRecord& rec, const std::vector<int>& r, long long size, double,
                              long long, bool, const Host&) {
      calls.push_back("depth_pyramid");
      pyramid_reg = r;
      EXPECT_EQ(size, 400);
      sorvil::DepthResult ds;
      for (int i : r) {
        sorvil::View v;
        const scene::Camera& c = rec.camera((size_t)i);
        // With focal length 1 and the principal point at 0, pixel (u, v) at depth 60 lifts to x =
        // 60u, y = 60v. The four columns therefore land at x = 0, 60, 120 and 180.
        v.set_camera(4, 2, 1.0, 1.0, 0.0, 0.0, c.R, c.C);
        v.bgr = cv::Mat(2, 4, CV_8UC3, cv::Scalar(1, 2, 3));
        ds.views.emplace_back(i, v);
        sorvil::DepthMapsEntry e;
        e.depth = cv::Mat(2, 4, CV_32F, cv::Scalar(60.0f));
        e.cost = cv::Mat::zeros(2, 4, CV_16U);
        ds.maps.emplace_back(i, e);
        cv::Mat m = cv::Mat::ones(2, 4, CV_8U);
        // One pixel is already masked out before the cut, in a column that the region rejects as
        // well.
        m.at<std::uint8_t>(1, 3) = 0;
        ds.masks.emplace_back(i, m);
      }
      return ds;
    };
    // Inside: object points with x below 2 (pixel columns 0 and 1 at depth 60 lie at
    // x = 0 and 60, ...): the cut keeps column 0 only.
    sv.in_region = [this](const Points3& P, const KeepRegion&) {
      ++in_region_calls;
      // All 4 x 2 pixels of a view arrive in one array, including the one already masked out, so
      // the answers line up with the pixels by position.
      EXPECT_EQ(P.rows(), 8);
      std::vector<std::uint8_t> in((size_t)P.rows());
      for (Eigen::Index i = 0; i < P.rows(); ++i) in[(size_t)i] = P(i, 0) < 2 ? 1 : 0;
      return in;
    };
    sv.fuse = [this](const DepthMaps&, const Masks& masks, const std::vector<std::pair<int, sorvil::View>>&,
                     double voxel) {
      calls.push_back("fuse");
      fuse_voxel = voxel;
      // By now the masks must have been cut: column 0 survives in both rows, which leaves 2 of the
      // 7 pixels set before.
      for (const auto& [i, m] : masks) EXPECT_EQ(cv::countNonZero(m), 2) << i;
      sorvil::FusedCloud c;
      const size_t n = empty_cloud ? 0 : cloud_points;
      // Coordinates and colours are flat arrays with three values per point, whereas `count` has
      // one per point.
      c.xyz.assign(3 * n, 0.0);
      c.rgb.assign(3 * n, 7);
      c.count.assign(n, 1);
      return c;
    };
    sv.write_points_ply = [this](const std::string& path, const Points3& xyz, const meshing::Colors&) {
      calls.push_back("write_points_ply " + fs::path(path).filename().string());
      EXPECT_EQ((size_t)xyz.rows(), cloud_points);
    };
    sv.roi_text = [](const KeepRegion& g) { return roi_text(g); };
    sv.build_closed = [this](const std::vector<std::pair<int, sorvil::View>>&,
                             const std::vector<std::pair<int, cv::Mat>>& dmaps, const Host&) {
      calls.push_back("build_closed");
      seen_dmaps = dmaps;
      return ObjectMesh{};
    };
    sv.mesh_with_fallback = [this](const std::vector<std::pair<int, sorvil::View>>&,
                                   const std::vector<std::pair<int, cv::Mat>>& dmaps, const Points3&,
                                   const meshing::Colors&, double vox, bool smooth,
                                   const std::vector<gpu::Device>&, const Host&) {
      calls.push_back("mesh_with_fallback " + std::to_string(vox) + (smooth ? " smooth" : ""));
      seen_dmaps = dmaps;
      return ObjectMesh{};
    };
    sv.finish = [this](FinishRequest q, const Host&) {
      calls.push_back("finish");
      // Copied while the step is running and before the request is moved, so the tests need not
      // follow the request's `fennik` pointer after the run has returned.
      finish_reg = q.fennik->reg;
      seen_finish = std::move(q);
      ScanResult r;
      // Hands back the facts the driver had collected before finishing, which lets a test read
      // them from the run's result.
      r.info = seen_finish.info;
      return r;
    };
    return sv;
  }
  Host host() {
    Host h;
    h.progress = [this](const std::string& s) { lines.push_back(s); };
    return h;
  }
};

struct TempDir {
  fs::path dir;
  TempDir() {
    // The process id and the test name keep tests that run side by side out of each other's
    // folders. Anything left under the same name is removed first, because some tests check that
    // files do not exist.
    dir = fs::temp_directory_path() /
          ("tolvane_run_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "photos");
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
      cv::imwrite((dir / "photos" / n).string(), cv::Mat(300, 400, CV_8UC3, cv::Scalar(50, 90, 130)));
  }
  ~TempDir() { fs::remove_all(dir); }
};

RunRequest request(const fs::path& dir) {
  RunRequest q;
  q.folder = (dir / "photos").string();
  // Two levels that do not exist yet, so the driver has to create the parent folder too.
  q.out_dir = (dir / "out" / "scan").string();
  q.cloud_text = q.out_dir + "/dam_may.ply";
  q.convert_dir = q.out_dir + "/anh_chuyen_doi";
  // Equal to the longer side of the photographs, so the focal length keeps its value of 300 at
  // working size.
  q.size = 400;
  return q;
}

TEST(TolvaneRun, FreshRunStepsLinesAndFacts) {
  TempDir t;
  Stubs st;
  st.vis = Stubs::box(18.0);
  const RunServices sv = st.services(t.dir);
  const ScanResult r = run(request(t.dir), sv, Settings{}, st.host());
  EXPECT_EQ(st.calls, (std::vector<std::string>{"list_images", "convert_all", "reconstruct", "normalize_frame",
                                                "vis_region", "available", "depth_pyramid", "fuse",
                                                "write_points_ply dam_may.ply", "build_closed", "finish"}));
  EXPECT_EQ(st.pyramid_reg, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(st.in_region_calls, 3);  // one region test per view
  // Here rho decides: min(0.75 * 0.2, 18 / 400) = 0.045.
  EXPECT_NEAR(st.fuse_voxel, fusion_voxel(pixel_unit(60, 300, 400, {400, 300}), 18.0), 1e-15);
  ASSERT_EQ(st.lines.size(), 4u);
  EXPECT_EQ(st.lines[0].rfind("Fennik xong: 3/4 ảnh, 60 điểm 3D, sai số chiếu lại trung vị 0.75px (", 0), 0u);
  EXPECT_EQ(st.lines[0].substr(st.lines[0].size() - 4), "(0s)");
  EXPECT_EQ(st.lines[1], "Hợp nhất thành đám mây điểm…");
  EXPECT_EQ(st.lines[2], "Đám mây điểm: 1,234,567 điểm -> " + (t.dir / "out/scan/dam_may.ply").string());
  // The text shows full edge lengths, twice the half sizes 10, 20 and 30.
  EXPECT_EQ(st.lines[3], "Dựng lưới kín (tứ diện Delaunay + cắt đồ thị theo tầm nhìn, ROI hộp 20.0 × 40.0 × 60.0)…");

  // The archive of the fresh reconstruction, with the registered indices.
  const NpzArchive a = read_npz((t.dir / "out/scan/fennik.npz").string());
  EXPECT_EQ(a.back().first, "reg");
  EXPECT_EQ(a.back().second.to_ints(), (std::vector<long long>{0, 2, 3}));

  // Meshing depth: zero wherever the cut mask is false.
  ASSERT_EQ(st.seen_dmaps.size(), 3u);
  for (const auto& [i, d] : st.seen_dmaps) {
    EXPECT_EQ(d.type(), CV_32F);
    EXPECT_EQ(d.at<float>(0, 0), 60.0f);
    EXPECT_EQ(d.at<float>(0, 1), 0.0f);
    EXPECT_EQ(d.at<float>(1, 3), 0.0f);
  }
  // The run's facts in order; the cell is the mesh cell, not the fusion voxel.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cloud", "points", "images", "rho", "region", "vox"}));
  EXPECT_EQ(r.info["points"], 1234567);
  EXPECT_EQ(r.info["images"], 3);
  EXPECT_EQ(r.info["rho"], 18.0);
  EXPECT_EQ(r.info["region"]["kind"], kBox);
  EXPECT_EQ(r.info["region"]["half"], Fact::array({10.0, 20.0, 30.0}));
  // Here the pixel unit decides: max(1.5 * 0.2, 36 / 600) = 0.3, well apart from the voxel of
  // 0.045.
  EXPECT_DOUBLE_EQ(r.info["vox"].get<double>(), mesh_cell(pixel_unit(60, 300, 400, {400, 300}), 18.0));
  EXPECT_EQ(st.seen_finish.size, 400);
  EXPECT_EQ(st.finish_reg, (std::vector<int>{0, 2, 3}));
}

TEST(TolvaneRun, PhotoListUsedAsGiven) {
  TempDir t;
  Stubs st;
  // Ends the run soon after the steps of interest, before any depth work.
  st.device = false;
  const RunServices sv = st.services(t.dir);
  RunRequest q = request(t.dir);
  q.folder.reset();
  // Deliberately out of alphabetical order, so a sort anywhere before the conversion would show.
  for (const char* n : {"d.jpg", "b.jpg", "c.jpg", "a.jpg"}) q.files.push_back((t.dir / "photos" / n).string());
  EXPECT_THROW(run(q, sv, Settings{}, st.host()), RuntimeError);
  EXPECT_EQ(st.calls.at(0), "convert_all");  // not listed, not sorted
  EXPECT_EQ(st.converted, q.files);
}

TEST(TolvaneRun, RegionRules) {
  struct Case {
    std::optional<double> roi;
    const char* shape;
    bool vis, ell, nobs;
    std::vector<std::string> calls;
    double rho;
    bool old_line;
  };
  // A positive radius factor wins over everything: 0.3 * 60 = 18. Zero, a negative value or none
  // means automatic. "hop" then tries the box, the ellipsoid and the Otsu sphere in turn, "elip"
  // starts at the ellipsoid, and other shapes, even the unknown "box", go straight to the sphere.
  // Without view counts, "hop" skips the box and prints the old archive line. The radii 5, 7 and
  // 15 tell which source supplied the result.
  const Case cases[] = {
      {0.3, "hop", true, true, true, {"sphere_region 18.000000"}, 18.0, false},
      {0.0, "hop", true, true, true, {"vis_region"}, 5.0, false},
      {-1.0, "elip", true, true, true, {"auto_region"}, 7.0, false},
      {std::nullopt, "hop", false, true, true, {"vis_region", "auto_region"}, 7.0, false},
      {std::nullopt, "hop", false, false, true, {"vis_region", "auto_region", "auto_roi", "sphere_region 15.000000"}, 15.0, false},
      {std::nullopt, "hop", true, true, false, {"auto_region"}, 7.0, true},
      {std::nullopt, "elip", false, false, true, {"auto_region", "auto_roi", "sphere_region 15.000000"}, 15.0, false},
      {std::nullopt, "cau", true, true, true, {"auto_roi", "sphere_region 15.000000"}, 15.0, false},
      {std::nullopt, "box", true, true, true, {"auto_roi", "sphere_region 15.000000"}, 15.0, false},
  };
  TempDir t;
  for (const Case& c : cases) {
    Stubs st;
    if (c.vis) st.vis = Stubs::box(5.0);
    if (c.ell) {
      KeepRegion e = Stubs::box(7.0);
      e.kind = kEllipsoid;
      st.ell = e;
    }
    const RunServices sv = st.services(t.dir);
    ObjectRecord rec;
    rec.rec.points = Points3::Zero(60, 3);
    if (c.nobs) {
      rec.nobs = std::vector<std::int32_t>(60, 3);
      rec.ang = std::vector<float>(60, 20.f);
    }
    const KeepRegion g = choose_region(rec, c.roi, c.shape, sv, Settings{}, st.host());
    EXPECT_EQ(st.calls, c.calls) << c.shape;
    EXPECT_EQ(g.rho, c.rho) << c.shape;
    EXPECT_EQ(st.lines == std::vector<std::string>{kOldArchive}, c.old_line) << c.shape;
  }
}

TEST(TolvaneRun, FailuresLeaveNothingHalfWritten) {
  // The blocks share this folder and depend on their order: the first expects no output folder,
  // the second leaves an archive there, and the third reuses it.
  TempDir t;
  {
    // Too few photographs: no folder, also with an archive to reuse.
    Stubs st;
    RunServices sv = st.services(t.dir);
    sv.list_images = [](const std::string&) { return std::vector<std::string>{"a.jpg", "b.jpg"}; };
    RunRequest q = request(t.dir);
    // This file does not exist, so getting the photo count message shows that the count is checked
    // before the archive is opened.
    q.fennik_in = (t.dir / "any.npz").string();
    try {
      run(q, sv, Settings{}, st.host());
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), kTooFewPhotos);
    }
    EXPECT_FALSE(fs::exists(t.dir / "out"));
  }
  {
    // No device: the archive is there, no cloud.
    Stubs st;
    st.device = false;
    const RunServices sv = st.services(t.dir);
    // The inner handler checks the message and rethrows, so the outer check can still confirm that
    // an exception of this type left the run.
    EXPECT_THROW(
        {
          try {
            run(request(t.dir), sv, Settings{}, st.host());
          } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), kNoDevice);
            throw;
          }
        },
        RuntimeError);
    EXPECT_EQ(st.calls.back(), "available");
    EXPECT_TRUE(fs::exists(t.dir / "out/scan/fennik.npz"));
    EXPECT_EQ(st.lines.at(0).rfind("Fennik xong: ", 0), 0u);
  }
  {
    // Reuse: no new archive, the archived registered photographs only; the measured-surface
    // mesher with its cell in the line.
    Stubs st;
    const RunServices sv = st.services(t.dir);
    RunRequest q = request(t.dir);
    q.out_dir = (t.dir / "again").string();
    q.fennik_in = (t.dir / "out/scan/fennik.npz").string();
    q.fennik_in_text = "F.npz";
    q.mesher = "tsdf";
    q.smooth = false;
    const ScanResult r = run(q, sv, Settings{}, st.host());
    EXPECT_FALSE(fs::exists(t.dir / "again/fennik.npz"));
    EXPECT_EQ(std::count(st.calls.begin(), st.calls.end(), "reconstruct"), 0);
    // Straight after listing and converting: with an archive, both the reconstruction and the
    // frame normalisation are skipped.
    EXPECT_EQ(st.calls.at(2), "vis_region");
    // The last call is the finishing, so the mesher is the one before it. It gets the cell of 0.3,
    // not the voxel of 15 / 400 = 0.0375.
    EXPECT_EQ(st.calls.at(st.calls.size() - 2), "mesh_with_fallback 0.300000");
    // Counts all four archived photographs, whereas the facts below count the three registered
    // ones.
    EXPECT_EQ(st.lines.at(0), "Dùng lại Fennik đã lưu: F.npz (4 ảnh, 60 điểm 3D)");
    EXPECT_EQ(st.lines.back(), "Dựng lưới 3D (ô 0.300 đơn vị, ROI bán kính 15.0)…");
    EXPECT_EQ(st.pyramid_reg, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(r.info["images"], 3);
  }
  {
    // No fused point: no cloud file, no mesh.
    Stubs st;
    st.empty_cloud = true;
    st.vis = Stubs::box(18.0);
    const RunServices sv = st.services(t.dir);
    RunRequest q = request(t.dir);
    q.out_dir = (t.dir / "empty").string();
    try {
      run(q, sv, Settings{}, st.host());
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), kNoFusedPoint);
    }
    // Nothing was logged after the fusion, so neither the cloud writer nor a mesher was called.
    EXPECT_EQ(st.calls.back(), "fuse");
  }
}

}  // namespace
}  // namespace velmora::tolvane
