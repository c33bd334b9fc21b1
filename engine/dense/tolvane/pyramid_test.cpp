// The depth pyramid's rules without a device: the level table, the depth range, the next
// level's starting maps, and the order of the steps with a recording depth step.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/tolvane/pyramid.hpp"

namespace velmora::tolvane {
namespace {

TEST(TolvanePyramid, LevelTable) {
  // One row of the table: the inputs, then the expected size, step and iteration count of each
  // level from coarse to fine.
  struct Case {
    long long size, iters;
    std::vector<long long> sizes, steps, its;
  };
  // Sizes 480 and 320 each coincide with a floor and leave two levels, which keep iters unchanged.
  // With iters 2 the bounds take over at both ends: max(4, 8) is 8 and max(1, 4) is 4.
  const Case cases[] = {
      {1600, 6, {400, 800, 1600}, {2, 3, 3}, {8, 6, 5}},
      {3200, 6, {800, 1600, 3200}, {2, 3, 3}, {8, 6, 5}},
      {1280, 6, {320, 640, 1280}, {2, 3, 3}, {8, 6, 5}},
      {960, 6, {320, 480, 960}, {2, 3, 3}, {8, 6, 5}},
      {800, 2, {320, 480, 800}, {2, 3, 3}, {8, 2, 4}},
      {800, 10, {320, 480, 800}, {2, 3, 3}, {12, 10, 9}},
      {480, 6, {320, 480}, {2, 3}, {6, 6}},
      {320, 3, {320, 480}, {2, 3}, {3, 3}},  // the finest level above the size asked for
      {400, 6, {320, 400, 480}, {2, 3, 3}, {8, 6, 5}},
      {300, 6, {300, 320, 480}, {2, 3, 3}, {8, 6, 5}},
  };
  for (const Case& c : cases) {
    std::vector<long long> sizes, steps, its;
    for (const PyramidLevel& l : pyramid_levels(c.size, c.iters)) {
      sizes.push_back(l.size);
      steps.push_back(l.wstep);
      its.push_back(l.iters);
    }
    EXPECT_EQ(sizes, c.sizes) << c.size;
    EXPECT_EQ(steps, c.steps) << c.size;
    EXPECT_EQ(its, c.its) << c.size << " " << c.iters;
  }
}

// Builds a camera at C looking along `axis`, which need not have unit length.
sorvil::View view_at(int i, int w, int h, const Eigen::Vector3d& C, const Eigen::Vector3d& axis) {
  // Any camera whose viewing axis is `axis`.
  Eigen::Vector3d z = axis.normalized();
  // An arbitrary perpendicular will do, since the roll about the viewing axis does not enter the
  // depth range.
  Eigen::Vector3d x = z.unitOrthogonal();
  Eigen::Matrix3d R;
  R.col(0) = x;
  // z cross x completes a right-handed frame, in which x cross y gives z back.
  R.col(1) = z.cross(x);
  R.col(2) = z;
  sorvil::View v;
  v.i = i;
  v.set_camera(w, h, 100, 100, w / 2.0, h / 2.0, R, C);
  return v;
}

// Covers an unclamped range, a clamped near end and a camera turned away from the centre.
TEST(TolvanePyramid, DepthRange) {
  const sorvil::View v = view_at(0, 10, 10, {0, -60, 0}, {0, 1, 0});  // the centre at depth 60
  // 1.4 times 18 is 25.2, so the range is 60 minus and plus 25.2.
  auto [n1, f1] = object_depth_range(v, 18.0);
  EXPECT_NEAR(n1, 34.8, 1e-12);
  EXPECT_NEAR(f1, 85.2, 1e-12);
  // 1.4 times 60 is 84, which puts near at -24 before it is raised to 0.6.
  auto [n2, f2] = object_depth_range(v, 60.0);
  EXPECT_EQ(n2, 0.6);
  EXPECT_NEAR(f2, 144.0, 1e-12);
  // Facing away makes the centre's depth -60, so far is -60 + 14 = -46 while near is still raised
  // to 0.6.
  const sorvil::View away = view_at(0, 10, 10, {0, -60, 0}, {0, -1, 0});
  auto [n3, f3] = object_depth_range(away, 10.0);
  EXPECT_EQ(n3, 0.6);
  EXPECT_NEAR(f3, -46.0, 1e-12);  // far below near, returned as it is
}

// Packs the maps as a depth run returns them, with the cost in half precision. The depth and
// normal matrices share pixels with the arguments.
sorvil::DepthMapsEntry entry(const cv::Mat& depth, const cv::Mat& cost, const cv::Mat& normal) {
  sorvil::DepthMapsEntry e;
  e.depth = depth;
  e.cost = sorvil::to_half(cost);
  e.normal = normal;
  return e;
}

TEST(TolvanePyramid, LiftInitMasksByTheHalfPrecisionCost) {
  // depth, cost -> kept?
  cv::Mat d = (cv::Mat_<float>(1, 6) << 5, 5, 0, -3, 5, 5);
  // Paired with the depths above, the third and fourth pixels have a passing cost but no positive
  // depth, and the last has a good depth but a NaN cost.
  cv::Mat c = (cv::Mat_<float>(1, 6) << 0.7f, 0.69f, 0.1f, 0.1f, 0.6999f, NAN);
  // Length 2 on purpose, so that the unit normals expected below prove the division took place.
  cv::Mat n(1, 6, CV_32FC3, cv::Scalar(0, 0, 2));
  auto [D, N] = lift_init(entry(d, c, n), 6, 1);
  ASSERT_EQ(D.type(), CV_32F);
  // 0.7 is stored as 0.7001953125 (dropped); 0.6999 as 0.69970703125 (kept).
  const float want[] = {0, 5, 0, 0, 5, 0};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(D.at<float>(0, x), want[x]) << x;
  for (int x = 0; x < 6; ++x) EXPECT_EQ(N.at<cv::Vec3f>(0, x), cv::Vec3f(0, 0, 1)) << x;  // unmasked
  // An exact limit at the stored value is dropped too (strict comparison).
  auto [D2, N2] = lift_init(entry(d, c, n), 6, 1, 0.69970703125);
  EXPECT_EQ(D2.at<float>(0, 4), 0.0f);
  EXPECT_EQ(D2.at<float>(0, 1), 5.0f);
}

TEST(TolvanePyramid, LiftInitNearestAndUnitNormals) {
  cv::Mat d(150, 200, CV_32F), c(150, 200, CV_32F, cv::Scalar(0.1)), n(150, 200, CV_32FC3);
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x) {
      // Each pixel gets its own positive depth, so a sample taken from the wrong place shows up.
      // The largest, 149200, is still exact in a float.
      d.at<float>(y, x) = 1000.0f * y + x + 1;
      // A third of the pixels carry a zero normal, which must stay zero; the others have length 5
      // and become (0.6, 0, 0.8).
      n.at<cv::Vec3f>(y, x) = (x + y) % 3 == 0 ? cv::Vec3f(0, 0, 0) : cv::Vec3f(3, 0, 4);
    }
  // A deep copy, because the entry shares its pixels with d and a write through it would change d
  // as well.
  const cv::Mat d0 = d.clone();
  auto [D, N] = lift_init(entry(d, c, n), 400, 300);
  ASSERT_EQ(D.size(), cv::Size(400, 300));
  ASSERT_EQ(N.size(), cv::Size(400, 300));
  bool ok = true;
  // Doubling both sides means output pixel (y, x) comes from (y / 2, x / 2), for example (299,
  // 399) from (149, 199). The loops stop at the first mismatch.
  for (int y = 0; y < 300 && ok; ++y)
    for (int x = 0; x < 400 && ok; ++x) {
      ok = D.at<float>(y, x) == d.at<float>(y / 2, x / 2);
      const cv::Vec3f src = n.at<cv::Vec3f>(y / 2, x / 2), got = N.at<cv::Vec3f>(y, x);
      const cv::Vec3f want = src == cv::Vec3f(0, 0, 0) ? src : cv::Vec3f(0.6f, 0, 0.8f);
      ok = ok && std::abs(got[0] - want[0]) < 1e-7 && got[1] == 0 && std::abs(got[2] - want[2]) < 1e-7;
    }
  EXPECT_TRUE(ok);
  EXPECT_EQ(cv::norm(d, d0, cv::NORM_INF), 0.0);  // the input is left alone
  // Every pixel dropped: a zero depth map, a full normal map; the same size: no resampling.
  cv::Mat hi(150, 200, CV_32F, cv::Scalar(0.9));
  // A cost of 0.9 lies above the default limit 0.7, so the mask removes each depth.
  auto [Z, NZ] = lift_init(entry(d, hi, n), 200, 150);
  EXPECT_EQ(cv::countNonZero(Z), 0);
  EXPECT_EQ(NZ.size(), cv::Size(200, 150));
  // Without a resize the normals could still share the input's memory, and normalising them would
  // then overwrite the caller's map.
  EXPECT_NE(NZ.data, n.data);
  sorvil::DepthMapsEntry none = entry(d, c, cv::Mat());
  EXPECT_THROW(lift_init(none, 10, 10), ValueError);
  sorvil::DepthResult ds;
  ds.maps.emplace_back(3, entry(d, c, n));
  // Only reference 3 is in the set, so 4 has no map to lift.
  EXPECT_THROW(lift_init(ds, 4, 10, 10), KeyError);
  EXPECT_EQ(lift_init(ds, 3, 100, 75).first.size(), cv::Size(100, 75));
}

// A recording pyramid: views of 4:3 photographs at each long side, cameras on a circle
// around the origin looking at it; the depth step records its requests.
struct Recorder {
  std::vector<std::string> log;
  std::vector<sorvil::DepthRequest> reqs;
  // Per depth run, the references with the source lists that given_srcs returned for them.
  std::vector<std::vector<std::pair<int, std::vector<int>>>> srcs;
  std::vector<std::pair<double, double>> ranges;
  // Index of the depth run that throws; run indices start at 0, so -1 lets them all succeed.
  int fail_at = -1;

  PyramidServices services(const std::vector<int>& skip = {}) {
    PyramidServices sv;
    sv.make_views = [this, skip](const std::vector<int>& reg, long long ls) {
      log.push_back("views " + std::to_string(ls));
      Views out;
      for (int i : reg) {
        // Leaves the photo out of the views, as happens for one that could not be read.
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
        // Cameras sit 0.3 radians apart at distance 60, and the axis -C points each one at the
        // origin.
        const double a = 0.3 * i;
        const Eigen::Vector3d C(60 * std::cos(a), 60 * std::sin(a), 0);
        out.emplace_back(i, view_at(i, (int)ls, (int)(ls * 3 / 4), C, -C));
      }
      return out;
    };
    sv.pick_sources = [this](const Views& views, int ref) {
      // The width of the first view tells the log on which level the sources were chosen.
      log.push_back("sources " + std::to_string(ref) + " at " + std::to_string(views[0].second.w));
      return pick_sources(views, ref, 8);
    };
    sv.compute_depth = [this](const sorvil::DepthRequest& req, const sorvil::DepthServices& d) {
      log.push_back("depth " + std::to_string(req.views->front().second.w));
      // Recorded before the possible throw, so a failing run still counts in reqs.
      reqs.push_back(req);
      std::vector<std::pair<int, std::vector<int>>> so;
      // Calls the pyramid's own closure, which throws KeyError if the sources were not chosen
      // before this run.
      for (const auto& [k, v] : *req.views) so.emplace_back(k, d.given_srcs(k));
      srcs.push_back(so);
      ranges.push_back(d.depth_range(req.views->front().first, req.views->front().second));
      if ((int)reqs.size() - 1 == fail_at) throw RuntimeError("Da huy dung dam may diem day.");
      sorvil::DepthResult r;
      r.views = *req.views;
      for (const auto& [k, v] : *req.views) {
        sorvil::DepthMapsEntry e;
        e.depth = cv::Mat(v.h, v.w, CV_32F, cv::Scalar(7));
        e.normal = cv::Mat(v.h, v.w, CV_32FC3, cv::Scalar(0, 0, -1));
        // A cost of 0.2 passes the 0.7 limit of lift_init, so the constant depth 7 survives into
        // the next level's starting maps.
        e.cost = sorvil::to_half(cv::Mat(v.h, v.w, CV_32F, cv::Scalar(0.2)));
        r.maps.emplace_back(k, e);
      }
      return r;
    };
    // Logs the call and then does the real lifting, so the seed sizes checked in the tests are
    // genuine.
    sv.lift_init = [this](const sorvil::DepthResult& ds, int ref, int w, int h) {
      log.push_back("lift " + std::to_string(ref) + " " + std::to_string(w) + "x" + std::to_string(h));
      return lift_init(ds, ref, w, h);
    };
    return sv;
  }
};

TEST(TolvanePyramid, MultiLevelOrder) {
  Recorder rec;
  std::vector<std::string> lines;
  Host host;
  host.progress = [&](const std::string& s) { lines.push_back(s); };
  ObjectRecord record;
  const std::vector<int> reg = {0, 1, 2, 3};
  sorvil::DepthResult r = depth_pyramid(record, reg, 1600, 20.0, 6, true, host, rec.services());
  // Views of all three sizes come before any source choice, sources are chosen at 400 only, and no
  // lift follows the last depth run.
  const std::vector<std::string> want_log = {
      "views 400", "views 800", "views 1600",
      "sources 0 at 400", "sources 1 at 400", "sources 2 at 400", "sources 3 at 400",
      "depth 400", "lift 0 800x600", "lift 1 800x600", "lift 2 800x600", "lift 3 800x600",
      "depth 800", "lift 0 1600x1200", "lift 1 1600x1200", "lift 2 1600x1200", "lift 3 1600x1200",
      "depth 1600"};
  EXPECT_EQ(rec.log, want_log);
  // The window is 4 times the step plus 1: step 2 gives 9 and step 3 gives 13.
  const std::vector<std::string> want_lines = {
      "Độ sâu mức 1/3: ảnh 400px, cửa sổ khớp 9×9, 8 vòng",
      "Độ sâu mức 2/3: ảnh 800px, cửa sổ khớp 13×13, 6 vòng",
      "Độ sâu mức 3/3: ảnh 1600px, cửa sổ khớp 13×13, 5 vòng"};
  EXPECT_EQ(lines, want_lines);
  ASSERT_EQ(rec.reqs.size(), 3u);
  const long long steps[] = {2, 3, 3}, its[] = {8, 6, 5};
  for (int L = 0; L < 3; ++L) {
    const sorvil::DepthRequest& q = rec.reqs[(size_t)L];
    EXPECT_EQ(q.wstep, steps[L]);
    EXPECT_EQ(q.iters, its[L]);
    EXPECT_TRUE(q.keep_normals);
    EXPECT_EQ(q.filt.max_cost, std::optional<double>(0.6));
    EXPECT_EQ(q.filt.reproj_px, 2.0);
    EXPECT_EQ(q.filt.depth_tol, 0.02);
    // The coarsest level has nothing to start from; later ones must receive maps.
    EXPECT_EQ(q.init_maps.has_value(), L > 0);
    if (L > 0) {
      ASSERT_EQ(q.init_maps->size(), 4u);
      // Level 1 expects 800x600 and level 2 expects 1600x1200, the size of the level being run and
      // not of the one before.
      EXPECT_EQ(q.init_maps->at(2).first.size(), cv::Size((int)(800 << (L - 1)), (int)(600 << (L - 1))));
    }
    EXPECT_EQ(rec.srcs[(size_t)L], rec.srcs[0]);  // one choice for every level
  }
  // This make_views call appends to rec.log again, so it has to come after the log comparison
  // above.
  EXPECT_EQ(rec.srcs[0][0].second, pick_sources(rec.services().make_views(reg, 400), 0, 8));
  // The range closure: camera 0 at distance 60 looking at the centre.
  EXPECT_NEAR(rec.ranges[0].first, 60 - 28.0, 1e-9);
  // The 28 is 1.4 times the radius 20 passed to depth_pyramid.
  EXPECT_NEAR(rec.ranges[0].second, 60 + 28.0, 1e-9);
  ASSERT_EQ(r.views.size(), 4u);
  // Only the finest level's result is returned.
  EXPECT_EQ(r.views[0].second.w, 1600);
}

// With multiscale off, one request goes out carrying the caller's iterations and otherwise the
// request's defaults, not the relaxed filter.
TEST(TolvanePyramid, SingleLevelKeepsSorvilsSettings) {
  Recorder rec;
  std::vector<std::string> lines;
  Host host;
  host.progress = [&](const std::string& s) { lines.push_back(s); };
  ObjectRecord record;
  depth_pyramid(record, {0, 1, 2}, 700, 20.0, 5, false, host, rec.services());
  EXPECT_EQ(lines, std::vector<std::string>{"Nạp ảnh ở 700px…"});
  ASSERT_EQ(rec.reqs.size(), 1u);
  const sorvil::DepthRequest& q = rec.reqs[0];
  EXPECT_EQ(q.iters, 5);
  EXPECT_EQ(q.wstep, 2);
  EXPECT_FALSE(q.keep_normals);
  EXPECT_FALSE(q.init_maps.has_value());
  EXPECT_FALSE(q.filt.max_cost.has_value());
  EXPECT_EQ(q.filt.reproj_px, 1.5);
  EXPECT_EQ(rec.srcs[0].size(), 3u);
}

TEST(TolvanePyramid, UnreadablePhotoAndAnErrorEndTheRun) {
  Recorder rec;
  // The second run, at 800 pixels, throws; photo 2 is also missing from the views at each size.
  rec.fail_at = 1;
  Host host;
  ObjectRecord record;
  EXPECT_THROW(depth_pyramid(record, {0, 1, 2, 3}, 1600, 20.0, 6, true, host, rec.services({2})),
               RuntimeError);
  EXPECT_EQ(rec.reqs.size(), 2u);  // the finest level never ran
  for (const auto& so : rec.srcs)
    for (const auto& [k, l] : so) {
      EXPECT_NE(k, 2);
      // The missing photo must not turn up as a source of another one either, since sources are
      // picked from the loaded views.
      EXPECT_EQ(std::count(l.begin(), l.end(), 2), 0);
    }
}

}  // namespace
}  // namespace velmora::tolvane
