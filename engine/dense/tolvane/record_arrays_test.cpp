// The object record and a host's results as flat arrays: the record both ways (rounded
// sizes, the default registered set, the optional per-point arrays), and the checks of a
// host's cloud, occupancy grid and carving.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "dense/tolvane/record_arrays.hpp"

namespace velmora::tolvane {
namespace {

RecordArrays two_cameras() {
  RecordArrays a;
  a.paths = {"/a/0.jpg", "/a/1.jpg"};
  for (int i = 0; i < 18; ++i) a.R.push_back(i);
  for (int i = 0; i < 18; ++i) a.K.push_back(100 + i);
  a.C = {1, 2, 3, 4, 5, 6};
  a.f = {900, 901};
  a.wh = {480.4, 359.6, 640, 480};
  a.k = std::vector<double>{0.1, -0.2};
  a.X = std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9};
  return a;
}

TEST(TolvaneRecordArrays, BothWays) {
  RecordArrays a = two_cameras();
  a.nobs = std::vector<std::int32_t>{3, 4, 5};
  a.ang = std::vector<float>{10, 20, 30};
  const ObjectRecord r = record_from_arrays(RecordArrays(a));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.camera(1).path, "/a/1.jpg");
  EXPECT_EQ(r.camera(1).R(2, 1), 16);   // row-major, nine per camera
  EXPECT_EQ(r.camera(0).K(0, 2), 102);
  EXPECT_EQ(r.camera(1).C, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(r.camera(1).f, 901);
  EXPECT_EQ(r.camera(0).width, 480);
  EXPECT_EQ(r.camera(0).height, 360);  // rounded, the exact size kept in wh
  EXPECT_EQ(r.wh[0][1], 359.6);
  EXPECT_EQ(r.k(), (std::vector<double>{0.1, -0.2}));
  EXPECT_EQ(r.rec.points.rows(), 3);
  EXPECT_EQ(r.rec.points(2, 0), 7);
  EXPECT_EQ(r.reg, (std::vector<int>{0, 1}));  // no registered set: every photograph
  ASSERT_TRUE(r.nobs && r.ang);

  const RecordArrays b = record_arrays(r);
  EXPECT_EQ(b.paths, a.paths);
  EXPECT_EQ(b.R, a.R);
  EXPECT_EQ(b.K, a.K);
  EXPECT_EQ(b.C, a.C);
  EXPECT_EQ(b.f, a.f);
  EXPECT_EQ(b.wh, a.wh);
  EXPECT_EQ(*b.k, *a.k);
  EXPECT_EQ(*b.X, *a.X);
  EXPECT_EQ(*b.nobs, *a.nobs);
  EXPECT_EQ(*b.ang, *a.ang);
}

TEST(TolvaneRecordArrays, OptionalPartsAndErrors) {
  RecordArrays a = two_cameras();
  a.nobs = std::vector<std::int32_t>{3, 4, 5};  // without its angles: neither is kept
  a.reg = std::vector<int>{1};
  a.k.reset();
  a.X.reset();
  const ObjectRecord r = record_from_arrays(std::move(a));
  EXPECT_FALSE(r.nobs || r.ang);
  EXPECT_EQ(r.reg, (std::vector<int>{1}));
  EXPECT_TRUE(r.k().empty());
  EXPECT_EQ(r.rec.points.rows(), 0);
  // A record without stored sizes gives 0 by 0.
  ObjectRecord bare = r;
  bare.wh.clear();
  EXPECT_EQ(record_arrays(bare).wh, (std::vector<double>{0, 0, 0, 0}));

  for (auto cut : {&RecordArrays::R, &RecordArrays::K, &RecordArrays::C, &RecordArrays::f, &RecordArrays::wh}) {
    RecordArrays bad = two_cameras();
    (bad.*cut).pop_back();
    EXPECT_THROW(record_from_arrays(std::move(bad)), ValueError);
  }
  RecordArrays bad = two_cameras();
  bad.X->pop_back();
  EXPECT_THROW(record_from_arrays(std::move(bad)), ValueError);
}

TEST(TolvaneRecordArrays, HostResultsChecked) {
  const sorvil::FusedCloud c = host_cloud({0, 0, 0, 1, 1, 1}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(c.count, (std::vector<std::int32_t>{1, 1}));
  EXPECT_THROW(host_cloud({0, 0, 0}, {1, 2}), ValueError);

  const Occupancy o = occupancy(2, 2, 3, std::vector<std::uint8_t>(12, 1));
  EXPECT_EQ(o.size(), 12);
  EXPECT_THROW(occupancy(2, 3, 3, std::vector<std::uint8_t>(18, 1)), ValueError);
  HullFrame fr;
  fr.vox = 0.5;
  const CarveResult cr = carve_result(occupancy(1, 1, 4, {1, 0, 1, 0}), fr);
  EXPECT_EQ(cr.kept, 2);
  EXPECT_EQ(cr.frame.vox, 0.5);

  EXPECT_EQ(passed_through({"a", "b", "c"}, {"a", "x"}), (std::vector<bool>{true, false}));
  EXPECT_EQ(passed_through({"a"}, {"a", "b"}), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmora::tolvane
