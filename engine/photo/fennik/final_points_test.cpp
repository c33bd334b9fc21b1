// The final re-triangulation of the tracks the budget left out.
#include <gtest/gtest.h>

#include <set>

#include "photo/fennik/final_points.hpp"
#include "photo/fennik/solve_scene_test.hpp"

using namespace velmora;
using namespace velmora::fennik;
using namespace velmora::fennik::testing;

namespace {

// The model: the first 800 tracks at the truth; the others wait in `rest`.
Scene waiting_block() {
  Scene sc = make_scene(SceneSpec{});
  RunState& s = sc.s;
  s.rest.assign(s.tracks0.begin() + 800, s.tracks0.end());
  s.tracks0.resize(800);
  set_solved(sc, s.tracks0, sc.Xt.topRows(800), {});
  s.thr_a = 1.5;
  return sc;
}

std::string line_of(size_t added, size_t rest, size_t total,
                    const std::optional<size_t>& two = std::nullopt) {
  std::string l = "  Tam giac hoa lai: them " + std::to_string(added) + " diem tu " +
                  std::to_string(rest) + " track chua dung";
  if (two) l += ", them " + std::to_string(*two) + " diem chi thay o 2 anh";
  return l + " (tong " + std::to_string(total) + " diem)";
}

}  // namespace

TEST(FinalRetriangulation, AppendsFittingPointsOnceEach) {
  Scene sc = waiting_block();
  RunState& s = sc.s;
  // The rescue solved 30 of the waiting tracks already (one view of the longer ones
  // filtered away): they are in the model and must not come a second time.
  for (size_t r = 0; r < 30; ++r) {
    Track t = s.rest[r];
    if (t.size() >= 3) t.pop_back();
    s.tracks.push_back(t);
    s.pts->conservativeResize(s.pts->rows() + 1, 3);
    s.pts->bottomRows(1) = sc.Xt.row(800 + (Eigen::Index)r);
  }
  const size_t n_model = s.tracks.size();
  const size_t n_rest = s.rest.size();
  const std::vector<Track> rest0 = s.rest;
  const FinalPoints fp = final_retriangulation(s);
  EXPECT_TRUE(fp.ran);
  EXPECT_EQ(fp.skipped, 30u);
  EXPECT_EQ(fp.added2, 0u);
  EXPECT_GT(fp.added, (n_rest - 30) / 2);
  EXPECT_EQ(s.rest, rest0);
  EXPECT_EQ(s.tracks.size(), n_model + fp.added);
  EXPECT_EQ((size_t)s.pts->rows(), s.tracks.size());
  ASSERT_EQ(sc.lines.size(), 1u);
  EXPECT_EQ(sc.lines[0], line_of(fp.added, n_rest, s.tracks.size()));
  // No observation belongs to two tracks; every appended track has 3+ views and its
  // point is the true one within the noise; they follow the order of `rest`.
  std::set<std::pair<int, int>> seen;
  for (const Track& t : s.tracks)
    for (const Obs& o : t) EXPECT_TRUE(seen.insert(o).second) << o.first << " " << o.second;
  size_t from = 30;
  for (size_t j = n_model; j < s.tracks.size(); ++j) {
    EXPECT_GE(s.tracks[j].size(), 3u);
    size_t r = from;
    while (r < rest0.size() && rest0[r].front() != s.tracks[j].front()) ++r;
    ASSERT_LT(r, rest0.size()) << "appended track not from rest in order";
    from = r + 1;
    EXPECT_LT((s.pts->row((Eigen::Index)j) - sc.Xt.row(800 + (Eigen::Index)r)).norm(), 0.3);
  }
  EXPECT_TRUE(sc.draws.empty());  // no two-view test, no draw
}

TEST(FinalRetriangulation, TwoViewPointsOnlyWithTheSetting) {
  for (bool two : {false, true}) {
    Scene sc = waiting_block();
    RunState& s = sc.s;
    s.settings.TWO_VIEW = two;
    // A 3-view waiting track with one view 20 px off becomes a two-view candidate.
    size_t r3 = 0;
    while (s.rest[r3].size() != 3) ++r3;
    const Obs bad = s.rest[r3][2];
    s.feats_u[(size_t)bad.first].pts = s.feats_u[(size_t)bad.first].pts.clone();
    s.feats_u[(size_t)bad.first].pts.at<float>(bad.second, 0) += 20.0f;
    const size_t n_model = s.tracks.size();
    const FinalPoints fp = final_retriangulation(s);
    ASSERT_EQ(sc.lines.size(), 1u);
    EXPECT_EQ((size_t)s.pts->rows(), s.tracks.size());
    size_t n2 = 0;
    for (size_t j = n_model; j < s.tracks.size(); ++j) n2 += s.tracks[j].size() == 2;
    if (!two) {
      EXPECT_EQ(n2, 0u);
      EXPECT_EQ(sc.lines[0], line_of(fp.added, s.rest.size(), s.tracks.size()));
      EXPECT_TRUE(sc.draws.empty());
      continue;
    }
    EXPECT_EQ(n2, fp.added2);
    EXPECT_GE(fp.added2, 1u);
    EXPECT_EQ(sc.lines[0], line_of(fp.added, s.rest.size(), s.tracks.size(), fp.added2));
    // The two-view block comes last and was judged against a sample of the model.
    for (size_t j = s.tracks.size() - fp.added2; j < s.tracks.size(); ++j)
      EXPECT_EQ(s.tracks[j].size(), 2u);
    ASSERT_EQ(sc.draws.size(), 1u);
    EXPECT_EQ(sc.draws[0], std::make_pair((std::int64_t)800, (std::int64_t)800));
  }
}

TEST(FinalRetriangulation, NothingToDo) {
  {
    Scene sc = waiting_block();
    sc.s.rest.clear();
    const size_t n = sc.s.tracks.size();
    EXPECT_FALSE(final_retriangulation(sc.s).ran);
    EXPECT_TRUE(sc.lines.empty());
    EXPECT_EQ(sc.s.tracks.size(), n);
  }
  {
    Scene sc = waiting_block();
    sc.s.robust = false;
    EXPECT_FALSE(final_retriangulation(sc.s).ran);
    EXPECT_TRUE(sc.lines.empty());
  }
  // Every candidate rejected (thresholds no observation meets): the line still comes.
  {
    Scene sc = waiting_block();
    sc.s.settings.TWO_VIEW = true;
    sc.s.thr_a = 1e-6;
    const size_t n = sc.s.tracks.size();
    const FinalPoints fp = final_retriangulation(sc.s);
    EXPECT_EQ(fp.added + fp.added2, 0u);
    ASSERT_EQ(sc.lines.size(), 1u);
    EXPECT_EQ(sc.lines[0], line_of(0, sc.s.rest.size(), n, 0));
  }
}
