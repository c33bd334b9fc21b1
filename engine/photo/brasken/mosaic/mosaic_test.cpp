#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/scratch_dir_test.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/brasken/mosaic/prepared_cache.hpp"
#include "photo/brasken/mosaic/tiles.hpp"

using namespace velmora;
using namespace velmora::brasken;
namespace fs = std::filesystem;

namespace {

std::string temp_dir() {
  static const velmora::ScratchDir d("mosaic_test");
  return d.path.string();
}

std::string write_png(const std::string& name, const cv::Mat& img) {
  std::string p = temp_dir() + "/" + name;
  cv::imwrite(p, img);
  return p;
}

MetaRecord meta_for(const std::string& path, int w, int h, double gsd) {
  MetaRecord m;
  m.path = path;
  m.w = w;
  m.h = h;
  m.gsd = gsd;
  return m;
}

// A prepared photograph of one colour and one weight everywhere.
PreparedImage flat(int w, int h, cv::Scalar bgr, float weight) {
  PreparedImage p;
  p.img = cv::Mat(h, w, CV_8UC3, bgr);
  p.wm = cv::Mat(h, w, CV_32F, cv::Scalar::all(weight));
  return p;
}

}  // namespace

TEST(MosaicPrepare, DecodeReductionBounds) {
  struct Case {
    double gsd, res;
    int k;
  } cases[] = {{0.5, 1.0, 2},  {0.25, 1.0, 4}, {0.125, 1.0, 8}, {3.0, 1.0, 1},
               {0.51, 1.0, 1}, {0.02, 0.5, 8}, {0.26, 1.0, 2}};
  for (const auto& c : cases) EXPECT_EQ(decode_reduction(c.gsd, c.res), c.k) << c.gsd;
}

TEST(MosaicPrepare, WeightFormulaSizesAndReductions) {
  // 401 x 301 without lens data: corners weight 0 and rr 1, centre weight 1 and rr 0.
  cv::Mat img(301, 401, CV_8UC3, cv::Scalar(10, 20, 30));
  std::string p = write_png("odd.png", img);
  PrepareOptions o;
  auto pr = prepare_image(o, meta_for(p, 401, 301, 1.0), 1.0, true);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->q, 1);  // short side 301 < 400
  EXPECT_EQ(pr->wm.size(), cv::Size(401, 301));
  EXPECT_FLOAT_EQ(pr->wm.at<float>(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(pr->wm.at<float>(150, 200), 1.0f);
  EXPECT_FLOAT_EQ(pr->rr.at<float>(150, 200), 0.0f);
  EXPECT_FLOAT_EQ(pr->rr.at<float>(300, 400), 1.0f);
  // Zero inside the trimmed border (3.5 % of 301 = 10.5 px), then a linear ramp.
  EXPECT_EQ(pr->wm.at<float>(150, 10), 0.0f);
  const double s = 301, cx = 200, cy = 150, rmax = std::hypot(cx, cy);
  const double x = 15, edge = x - 0.035 * s, ramp = edge / (0.04 * s);
  EXPECT_NEAR(pr->wm.at<float>(150, 15), (1 - std::hypot(x - cx, 0) / rmax) * ramp, 1e-6);
  EXPECT_DOUBLE_EQ(pr->sx, 1.0);

  // The plane switch gives three channels; no request gives none.
  o.plane = true;
  auto p3 = prepare_image(o, meta_for(p, 401, 301, 1.0), 1.0, true);
  EXPECT_EQ(p3->rr.channels(), 3);
  EXPECT_FLOAT_EQ(p3->rr.at<cv::Vec3f>(0, 0)[1], -1.0f);
  EXPECT_FLOAT_EQ(p3->rr.at<cv::Vec3f>(300, 400)[2], 1.0f);
  EXPECT_TRUE(prepare_image(o, meta_for(p, 401, 301, 1.0), 1.0, false)->rr.empty());

  // Short side 400 -> q = 4 and ceil-sized weights; 399 -> q = 1.
  std::string p4 = write_png("q4.png", cv::Mat(400, 403, CV_8UC3, cv::Scalar::all(5)));
  auto q4 = prepare_image(PrepareOptions(), meta_for(p4, 403, 400, 1.0), 1.0, true);
  EXPECT_EQ(q4->q, 4);
  EXPECT_EQ(q4->wm.size(), cv::Size(101, 100));
  EXPECT_EQ(q4->rr.size(), cv::Size(101, 100));
  EXPECT_EQ(q4->img.size(), cv::Size(403, 400));
  std::string p3b = write_png("q1.png", cv::Mat(399, 500, CV_8UC3, cv::Scalar::all(5)));
  EXPECT_EQ(prepare_image(PrepareOptions(), meta_for(p3b, 500, 399, 1.0), 1.0, false)->q, 1);

  // gsd 0.02, res 0.5: k = 8 then a further shrink by int(0.5 / 0.16) = 3.
  std::string big = write_png("big.png", cv::Mat(480, 960, CV_8UC3, cv::Scalar::all(5)));
  auto sh = prepare_image(PrepareOptions(), meta_for(big, 960, 480, 0.02), 0.5, false);
  EXPECT_EQ(sh->img.size(), cv::Size(40, 20));  // 960 / 8 = 120 -> 40
  EXPECT_DOUBLE_EQ(sh->sx, 40.0 / 960.0);
  // shrink 1.99 truncates to 1
  auto ns = prepare_image(PrepareOptions(), meta_for(big, 960, 480, 1.0 / 1.99), 1.0, false);
  EXPECT_EQ(ns->img.size(), cv::Size(960, 480));
  // A 1-pixel result after integer division stays 1 pixel.
  std::string thin = write_png("thin.png", cv::Mat(16, 2400, CV_8UC3, cv::Scalar::all(5)));
  auto one = prepare_image(PrepareOptions(), meta_for(thin, 2400, 16, 0.02), 0.5, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->img.size(), cv::Size(100, 1));  // 2400 x 16 -> 300 x 2 -> 100 x 0 -> 1
}

TEST(MosaicPrepare, UnreadableTouchesNoMapAndLensBlackensOutside) {
  clear_undist_cache();
  MetaRecord m = meta_for(temp_dir() + "/missing.jpg", 400, 300, 1.0);
  m.dewarp = Dewarp{300, 300, 0, 0, 0.3, 0, 0, 0, 0};  // pincushion
  EXPECT_FALSE(prepare_image(PrepareOptions(), m, 1.0, true));
  EXPECT_EQ(undist_cache_size(), 0u);

  // Pincushion undone: the undistorted corners come from outside the photo.
  m.path = write_png("lens.png", cv::Mat(300, 400, CV_8UC3, cv::Scalar(200, 100, 50)));
  auto pr = prepare_image(PrepareOptions(), m, 1.0, true);
  ASSERT_TRUE(pr);
  EXPECT_EQ(undist_cache_size(), 1u);
  EXPECT_EQ(pr->img.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(pr->wm.at<float>(0, 0), 0.0f);
  EXPECT_GT(pr->rr.at<float>(0, 0), 0.5f);  // the nearest edge value, not 0
  // The same lens and sizes hit the cache; the fifth key empties it first.
  auto a = undist_maps(*m.dewarp, 400, 300, 400, 300);
  EXPECT_EQ(a.get(), undist_maps(*m.dewarp, 400, 300, 400, 300).get());
  for (int k = 1; k <= 3; ++k) undist_maps(*m.dewarp, 400, 300, 400 - k, 300);
  EXPECT_EQ(undist_cache_size(), 4u);
  undist_maps(*m.dewarp, 400, 300, 390, 300);
  EXPECT_EQ(undist_cache_size(), 1u);
}

// The weight and radius grids are shared by the photographs of one frame geometry: every
// input they are made from keeps them apart, and a shared grid equals a fresh one.
TEST(MosaicPrepare, SharedWeightGridsFollowTheirInputs) {
  const std::string a = write_png("ga.png", cv::Mat(300, 400, CV_8UC3, cv::Scalar(10, 20, 30)));
  const std::string b = write_png("gb.png", cv::Mat(300, 400, CV_8UC3, cv::Scalar(90, 80, 70)));
  const std::string c = write_png("gc.png", cv::Mat(400, 300, CV_8UC3, cv::Scalar(90, 80, 70)));
  struct Case {
    std::string path;
    int w, h;
    double gsd;
    bool lens, want_rr, plane;
    double trim;
  };
  const std::vector<Case> cases = {
      {a, 400, 300, 1.0, false, true, false, 0.035},
      {a, 400, 300, 1.0, true, true, false, 0.035},   // the lens
      {a, 400, 300, 0.05, true, true, false, 0.035},  // decoded at 1/8, shrunk by 2
      {a, 400, 300, 0.04, true, true, false, 0.035},  // the same decode, shrunk by 3
      {a, 400, 300, 1.0, true, false, false, 0.035},  // no radius
      {a, 400, 300, 1.0, true, true, true, 0.035},    // the plane channels
      {a, 400, 300, 1.0, true, true, false, 0.1},     // the edge trim
      {c, 300, 400, 1.0, true, true, false, 0.035},   // the frame turned
  };
  auto prep = [](const Case& k) {
    Settings s;
    s.EDGE_TRIM = k.trim;
    MetaRecord m = meta_for(k.path, k.w, k.h, k.gsd);
    if (k.lens) m.dewarp = Dewarp{300, 300, 0, 0, 0.3, 0, 0, 0, 0};
    auto pr = prepare_image(PrepareOptions(s, k.plane), m, 1.0, k.want_rr);
    EXPECT_TRUE(pr);
    return *pr;
  };
  auto same = [](const cv::Mat& x, const cv::Mat& y) {
    return x.size() == y.size() && x.type() == y.type() &&
           (x.empty() || cv::norm(x, y, cv::NORM_INF) == 0.0);
  };
  std::vector<PreparedImage> fresh;
  for (const Case& k : cases) {
    clear_undist_cache();
    fresh.push_back(prep(k));
  }
  clear_undist_cache();
  for (int pass = 0; pass < 2; ++pass)
    for (size_t n = 0; n < cases.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "case " << n << ", pass " << pass);
      const PreparedImage p = prep(cases[n]);
      EXPECT_EQ(p.q, fresh[n].q);
      EXPECT_TRUE(same(p.wm, fresh[n].wm));
      EXPECT_TRUE(same(p.rr, fresh[n].rr));
    }
  for (size_t n = 1; n < cases.size(); ++n)
    EXPECT_FALSE(same(fresh[n].wm, fresh[0].wm) && same(fresh[n].rr, fresh[0].rr)) << n;
  // Another photograph of the same geometry: its own pixels, the same grid.
  Case other = cases[1];
  other.path = b;
  const PreparedImage p1 = prep(cases[1]), p2 = prep(other);
  EXPECT_EQ(p1.wm.data, p2.wm.data);
  EXPECT_NE(p1.img.at<cv::Vec3b>(150, 200), p2.img.at<cv::Vec3b>(150, 200));
}

TEST(MosaicWarp, IdentityOffsetsAndWeightMatrix) {
  Eigen::Matrix2d L;
  L << 0.5, 0, 0, -0.5;
  Eigen::Vector2d t(100, 200);
  cv::Matx23d M = sampling_matrix(L, t, 1, 1, 0.5, 100, 200, 0, 0);
  EXPECT_EQ(M, cv::Matx23d(1, 0, 0, 0, 1, 0));
  cv::Matx23d Mq = weight_matrix(M, 4);
  EXPECT_EQ(Mq, cv::Matx23d(0.25, 0, -0.375, 0, 0.25, -0.375));
  // A zero determinant is the singular case numpy names; a non-finite one stays a plain
  // ValueError.
  Eigen::Matrix2d S;
  S << 1, 2, 2, 4;
  EXPECT_THROW(sampling_matrix(S, t, 1, 1, 0.5, 100, 200, 0, 0), SingularMatrix);
  EXPECT_THROW(check_invertible(Eigen::Matrix2d::Zero()), SingularMatrix);
  EXPECT_NO_THROW(check_invertible(L));
  S << INFINITY, 0, 0, 1;
  try {
    sampling_matrix(S, t, 1, 1, 0.5, 100, 200, 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const SingularMatrix&) {
    ADD_FAILURE() << "not the singular case";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Singular matrix");
  }

  PreparedImage p = flat(30, 20, cv::Scalar(1, 2, 3), 1.0f);
  cv::randu(p.img, 0, 255);
  Warped w = warp_prepared(p, L, t, 0.5, 100, 200, 0, 0, cv::Size(30, 20));
  EXPECT_EQ(cv::norm(w.img, p.img, cv::NORM_INF), 0);
  EXPECT_TRUE(w.rr.empty());
  Warped s = warp_prepared(p, L, t, 0.5, 100, 200, 0, -10, cv::Size(30, 20));
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(s.img.at<cv::Vec3b>(5, x), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(s.weight.at<float>(5, x), 0.0f);
  }
  EXPECT_EQ(s.img.at<cv::Vec3b>(5, 12), p.img.at<cv::Vec3b>(5, 2));
  // Missing the photograph: rr repeats its edge value.
  p.rr = cv::Mat(20, 30, CV_32FC3, cv::Scalar(0.7f, 0.1f, 0.2f));
  Warped far = warp_prepared(p, L, t, 0.5, 100, 200, 500, 500, cv::Size(8, 6));
  EXPECT_EQ(cv::countNonZero(far.weight), 0);
  EXPECT_EQ(far.rr.channels(), 3);
  EXPECT_FLOAT_EQ(far.rr.at<cv::Vec3f>(0, 0)[0], 0.7f);
}

TEST(MosaicSeams, InfoChangesReplayInOrderAsFacts) {
  ColorFacts c;
  c.pairs = 4, c.images = 3, c.max_gain_dev = 0.25, c.a = -0.5, c.b = 0.0;
  c.diff_before = 0.1, c.diff_after = 0.05;
  EditFacts e;
  e.regions = 2, e.cells = 7, e.unknown = {"x.JPG"};
  InfoOps ops{{"seam_cell_m", InfoValue(1.0)},
              {"color_balance", InfoValue(c)},
              {"seam_geojson", InfoValue(std::string("a.geojson"))},
              {"seam_geojson", std::nullopt},
              {"seam_edit", InfoValue(e)}};
  FactJournal j;
  apply_info(ops, j);
  ASSERT_EQ(j.entries().size(), 5u);
  EXPECT_FALSE(j.entries()[3].value);
  // Whole-number floats stay floats; the records keep their key order, gamma null.
  EXPECT_TRUE(j.entries()[0].value->is_number_float());
  EXPECT_EQ(j.entries()[1].value->dump(),
            R"({"pairs":4,"images":3,"max_gain_dev":0.25,"a":-0.5,"b":0.0,"diff_before":0.1,)"
            R"("diff_after":0.05,"gamma":null})");
  EXPECT_EQ(j.entries()[4].value->dump(), R"({"regions":2,"cells":7,"unknown":["x.JPG"]})");
  c.gamma = std::array<double, 3>{0.9, 1.0, 1.1};
  EXPECT_EQ(info_fact(InfoValue(c))["gamma"].dump(), "[0.9,1.0,1.1]");
  EXPECT_FALSE(j.get("seam_geojson"));
}

TEST(MosaicSeams, SingularTransformStopsBeforeAnyPhotograph) {
  SeamInputs in;
  Eigen::Matrix2d L;
  L << 0.5, 0, 0, -0.5;
  for (int k = 0; k < 2; ++k) {
    in.metas.push_back(meta_for(temp_dir() + "/missing.png", 40, 30, 0.5));
    in.T.push_back({k ? Eigen::Matrix2d::Zero() : L, Eigen::Vector2d(100, 200)});
    in.corners.push_back({{100, 200}, {120, 200}, {120, 185}, {100, 185}});
  }
  in.gains.assign(2, 1.0), in.means.assign(2, 100.0);
  in.res = 0.5, in.minE = 100, in.maxN = 200, in.W = 40, in.H = 30;
  int calls = 0;
  InfoOps info;
  Settings s;
  EXPECT_THROW(build_seams(s, PrepareOptions(s), radiometry::Settings{}, seams::Settings{}, in,
                           SeamOptions{}, [&](double) { ++calls; }, [&] { return ++calls > 99; },
                           [&](const std::string&) { ++calls; }, info),
               SingularMatrix);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(info.empty());
}

TEST(MosaicCache, LruBudgetFloorNoneAndPrefetch) {
  std::atomic<int> calls{0};
  std::vector<long long> prepared;
  std::mutex mu;
  auto prep = [&](long long i) -> std::optional<PreparedImage> {
    ++calls;
    {
      std::lock_guard<std::mutex> lk(mu);
      prepared.push_back(i);
    }
    if (i == 9) return std::nullopt;
    if (i == 13) throw ValueError("bad photo");
    return flat(10, 10, cv::Scalar::all((double)i), 1.0f);  // 300 + 400 bytes
  };
  PreparedCache c(prep, 0);
  c.put(1, std::make_shared<const PreparedImage>(flat(10, 10, cv::Scalar::all(1), 1)));
  c.put(1, std::make_shared<const PreparedImage>(flat(20, 20, cv::Scalar::all(1), 1)));
  EXPECT_EQ(c.bytes(), 700);  // the first value stays
  c.put(2, c.get(1));
  c.put(3, c.get(1));
  auto e = c.entries();
  ASSERT_EQ(e.size(), 2u);  // budget 0: the two most recent stay (get(1) refreshed 1)
  EXPECT_EQ(e[0].first, 1);
  EXPECT_EQ(e[1].first, 3);

  // None entries cost nothing and are not decoded again.
  PreparedCache n(prep, 100);
  EXPECT_EQ(n.get(9), nullptr);
  EXPECT_EQ(n.get(9), nullptr);
  EXPECT_EQ(calls.load(), 1);
  n.put(10, nullptr);
  n.put(11, nullptr);
  EXPECT_EQ(n.entries().size(), 3u);
  EXPECT_EQ(n.bytes(), 0);

  // prefetch: present ones become the most recent, one missing is left to get.
  PreparedCache p(prep, 1 << 20);
  p.get(1), p.get(2), p.get(3);
  calls = 0;
  p.prefetch({2, 1, 4});
  EXPECT_EQ(calls.load(), 0);
  e = p.entries();
  EXPECT_EQ(e[1].first, 2);
  EXPECT_EQ(e[2].first, 1);
  p.prefetch({5, 6, 6, 1});
  EXPECT_EQ(calls.load(), 2);  // 6 twice, prepared once
  e = p.entries();
  ASSERT_EQ(e.size(), 5u);  // 4 was left to get
  EXPECT_EQ(e[2].first, 1);
  EXPECT_EQ(e[3].first, 5);
  EXPECT_EQ(e[4].first, 6);
  // An error in its turn: those before it stored, none after.
  EXPECT_THROW(p.prefetch({20, 13, 21}), ValueError);
  e = p.entries();
  EXPECT_EQ(e.back().first, 20);

  // A value survives its eviction.
  PreparedCache v(prep, 0);
  PreparedPtr keep = v.get(1);
  v.get(2), v.get(3), v.get(4);
  EXPECT_EQ(keep->img.at<cv::Vec3b>(0, 0)[0], 1);
}

TEST(MosaicCache, NextUseEvictsTheFurthestOffNeverAgainFirst) {
  // Room for three 700-byte entries: the fourth stored evicts one.
  std::vector<long long> prepared;
  auto prep = [&](long long i) -> std::optional<PreparedImage> {
    prepared.push_back(i);
    return flat(10, 10, cv::Scalar::all((double)i), 1.0f);
  };
  PreparedCache c(prep, 2100);
  std::map<long long, long long> next{{1, 5}, {2, LLONG_MAX}, {3, 9}, {4, 7}};
  c.set_next_use([&](long long i) { return next.at(i); });
  c.get(1), c.get(2), c.get(3), c.get(4);
  auto ids = [&] {
    std::vector<long long> v;
    for (const auto& [i, _] : c.entries()) v.push_back(i);
    return v;
  };
  // 2, least recently used after 1, goes first because it is never wanted again.
  EXPECT_EQ(ids(), (std::vector<long long>{1, 3, 4}));
  // Then the furthest off (3 at 9), not the least recently used (1 at 5); never the one
  // just stored, however far off it is wanted.
  next[5] = 100;
  c.get(5);
  EXPECT_EQ(ids(), (std::vector<long long>{1, 4, 5}));
  // Equal next uses: least recently used first.
  next[1] = next[4] = next[5] = next[6] = 3;
  c.get(6);
  EXPECT_EQ(ids(), (std::vector<long long>{4, 5, 6}));
  EXPECT_EQ(prepared, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
}

TEST(MosaicCache, ThreadsWantingOnePhotographShareItsPreparation) {
  // The tile threads of a pool ask at once for mostly the same photographs, through get
  // and prefetch: each is prepared once, and a failure reaches everyone who waited for it.
  std::atomic<int> calls{0}, good{0};
  auto prep = [&](long long i) -> std::optional<PreparedImage> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (i == 7) throw ValueError("bad photo");
    ++good;
    return flat(4, 4, cv::Scalar::all((double)i), 1.0f);
  };
  PreparedCache c(prep, 1 << 20);
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0}, errors{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      std::vector<long long> ids;
      for (long long i = 0; i < 6; ++i) ids.push_back((i + t) % 6);
      if (t % 2) c.prefetch(ids);
      for (long long i : ids)
        if (c.get(i)->img.at<cv::Vec3b>(0, 0)[0] != i) ++wrong;
      try {
        c.get(7);
      } catch (const ValueError&) {
        ++errors;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(errors.load(), 8);
  // Six photographs once each; the failing one is tried again by a later thread.
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(c.prepared_count(), calls.load());
}

TEST(MosaicTiles, BoxImagesAndOrder) {
  TileLayout g;
  g.W = 2500, g.H = 1000, g.pad = 48;
  TileBox b = g.tile_box(2048, 0);
  EXPECT_EQ(std::vector<long long>({b.h0, b.w0, b.txp, b.typ, b.h, b.w}),
            std::vector<long long>({1000, 452, 2000, -48, 1096, 548}));
  g.pad = 0;
  b = g.tile_box(2048, 0);
  EXPECT_EQ(std::vector<long long>({b.h0, b.w0, b.txp, b.typ, b.h, b.w}),
            std::vector<long long>({1000, 452, 2048, 0, 1000, 452}));
  g.bbox = {{0, 100, 0, 50}, {100, 200, 0, 50}, {99.5, 300, 0, 50}, {0, 100, 50, 60}};
  EXPECT_EQ(g.tile_images(100, 0, 100, 50), std::vector<long long>({1, 2}));
  auto tiles = g.tiles();  // W > H: columns outer, serpentine rows (one row here)
  EXPECT_EQ(tiles.size(), 3u);
  // Tile threads: tiles of 300 MB in 0.6 x 2.5 GB less the 0.6 GB budget.
  EXPECT_EQ(tile_pool_size(300e6, 2.5e9, 600000000, 8, 10), 3);
  EXPECT_EQ(tile_pool_size(300e6, 1e8, 600000000, 4, 10), 1);
  EXPECT_EQ(tile_pool_size(300e6, 64e9, 600000000, 4, 3), 3);
  TileLayout t2;
  t2.W = 2048, t2.H = 3000;
  auto o = t2.tiles();
  std::vector<std::pair<long long, long long>> want = {{0, 0},    {1024, 0}, {1024, 1024},
                                                       {0, 1024}, {0, 2048}, {1024, 2048}};
  EXPECT_EQ(o, want);
}

namespace {

// A run over flat prepared photographs placed 1:1 on the raster (L = diag(1, -1)).
struct FlatRun {
  std::vector<PreparedImage> photos;
  std::vector<cv::Rect> where;  // raster placement
  std::unique_ptr<PreparedCache> cache;
  std::atomic<bool> abort{false};
  RenderRun run;

  void build(long long W, long long H) {
    cache = std::make_unique<PreparedCache>(
        [this](long long i) -> std::optional<PreparedImage> { return photos[(size_t)i]; },
        1LL << 30);
    run.grid.W = W, run.grid.H = H;
    run.cache = cache.get();
    run.res = 1, run.minE = 0, run.maxN = 0;
    for (size_t i = 0; i < photos.size(); ++i) {
      const cv::Rect& r = where[i];
      MapTransform T;
      T.L << 1, 0, 0, -1;
      T.t = Eigen::Vector2d(r.x, -r.y);
      run.T.push_back(T);
      run.crpx.push_back({{r.x, r.y},
                          {r.x + r.width, r.y},
                          {r.x + r.width, r.y + r.height},
                          {r.x, r.y + r.height}});
      run.grid.bbox.push_back(
          {(double)r.x, (double)(r.x + r.width), (double)r.y, (double)(r.y + r.height)});
      run.gains.push_back(1.0);
    }
  }
};

cv::Vec3b rgb_at(const TileResult& r, int y, int x) {
  return {r.band(0).at<uint8_t>(y, x), r.band(1).at<uint8_t>(y, x), r.band(2).at<uint8_t>(y, x)};
}

}  // namespace

TEST(MosaicRender, FeatherRatioBandOrderAndEmptyTile) {
  FlatRun f;
  f.photos.push_back(flat(20, 20, cv::Scalar(255, 0, 0), 1.0f));
  f.photos.push_back(flat(20, 20, cv::Scalar(0, 0, 0), 1.0f - 1.0f / 150.0f));
  f.photos.push_back(flat(20, 20, cv::Scalar(0, 0, 0), 0.95f));
  f.where = {{0, 0, 20, 20}, {10, 0, 20, 20}, {0, 10, 20, 5}};
  f.build(40, 40);
  TileResult r = render(f.run, 0, 0);
  ASSERT_EQ(r.data.size(), cv::Size(40, 160));
  // Pure blue alone: bands R, G, B, alpha = 0, 0, 255, 255.
  EXPECT_EQ(rgb_at(r, 2, 2), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(r.band(3).at<uint8_t>(2, 2), 255);
  EXPECT_EQ(r.cnt.at<uint8_t>(2, 2), 1);
  // Weights 1 and 1 - 1/150 mix e : 1.
  const double e = std::exp(1.0);
  EXPECT_EQ(r.band(2).at<uint8_t>(5, 15), (uint8_t)(255.0 * e / (e + 1.0)));
  EXPECT_EQ(r.cnt.at<uint8_t>(5, 15), 2);
  // Weights 1 and 0.95: e^7.5 : 1.
  const double k = std::exp(7.5);
  EXPECT_EQ(r.band(2).at<uint8_t>(12, 5), (uint8_t)(255.0 * k / (k + 1.0)));
  EXPECT_EQ(r.band(3).at<uint8_t>(35, 35), 0);
  EXPECT_EQ(r.cnt.at<uint8_t>(35, 35), 0);

  FlatRun none;
  none.build(30, 20);
  TileResult z = render(none.run, 0, 0);
  EXPECT_EQ(z.data.size(), cv::Size(30, 80));
  EXPECT_EQ(cv::countNonZero(z.data), 0);
}

TEST(MosaicRender, CountSaturatesClipTruncatesAndAbort) {
  FlatRun f;
  for (int i = 0; i < 300; ++i) {
    f.photos.push_back(flat(4, 4, cv::Scalar(100, 100, 100), 1.0f));
    f.where.push_back({0, 0, 4, 4});
  }
  f.build(4, 4);
  f.run.gains.assign(300, 1.0);
  f.run.gains[0] = 3.0;  // mean of 300 and 299 x 100 -> still 100.something
  TileResult r = render(f.run, 0, 0);
  EXPECT_EQ(r.cnt.at<uint8_t>(1, 1), 255);  // not 300 mod 256
  // Gains that overshoot: 300 -> 255; tiny -> 0; 254.9 -> 254.
  struct Case {
    double gain;
    int want;
  } cases[] = {{3.0, 255}, {-0.04, 0}, {2.549, 254}};
  for (const auto& c : cases) {
    FlatRun g;
    g.photos.push_back(flat(4, 4, cv::Scalar(100, 100, 100), 1.0f));
    g.where.push_back({0, 0, 4, 4});
    g.build(4, 4);
    g.run.gains[0] = c.gain;
    EXPECT_EQ(render(g.run, 0, 0).band(0).at<uint8_t>(1, 1), c.want) << c.gain;
  }
  f.abort = true;
  EXPECT_THROW(render(f.run, 0, 0, &f.abort), Cancelled);
}

TEST(MosaicRender, SeamWeightedAndMultibandFallback) {
  FlatRun f;
  f.photos.push_back(flat(20, 20, cv::Scalar(200, 200, 200), 1.0f));
  f.photos.push_back(flat(20, 20, cv::Scalar(100, 100, 100), 0.5f));
  f.where = {{0, 0, 20, 20}, {0, 0, 20, 20}};
  f.build(20, 20);
  // Seam labels zero everywhere: the own weights decide (0.001 * w each).
  f.run.seam_f = 2;
  seams::WeightWindow z{0, 0, cv::Mat(10, 10, CV_32F, cv::Scalar::all(0))};
  f.run.seam_w = std::vector<seams::WeightWindow>{z, z};
  TileResult r = render(f.run, 0, 0);
  const int want = (int)((200.0f * 0.001f + 100.0f * 0.0005f) / (0.001f + 0.0005f));
  EXPECT_NEAR(r.band(0).at<uint8_t>(10, 10), want, 1);
  EXPECT_EQ(r.cnt.at<uint8_t>(10, 10), 2);
  // Multiband with only weak photographs: no pyramid, the fallback mean everywhere.
  f.run.use_mb = true;
  f.run.grid.pad = 4;
  TileResult m = render(f.run, 0, 0);
  EXPECT_NEAR(m.band(1).at<uint8_t>(10, 10), (int)((200.0 * 1 + 100.0 * 0.5) / 1.5), 1);
  EXPECT_EQ(m.data.size(), cv::Size(20, 80));
  // One strong photograph: the pyramid covers and the weak one is ignored.
  seams::WeightWindow one{0, 0, cv::Mat(10, 10, CV_32F, cv::Scalar::all(1))};
  f.run.seam_w = std::vector<seams::WeightWindow>{one, z};
  TileResult s = render(f.run, 0, 0);
  EXPECT_NEAR(s.band(0).at<uint8_t>(10, 10), 200, 1);
}

TEST(MosaicRender, WriterOrderCoverageAndProgress) {
  FlatRun f;
  f.photos.push_back(flat(50, 50, cv::Scalar(10, 20, 30), 1.0f));
  f.where = {{0, 0, 50, 50}};
  f.build(50, 50);
  f.run.grid.TILE = 16;
  auto tiles = f.run.grid.tiles();
  cressin::Coverage cov(50, 50, 1.0, 0, 50);
  TileSink wr;
  std::vector<std::pair<long long, long long>> written;
  std::vector<std::pair<double, std::string>> lines;
  wr.write = [&](long long tx, long long ty, const TileResult&) { written.emplace_back(tx, ty); };
  wr.cov = &cov;
  wr.ntiles = (long long)tiles.size();
  wr.check = [&](double p, const std::string& m) { lines.emplace_back(p, m); };
  InOrderOptions opt;
  opt.workers = 3;
  auto put = [&wr](const TileKey& k, TileResult&& r) { wr(k, r); };
  run_in_order<TileResult>(
      tiles, opt,
      [&f](const TileKey& k, TileStop stop) {
        // the first tile is slow: later ones wait in their futures
        if (k.first == 0 && k.second == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return render(f.run, k.first, k.second, &stop);
      },
      put);
  EXPECT_EQ(written, tiles);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_DOUBLE_EQ(lines[0].first, 75.0 + 21.0 / 16.0);
  EXPECT_EQ(lines[0].second, "Ve o 1/16");
  EXPECT_DOUBLE_EQ(lines.back().first, 96.0);
  EXPECT_GT(cv::sum(cov.totals.n)[0], 0);

  // A failed tile: the ones before it are written, it and later ones are not.
  TileSink bad;
  std::vector<int> done;
  bad.write = [&](long long tx, long long, const TileResult&) { done.push_back((int)tx); };
  bad.ntiles = 3;
  EXPECT_THROW(run_in_order<TileResult>(
                   {{0, 0}, {1, 0}, {2, 0}}, opt,
                   [](const TileKey& k, TileStop) -> TileResult {
                     if (k.first == 1) throw ValueError("tile failed");
                     return TileResult{cv::Mat(4, 1, CV_8U), cv::Mat(1, 1, CV_8U)};
                   },
                   [&bad](const TileKey& k, TileResult&& r) { bad(k, r); }),
               ValueError);
  EXPECT_EQ(done, std::vector<int>({0}));
  EXPECT_EQ(bad.done, 1);
}

namespace {

// A smooth random ground texture, one cell per metre.
cv::Mat ground(int W, int H) {
  cv::Mat g(H, W, CV_8UC3);
  cv::Mat small(H / 20 + 2, W / 20 + 2, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(small, cv::RNG::UNIFORM, 0, 255);
  cv::resize(small, g, g.size(), 0, 0, cv::INTER_CUBIC);
  return g;
}

}  // namespace

// Photographs cut from a known ground at known similarities, written as files, prepared
// and rendered back in all three modes, on one and on four tile threads.
TEST(MosaicRender, RendersTheGroundBackInEveryModeAndThreadCount) {
  const int W = 360, H = 300;
  cv::Mat G = ground(W, H);
  std::vector<MetaRecord> metas;
  std::vector<MapTransform> T;
  std::vector<std::vector<Eigen::Vector2d>> crpx;
  std::vector<std::array<double, 4>> bbox;
  const double gsd = 0.5, res = 1.0;  // photos twice as fine as the map
  int k = 0;
  for (double cy : {90.0, 210.0})
    for (double cx : {90.0, 180.0, 270.0}) {
      const double yaw = 9.0 * k - 20;  // degrees
      const int pw = 400, ph = 300;
      MapTransform tr = transform_for(yaw, gsd, pw, ph, cx, -cy);
      // Photo pixel (u, v) -> raster pixel (E, -N) with minE = 0, maxN = 0.
      cv::Matx23d A(tr.L(0, 0), tr.L(0, 1), tr.t[0], -tr.L(1, 0), -tr.L(1, 1), -tr.t[1]);
      cv::Mat photo;
      // Photo pixel centres sample the ground at their map point.
      cv::warpAffine(G, photo, A, cv::Size(pw, ph), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                     cv::BORDER_REFLECT);
      const std::string path = write_png("ground" + std::to_string(k) + ".png", photo);
      metas.push_back(meta_for(path, pw, ph, gsd));
      T.push_back(tr);
      std::vector<Eigen::Vector2d> c;
      std::array<double, 4> b{1e9, -1e9, 1e9, -1e9};
      for (auto [u, v] : {std::pair{0, 0}, {pw, 0}, {pw, ph}, {0, ph}}) {
        Eigen::Vector2d p = tr.L * Eigen::Vector2d(u, v) + tr.t;
        Eigen::Vector2d q(p[0], -p[1]);
        c.push_back(q);
        b = {std::min(b[0], q[0]), std::max(b[1], q[0]), std::min(b[2], q[1]),
             std::max(b[3], q[1])};
      }
      crpx.push_back(c);
      bbox.push_back(b);
      ++k;
    }
  // Seam labels: each photograph owns the cells nearest its centre.
  const long long f = 4;
  const int Hl = (H + 3) / 4, Wl = (W + 3) / 4;
  std::vector<seams::WeightWindow> sw;
  for (int i = 0; i < 6; ++i) {
    cv::Mat m(Hl, Wl, CV_32F, cv::Scalar::all(0));
    for (int r = 0; r < Hl; ++r)
      for (int c = 0; c < Wl; ++c) {
        int best = -1;
        double bd = 1e18;
        for (int j = 0; j < 6; ++j) {
          const double dx = (c + 0.5) * f - (90.0 * (1 + j % 3)),
                       dy = (r + 0.5) * f - (j < 3 ? 90 : 210);
          if (dx * dx + dy * dy < bd) bd = dx * dx + dy * dy, best = j;
        }
        m.at<float>(r, c) = best == i ? 1.0f : 0.0f;
      }
    cv::GaussianBlur(m, m, cv::Size(0, 0), 1.0);
    sw.push_back({0, 0, m});
  }

  // Pass 2 lists each tile's photographs by their rotated frames, not their boxes: fewer
  // photographs, the same tiles.
  long long by_box = 0, by_frame = 0;
  for (int mode = 0; mode < 3; ++mode) {
    std::vector<TileResult> per_threads[3];
    for (int ti = 0; ti < 3; ++ti) {
      PreparedCache cache(metas, res, false, 1LL << 30, PrepareOptions());
      RenderRun run;
      run.grid.W = W, run.grid.H = H, run.grid.TILE = 128;
      run.grid.bbox = bbox;
      run.cache = &cache;
      run.crpx = crpx;
      run.T = T;
      run.res = res;
      run.gains.assign(6, 1.0);
      if (mode > 0) run.seam_w = sw, run.seam_f = f;
      run.use_mb = mode == 2;
      run.grid.pad = run.use_mb ? 48 : 0;
      auto tiles = run.grid.tiles();
      if (ti == 2) {
        for (auto [tx, ty] : tiles) {
          const TileBox tb = run.grid.tile_box(tx, ty);
          by_box += (long long)run.grid.tile_images(tb.txp, tb.typ, tb.w, tb.h).size();
        }
        for (size_t i = 0; i < T.size(); ++i)
          run.grid.frames.push_back(tile_frame(T[i], metas[i], res, 0, 0, 4));
        for (auto [tx, ty] : tiles) {
          const TileBox tb = run.grid.tile_box(tx, ty);
          by_frame += (long long)run.grid.tile_images(tb.txp, tb.typ, tb.w, tb.h).size();
        }
      }
      ThreadPool pool(ti == 1 ? 4 : 1);
      std::vector<std::future<TileResult>> futs;
      for (auto [tx, ty] : tiles)
        futs.push_back(pool.submit([&run, tx = tx, ty = ty] { return render(run, tx, ty); }));
      cv::Mat out(H, W, CV_8UC3, cv::Scalar::all(0)), alpha(H, W, CV_8U);
      for (size_t n = 0; n < tiles.size(); ++n) {
        TileResult r = futs[n].get();
        auto [tx, ty] = tiles[n];
        const cv::Rect win((int)tx, (int)ty, r.cnt.cols, r.cnt.rows);
        std::vector<cv::Mat> bgr = {r.band(2), r.band(1), r.band(0)};
        cv::merge(bgr, out(win));
        r.band(3).copyTo(alpha(win));
        per_threads[ti].push_back(r);
      }
      if (ti == 0) {
        // Away from the outer edge the mosaic is the ground.
        cv::Rect inner(40, 40, W - 80, H - 80);
        cv::Mat d;
        cv::absdiff(out(inner), G(inner), d);
        EXPECT_EQ(cv::countNonZero(alpha(inner) == 0), 0) << mode;
        cv::Scalar mean = cv::mean(d);
        EXPECT_LT((mean[0] + mean[1] + mean[2]) / 3, 2.5) << "mode " << mode;
        // Local offsets by phase correlation on 128-pixel windows.
        cv::Mat go, gg;
        cv::cvtColor(out, go, cv::COLOR_BGR2GRAY);
        cv::cvtColor(G, gg, cv::COLOR_BGR2GRAY);
        go.convertTo(go, CV_32F);
        gg.convertTo(gg, CV_32F);
        double se = 0;
        int nw = 0;
        for (int y = 40; y + 128 <= H - 40; y += 64)
          for (int x = 40; x + 128 <= W - 40; x += 64) {
            cv::Rect r(x, y, 128, 128);
            cv::Point2d d = cv::phaseCorrelate(go(r), gg(r));
            se += d.x * d.x + d.y * d.y;
            ++nw;
          }
        EXPECT_LT(std::sqrt(se / nw), 0.1) << "mode " << mode;
      }
    }
    for (int ti = 1; ti < 3; ++ti) {
      ASSERT_EQ(per_threads[0].size(), per_threads[ti].size());
      for (size_t n = 0; n < per_threads[0].size(); ++n) {
        EXPECT_EQ(cv::norm(per_threads[0][n].data, per_threads[ti][n].data, cv::NORM_INF), 0)
            << "mode " << mode << " pass " << ti << " tile " << n;
        EXPECT_EQ(cv::norm(per_threads[0][n].cnt, per_threads[ti][n].cnt, cv::NORM_INF), 0)
            << "mode " << mode << " pass " << ti << " tile " << n;
      }
    }
  }
  EXPECT_LT(by_frame, by_box);
}
