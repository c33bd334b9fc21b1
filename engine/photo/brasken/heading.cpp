#include "photo/brasken/heading.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <set>

namespace velmora::brasken {

namespace {

struct Groups {
  std::vector<long long> parent;
  explicit Groups(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0LL); }
  long long find(long long a) {
    while (parent[(size_t)a] != a) a = parent[(size_t)a] = parent[(size_t)parent[(size_t)a]];
    return a;
  }
  void join(long long a, long long b) {
    a = find(a), b = find(b);
    if (a != b) parent[(size_t)std::max(a, b)] = std::min(a, b);
  }
};

// One pair's opinion of a group's turn, and the group's photo it comes through.
struct Vote {
  Eigen::Matrix3d T;
  long long photo;
};

// The robust mean of the votes: the one with most others within `tol` degrees (ties to
// the first), averaged with those others. Nothing when fewer than `least` agree, no more
// than half of them do, or (for a group of several photos) they all reach it through one
// photo.
std::optional<Eigen::Matrix3d> consensus(const std::vector<Vote>& V, double tol, long long least,
                                         size_t group_size) {
  long long best = -1;
  size_t at = 0;
  for (size_t a = 0; a < V.size(); ++a) {
    long long c = 0;
    for (size_t b = 0; b < V.size(); ++b) c += turn_deg(V[a].T.transpose() * V[b].T) < tol;
    if (c > best) best = c, at = a;
  }
  if (best < least || 2 * best <= (long long)V.size()) return std::nullopt;
  Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
  std::set<long long> through;
  for (const Vote& v : V)
    if (turn_deg(V[at].T.transpose() * v.T) < tol) S += v.T, through.insert(v.photo);
  if (group_size >= 2 && through.size() < 2) return std::nullopt;
  return nearest_rotation(S);
}

}  // namespace

Eigen::Matrix3d vertical_turn(double deg) {
  return Eigen::AngleAxisd(deg * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ())
      .toRotationMatrix();
}

double turn_deg(const Eigen::Matrix3d& R) {
  const double c = std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

double vertical_deg(const Eigen::Matrix3d& R) {
  return std::atan2(R(1, 0) - R(0, 1), R(0, 0) + R(1, 1)) * 180.0 / std::numbers::pi;
}

Eigen::Matrix3d nearest_rotation(const Eigen::Matrix3d& M) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) D(2, 2) = -1.0;
  return svd.matrixU() * D * svd.matrixV().transpose();
}

HeadingCheck check_headings(long long n_in, const std::vector<HeadingPair>& pairs_in,
                            double tol_deg, long long least) {
  HeadingCheck out;
  if (n_in <= 0) return out;
  const size_t n = (size_t)n_in;
  std::vector<HeadingPair> rel;
  for (const HeadingPair& p : pairs_in)
    if (p.i >= 0 && p.j >= 0 && p.i < n_in && p.j < n_in && p.i != p.j && p.Q.allFinite())
      rel.push_back(p);
  // Pairs that agree with both records join their photos into one group.
  std::vector<char> seen(n, 0);
  Groups g(n), comp(n);
  for (const HeadingPair& r : rel) {
    seen[(size_t)r.i] = seen[(size_t)r.j] = 1;
    comp.join(r.i, r.j);
    if (turn_deg(r.Q) < tol_deg) g.join(r.i, r.j);
  }
  std::map<long long, std::vector<long long>> members;  // group root -> photos
  for (size_t i = 0; i < n; ++i)
    if (seen[i]) members[g.find((long long)i)].push_back((long long)i);
  if (members.size() < 2) return out;

  // Each group's turn, found outward over the pairs from the largest group of its part of
  // the pair graph. state: 0 not placed, 1 placed, -1 left as recorded (its pairs agree
  // on no turn; it places no other group).
  std::vector<Eigen::Matrix3d> turn(n, Eigen::Matrix3d::Identity());
  std::vector<int> state(n, 0);
  std::map<long long, std::vector<long long>> parts;  // component root -> group roots
  for (auto& [root, mem] : members) parts[comp.find(root)].push_back(root);
  for (auto& [part, roots] : parts) {
    if (roots.size() < 2) continue;
    long long start = roots[0];
    for (long long r : roots)
      if (members[r].size() > members[start].size()) start = r;
    state[(size_t)start] = 1;
    for (;;) {
      // The unplaced group with most pairs to placed ones, and what those pairs show.
      std::map<long long, std::vector<Vote>> cand;
      for (const HeadingPair& r : rel) {
        if (comp.find(r.i) != part) continue;
        const long long gi = g.find(r.i), gj = g.find(r.j);
        if (state[(size_t)gi] == 1 && state[(size_t)gj] == 0)
          cand[gj].push_back({turn[(size_t)gi] * r.Q.transpose(), r.j});
        else if (state[(size_t)gj] == 1 && state[(size_t)gi] == 0)
          cand[gi].push_back({turn[(size_t)gj] * r.Q, r.i});
      }
      long long pick = -1;
      for (auto& [grp, votes] : cand)
        if (pick < 0 || votes.size() > cand[pick].size()) pick = grp;
      if (pick < 0) break;
      const auto best = consensus(cand[pick], tol_deg, least, members[pick].size());
      if (!best) {
        state[(size_t)pick] = -1;
        continue;
      }
      state[(size_t)pick] = 1;
      turn[(size_t)pick] = *best;
    }
    // The records of most photographs stand: turns are taken relative to the turn that
    // the largest number of this part's photographs share.
    Eigen::Matrix3d G = Eigen::Matrix3d::Identity();
    size_t most = 0;
    for (long long ra : roots) {
      if (state[(size_t)ra] != 1) continue;
      size_t c = 0;
      for (long long rb : roots)
        if (state[(size_t)rb] == 1 &&
            turn_deg(turn[(size_t)ra].transpose() * turn[(size_t)rb]) < tol_deg)
          c += members[rb].size();
      if (c > most) most = c, G = turn[(size_t)ra].transpose();
    }
    for (long long root : roots) {
      if (state[(size_t)root] == -1) {
        for (long long i : members[root]) out.unresolved.push_back(i);
        continue;
      }
      if (state[(size_t)root] != 1) continue;
      const Eigen::Matrix3d T = G * turn[(size_t)root];
      const double deg = turn_deg(T);
      if (!(deg >= tol_deg)) continue;
      for (long long i : members[root]) {
        HeadingTurn f;
        f.photo = i;
        f.T = T;
        f.deg = deg;
        for (const HeadingPair& r : rel)
          if ((r.i == i || r.j == i) && g.find(r.i) != g.find(r.j)) ++f.pairs;
        out.turns.push_back(f);
      }
    }
  }
  std::sort(out.turns.begin(), out.turns.end(),
            [](const HeadingTurn& a, const HeadingTurn& b) { return a.photo < b.photo; });
  std::sort(out.unresolved.begin(), out.unresolved.end());
  return out;
}

}  // namespace velmora::brasken
