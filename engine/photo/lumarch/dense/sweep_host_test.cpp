/*
 * Exercises the host built from callbacks with tiny constant images, then the handover to OpenCL.
 * The host tests pass lambdas that write to local variables, which shows how often a callback ran
 * and what it was given. One device test needs no hardware, since it looks only at the image
 * descriptors; the other opens real engines and is skipped on a machine without a device.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "photo/lumarch/dense/sweep_host.hpp"

namespace velmora::lumarch {
namespace {

using Entries = std::vector<std::optional<GrayEntry>>;

// Supplies the callbacks the host calls without checking for null; gpu and facts stay empty, so a
// test that needs them sets them itself.
DenseParts parts_with(std::function<Entries(double)> gray) {
  DenseParts p;
  p.gray = std::move(gray);
  p.image_sizes = [] { return std::vector<std::array<double, 2>>{{40, 30}}; };
  p.footprint = [] { return FootprintSwitches{}; };
  return p;
}

TEST(PartsDenseHost, GreySetAskedOnceAndKeptAsContinuousFloat) {
  int asked = 0;
  double target_seen = 0;
  // Six columns against a view three wide leave a gap between the view's rows, so both the type
  // and the layout call for conversion.
  cv::Mat big(4, 6, CV_64F, cv::Scalar(2.5));
  PartsDenseHost host(3, parts_with([&](double target) {
                        ++asked;
                        target_seen = target;
                        // A float64 view that is not continuous, one camera without an
                        // image, and the third camera missing from the set.
                        return Entries{GrayEntry{big(cv::Rect(1, 1, 3, 2)), 0.5}, std::nullopt};
                      }));
  EXPECT_FALSE(host.has_gray());
  const std::vector<const GrayEntry*>& g = host.gray(0.2);
  ASSERT_EQ(g.size(), 3u);
  ASSERT_NE(g[0], nullptr);
  EXPECT_EQ(g[1], nullptr);
  EXPECT_EQ(g[2], nullptr);
  EXPECT_EQ(g[0]->g.type(), CV_32F);
  EXPECT_TRUE(g[0]->g.isContinuous());
  // cv::Size is width first, so this means 2 rows of 3 pixels, and at(1, 2) below is the last of
  // them.
  EXPECT_EQ(g[0]->g.size(), cv::Size(3, 2));
  EXPECT_FLOAT_EQ(g[0]->g.at<float>(1, 2), 2.5f);
  EXPECT_DOUBLE_EQ(g[0]->sc, 0.5);
  EXPECT_TRUE(host.has_gray());
  // Comparing addresses shows that the same vector comes back, and target_seen staying at 0.2
  // shows that the 0.9 never reached the callback.
  EXPECT_EQ(&host.gray(0.9), &g);  // later calls: the same set, not asked again
  EXPECT_EQ(asked, 1);
  EXPECT_DOUBLE_EQ(target_seen, 0.2);
}

TEST(PartsDenseHost, RefusesAGreyImageThatIsNotTwoDimensional) {
  const int dims[3] = {2, 2, 2};
  cv::Mat cube(3, dims, CV_32F, cv::Scalar(0));
  PartsDenseHost host(1, parts_with([&](double) { return Entries{GrayEntry{cube, 1.0}}; }));
  // The parts are accepted at construction; the image is looked at only when gray fetches it.
  EXPECT_THROW(host.gray(0.1), ValueError);
}

TEST(PartsDenseHost, TileEnginesSeeTheCheckedSetAndCoarseFiguresGoToTheFacts) {
  // A provider that exists but lists nothing, enough to tell a provider that was passed on from
  // the null of a host without one.
  struct NoDevices : GpuProvider {
    std::vector<std::unique_ptr<GpuDevice>> available() override { return {}; }
  };
  cv::Mat g8(2, 2, CV_8U, cv::Scalar(7));
  FactRecord facts;
  DenseParts p = parts_with([&](double) { return Entries{GrayEntry{g8, 1.0}}; });
  std::vector<const GrayEntry*> seen;
  std::vector<double> levels_seen;
  p.gpu = [&](const std::vector<double>& levels, const std::vector<const GrayEntry*>& gray) {
    levels_seen = levels;
    seen = gray;
    return std::make_unique<NoDevices>();
  };
  p.facts = &facts;
  // The host takes a copy of p, but the lambdas and the sink pointer still refer to the locals
  // above, which are declared earlier and so outlive it.
  PartsDenseHost host(1, p);
  // Must come before gpu: the pointer list is still empty until gray has run, and the size check
  // on seen would fail.
  const auto& g = host.gray(0.1);
  EXPECT_NE(host.gpu({1.0, 2.0}), nullptr);
  EXPECT_EQ(levels_seen, (std::vector<double>{1.0, 2.0}));
  ASSERT_EQ(seen.size(), 1u);
  // Equal pointers mean the callback sees the host's own converted entries, not copies of them.
  EXPECT_EQ(seen[0], g[0]);
  EXPECT_EQ(seen[0]->g.type(), CV_32F);

  host.record_c2f(0.25, true);
  const std::optional<Fact> c2f = facts.get("dsm_c2f");
  ASSERT_TRUE(c2f.has_value());
  EXPECT_DOUBLE_EQ((*c2f)["out_frac"].get<double>(), 0.25);
  EXPECT_TRUE((*c2f)["used"].get<bool>());

  // Without a device part or a fact sink: no engines, the figures go nowhere.
  PartsDenseHost bare(1, parts_with([&](double) { return Entries{}; }));
  EXPECT_EQ(bare.gpu({1.0}), nullptr);
  bare.record_c2f(0.5, false);
}

TEST(MachineGpus, GreySetAsTheEngineTakesItHoldsThePixels) {
  // Declared outside the block so that it outlives the matrices and entries; reading pixels
  // afterwards then depends on keep alone.
  std::vector<gpu::GrayImage> g;
  {
    cv::Mat a(2, 3, CV_32F, cv::Scalar(1.5)), b(4, 5, CV_32F, cv::Scalar(2.0));
    const GrayEntry ea{a, 0.5}, eb{b, 0.25};
    // The second camera without an image, the fourth past the set.
    g = gpu_gray(4, {&ea, nullptr, &eb});
  }
  // The set and its images are gone; the engine's copy holds the pixels.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].rows, 2);
  EXPECT_EQ(g[0].cols, 3);
  EXPECT_EQ(g[0].stride, 3u);
  EXPECT_DOUBLE_EQ(g[0].sc, 0.5);
  // The last pixel of the 2 x 3 image, at 1 * 3 + 2 = 5; for the 4 x 5 image below it is 3 * 5 + 4
  // = 19.
  EXPECT_FLOAT_EQ(g[0].data[5], 1.5f);
  EXPECT_EQ(g[2].stride, 5u);
  EXPECT_DOUBLE_EQ(g[2].sc, 0.25);
  EXPECT_FLOAT_EQ(g[2].data[19], 2.0f);
  // Camera 1 has a null entry and camera 3 lies past the end of the set; both keep the
  // descriptor's default fields.
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(g[i].data, nullptr) << i;
    EXPECT_EQ(g[i].keep, nullptr) << i;
  }
}

TEST(MachineGpus, ListsTheMachinesDevicesAndReportsAnEngineThatCannotBeBuilt) {
  const std::vector<gpu::Device> devs = gpu::available();
  if (devs.empty()) GTEST_SKIP() << "no OpenCL device";
  scene::Cameras cams(2);
  cv::Mat img(8, 8, CV_32F, cv::Scalar(0.5));
  const GrayEntry e{img, 1.0};
  gpu::Settings s;
  s.FAULT = "build";
  std::unique_ptr<GpuProvider> p = machine_gpus(cams, {&e, &e}, {-1.0, 0.0, 1.0}, s);
  // Listing has to succeed even with the build fault set, because no engine is built until open is
  // called.
  std::vector<std::unique_ptr<GpuDevice>> got = p->available();
  ASSERT_EQ(got.size(), devs.size());
  for (size_t i = 0; i < devs.size(); ++i) EXPECT_EQ(got[i]->name(), devs[i].name);
  try {
    got[0]->open();
    FAIL() << "the program should not build";
  } catch (const RuntimeError& x) {
    // Looks for part of the text only, which shows that the engine's own message survives being
    // rethrown as RuntimeError.
    EXPECT_NE(std::string(x.what()).find("OpenCL program build failed"), std::string::npos);
  }
  s.FAULT = "";
  // The provider and the device list are temporaries that end with this statement, so the tile
  // engine used below has to live without them.
  std::unique_ptr<TileEngine> t = machine_gpus(cams, {&e, &e}, {-1.0, 0.0, 1.0}, s)->available()[0]->open();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->paged());
  // Base heights that are not h x w are refused before the device is asked.
  EXPECT_THROW(t->tile_volume({0, 1}, 0, 0, 1, {0.0}, 2, 2, 0.1, 0.6, 3, true, false, false),
               ValueError);
}

}  // namespace
}  // namespace velmora::lumarch
