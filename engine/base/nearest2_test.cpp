// The blocked search against the exact one, on sets where rounding or ties could mislead.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/nearest2.hpp"

using namespace velmora;

namespace {

struct Set {
  std::vector<float> q, t;
  int nq, nt, d;
};

Set random_set(int nq, int nt, int d, unsigned seed, bool integer) {
  std::mt19937 g(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::uniform_int_distribution<int> u(0, 255);
  Set s{{}, {}, nq, nt, d};
  s.q.resize((size_t)nq * d);
  s.t.resize((size_t)nt * d);
  for (auto* v : {&s.q, &s.t})
    for (float& x : *v) x = integer ? (float)(u(g) * (u(g) < 64)) : n(g);
  return s;
}

void expect_same(const std::vector<Nearest2>& a, const std::vector<Nearest2>& b,
                 const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t r = 0; r < a.size(); ++r)
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(a[r].idx[k], b[r].idx[k]) << what << " row " << r << " rank " << k;
      if (!(std::isnan(a[r].dist[k]) && std::isnan(b[r].dist[k]))) {
        ASSERT_EQ(a[r].dist[k], b[r].dist[k]) << what << " row " << r << " rank " << k;
      }
    }
}

void check_all_paths(const Set& s, const std::string& what) {
  const auto ref = nearest2_exact(s.q.data(), s.nq, s.d, s.t.data(), s.nt, s.d, s.d);
  for (bool avx2 : {true, false})
    for (int workers : {1, 3})
      expect_same(
          detail::nearest2_with(s.q.data(), s.nq, s.d, s.t.data(), s.nt, s.d, s.d, workers, avx2),
          ref, what + (avx2 ? " avx2" : " portable") + " workers " + std::to_string(workers));
}

}  // namespace

TEST(Nearest2, MatchesExactSearchOnRandomSets) {
  // Sizes around the tile (6 x 16), block (256) and task (192) edges, and tiny trains.
  struct Case {
    int nq, nt, d;
    bool integer;
  };
  const Case cases[] = {{1, 0, 128, false},  {5, 1, 128, false},     {7, 2, 128, false},
                        {13, 3, 128, true},  {200, 257, 128, false}, {400, 300, 128, true},
                        {31, 500, 5, false}, {193, 17, 1, true}};
  unsigned seed = 1;
  for (const Case& c : cases)
    check_all_paths(random_set(c.nq, c.nt, c.d, seed++, c.integer),
                    std::to_string(c.nq) + "x" + std::to_string(c.nt) + "x" + std::to_string(c.d));
}

TEST(Nearest2, TiesGoToTheLowerTrainIndex) {
  // Train row 2 is copied at 40 places (more than a row's candidate list holds), with
  // other rows between them; a query equal to it finds the two lowest copies.
  Set s = random_set(3, 200, 128, 7, true);
  for (int j = 10; j < 200; j += 4) std::copy_n(&s.t[2 * 128], 128, &s.t[(size_t)j * 128]);
  std::copy_n(&s.t[2 * 128], 128, &s.q[0]);
  // Query 1 sits exactly midway (integer coordinates) between train rows 5 and 9 after
  // they are made to differ in one coordinate only.
  std::copy_n(&s.t[5 * 128], 128, &s.t[9 * 128]);
  s.t[9 * 128 + 3] = s.t[5 * 128 + 3] + 2.0f;
  std::copy_n(&s.t[5 * 128], 128, &s.q[128]);
  s.q[128 + 3] += 1.0f;
  check_all_paths(s, "ties");
  const auto nn = nearest2(s.q.data(), s.nq, 128, s.t.data(), s.nt, 128, 128);
  EXPECT_EQ(nn[0].idx[0], 2);
  EXPECT_EQ(nn[0].idx[1], 10);
  EXPECT_EQ(nn[0].dist[0], 0.0f);
  EXPECT_EQ(nn[1].idx[0], 5);
  EXPECT_EQ(nn[1].idx[1], 9);
  EXPECT_EQ(nn[1].dist[0], 1.0f);
  EXPECT_EQ(nn[1].dist[1], 1.0f);
}

TEST(Nearest2, AllEqualAndNonFiniteRows) {
  Set s{std::vector<float>(4 * 8, 1.0f), std::vector<float>(50 * 8, 1.0f), 4, 50, 8};
  s.q[8] = std::numeric_limits<float>::quiet_NaN();  // query row 1
  check_all_paths(s, "all equal");
  const auto nn = nearest2(s.q.data(), s.nq, 8, s.t.data(), s.nt, 8, 8);
  EXPECT_EQ(nn[0].idx[0], 0);
  EXPECT_EQ(nn[0].idx[1], 1);
  s.t[3 * 8] = std::numeric_limits<float>::infinity();  // a non-finite train row
  check_all_paths(s, "non-finite train");
}

TEST(Nearest2, StridedRows) {
  // Rows inside wider storage (a view of every other column block).
  Set s = random_set(20, 40, 32, 3, false);
  std::vector<float> qw(20 * 48, 9.0f), tw(40 * 48, -9.0f);
  for (int r = 0; r < 20; ++r) std::copy_n(&s.q[(size_t)r * 32], 32, &qw[(size_t)r * 48]);
  for (int r = 0; r < 40; ++r) std::copy_n(&s.t[(size_t)r * 32], 32, &tw[(size_t)r * 48]);
  expect_same(nearest2(qw.data(), 20, 48, tw.data(), 40, 48, 32),
              nearest2_exact(s.q.data(), 20, 32, s.t.data(), 40, 32, 32), "strided");
}

TEST(Nearest2, GapsBelowTheProductsRounding) {
  // Values near 1e4: the float product rounds by hundreds, while the train rows differ
  // from the queries by a few units; only the exact re-measurement orders them.
  std::mt19937 g(11);
  std::uniform_int_distribution<int> u(-3, 3);
  Set s{{}, {}, 30, 20, 128};
  std::vector<float> base(128);
  for (float& x : base) x = 10000.0f + (float)u(g);
  for (int j = 0; j < s.nt; ++j)
    for (int k = 0; k < 128; ++k) s.t.push_back(base[(size_t)k] + (float)u(g));
  for (int r = 0; r < s.nq; ++r)
    for (int k = 0; k < 128; ++k) s.q.push_back(base[(size_t)k] + (float)u(g));
  check_all_paths(s, "large values");
}
