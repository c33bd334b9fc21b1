// The object-mode archive: what a fresh run stores comes back as the record the dense and
// visual-hull drivers use, with absolute paths, the registered subset and the stored
// photo sizes; archives of an earlier version and damaged ones.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>

#include "base/errors.hpp"
#include "base/npz.hpp"
#include "dense/tolvane/archive.hpp"

namespace velmora::tolvane {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("tolvane_archive_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
};

// Three photographs of different stored sizes, and a record over them whose second
// photograph the reconstruction did not register.
ObjectRecord sample(const fs::path& dir, bool relative) {
  ObjectRecord r;
  const int sizes[3][2] = {{40, 30}, {30, 40}, {64, 48}};
  for (int i = 0; i < 3; ++i) {
    const fs::path p = dir / ("p" + std::to_string(i) + ".jpg");
    cv::imwrite(p.string(), cv::Mat(sizes[i][1], sizes[i][0], CV_8UC3, cv::Scalar(9, 99, 199)));
    scene::Camera c = scene::pinhole(Eigen::Matrix3d::Identity() * (i + 1), Eigen::Vector3d(i, 2 * i, 3 * i),
                                     100.0 + i, 20.0 + i, 15.0 - i);
    c.K(0, 1) = 0.25 * i;  // kept exactly as stored
    c.k = {-0.1, 0.02};
    c.path = relative ? fs::relative(p, fs::current_path()).string() : p.string();
    r.rec.cameras.push_back(c);
  }
  r.rec.points = scene::Points(4, 3);
  r.rec.points << 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2, -3;
  r.nobs = std::vector<std::int32_t>{2, 3, 2, 5};
  r.ang = std::vector<float>{1.5f, 12.25f, 3.0f, 40.0f};
  r.reg = {0, 2};
  r.wh = {{40, 30}, {30, 40}, {64, 48}};
  return r;
}

TEST(TolvaneArchive, RoundTripWithAbsolutePathsAndTheRegisteredSubset) {
  TempDir t;
  const fs::path cwd = fs::current_path();
  fs::current_path(t.dir.parent_path());
  const ObjectRecord r = sample(t.dir, true);
  ASSERT_FALSE(fs::path(r.camera(0).path).is_absolute());
  const std::string out = (t.dir / "fennik.npz").string();
  save_archive(out, r);
  fs::current_path(cwd);

  // The entries in order, text paths and plain numbers only.
  const NpzArchive a = read_npz(out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"R", "C", "f", "K", "X", "k", "paths", "origin", "epsg",
                                            "nobs", "ang", "reg"}));
  EXPECT_TRUE(a[6].second.is_unicode());
  EXPECT_EQ(a[8].second.shape.size(), 0u);
  EXPECT_EQ(a[9].second.dtype, "<i4");
  EXPECT_EQ(a[10].second.dtype, "<f4");

  // Loaded from another working folder: the photographs are still found.
  const ObjectRecord b = load_archive(out);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const scene::Camera &x = r.camera(i), &y = b.camera(i);
    EXPECT_TRUE(fs::path(y.path).is_absolute());
    EXPECT_TRUE(fs::equivalent(y.path, t.dir / ("p" + std::to_string(i) + ".jpg")));
    EXPECT_EQ(x.R, y.R);
    EXPECT_EQ(x.C, y.C);
    EXPECT_EQ(x.K, y.K);
    EXPECT_EQ(x.f, y.f);
    EXPECT_EQ(y.k, (std::vector<double>{-0.1, 0.02}));
  }
  EXPECT_EQ(b.rec.points, r.rec.points);
  EXPECT_EQ(b.reg, (std::vector<int>{0, 2}));
  EXPECT_EQ(*b.nobs, *r.nobs);
  EXPECT_EQ(*b.ang, *r.ang);
  EXPECT_EQ(b.wh, r.wh);
  EXPECT_EQ(b.rec.epsg, 0);
  EXPECT_EQ(b.rec.origin, Eigen::Vector2d::Zero());
}

TEST(TolvaneArchive, EarlierVersionsAndForeignContent) {
  TempDir t;
  const ObjectRecord r = sample(t.dir, false);
  const std::string out = (t.dir / "fennik.npz").string();
  save_archive(out, r);
  const NpzArchive full = read_npz(out);
  auto without = [&](std::initializer_list<const char*> drop, const NpzArchive* from = nullptr) {
    NpzArchive a;
    for (const auto& [k, v] : from ? *from : full) {
      bool skip = false;
      for (const char* d : drop) skip = skip || k == d;
      if (!skip) a.emplace_back(k, v);
    }
    return a;
  };
  const std::string old = (t.dir / "old.npz").string();

  // No reg: every photograph counts as registered. Only one of nobs and ang: neither.
  write_npz(old, without({"reg", "ang"}));
  ObjectRecord b = load_archive(old);
  EXPECT_EQ(b.reg, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(b.nobs.has_value());
  EXPECT_FALSE(b.ang.has_value());

  // A missing entry is numpy's KeyError; the first one asked for is named.
  write_npz(old, without({"k", "paths"}));
  try {
    load_archive(old);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "k is not a file in the archive");
  }

  // Damaged content names the file.
  auto value_error = [&](NpzArchive a, const std::string& key, NpyArray v) {
    for (auto& [k, x] : a)
      if (k == key) x = std::move(v);
    write_npz(old, a);
    try {
      load_archive(old);
      ADD_FAILURE() << key;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(old), std::string::npos) << e.what();
    }
  };
  value_error(full, "paths", NpyArray::from(std::vector<double>{1, 2, 3}));
  value_error(full, "R", NpyArray::from(std::vector<double>(18, 0.0), {2, 3, 3}));
  value_error(full, "reg", NpyArray::from(std::vector<std::int64_t>{0, 3}));
  value_error(full, "reg", NpyArray::from(std::vector<std::int64_t>{2, 0}));
  value_error(full, "nobs", NpyArray::from(std::vector<std::int32_t>{1, 2}));

  // A photograph that is gone: the header reader's error.
  fs::remove(t.dir / "p1.jpg");
  EXPECT_THROW(load_archive(out), OSError);
}

}  // namespace
}  // namespace velmora::tolvane
