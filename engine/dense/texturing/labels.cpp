/*
 * Finds each face's neighbours and then settles which view textures it. adjacency turns edges into
 * sortable keys and pairs equal ones; smooth_labels takes that table with the scored candidates
 * and repeatedly trades a candidate's score against agreement with the neighbours' current labels.
 * Both use the layout 3 * face + slot for the table.
 */
#include "dense/texturing/labels.hpp"

#include <algorithm>
#include <numeric>

#include "base/errors.hpp"

namespace velmora::texturing {

std::vector<int32_t> adjacency(const FacesRef& F) {
  const long long nf = F.rows();
  if (nf == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  const long long M = (long long)F.maxCoeff();
  const long long n = 3 * nf;
  // Entry k is slot k / nf of face k % nf.
  std::vector<int64_t> key((size_t)n);
  for (long long s = 0; s < 3; ++s)
    for (long long f = 0; f < nf; ++f) {
      const int64_t a = F(f, s), b = F(f, (s + 1) % 3);
      // Taking the smaller vertex first gives both directions of an edge the same key. With M =
      // 99, edge 7 to 3 becomes 3 * 100 + 7 = 307.
      key[(size_t)(s * nf + f)] = std::min(a, b) * (M + 1) + std::max(a, b);
    }
  std::vector<int64_t> o((size_t)n);
  std::iota(o.begin(), o.end(), 0);
  std::stable_sort(o.begin(), o.end(), [&](int64_t x, int64_t y) { return key[(size_t)x] < key[(size_t)y]; });
  std::vector<int32_t> nb((size_t)n, -1);
  auto face = [&](int64_t e) { return e % nf; };
  auto slot = [&](int64_t e) { return e / nf; };
  // The two passes must run in this order, as the second overwrites the first. For a run A, B, C
  // the first writes A to B and B to C, the second B to A and C to B, so B ends up naming A.
  for (long long i = 0; i + 1 < n; ++i)
    if (key[(size_t)o[(size_t)i]] == key[(size_t)o[(size_t)i + 1]])
      nb[(size_t)(3 * face(o[(size_t)i]) + slot(o[(size_t)i]))] = (int32_t)face(o[(size_t)i + 1]);
  for (long long i = 0; i + 1 < n; ++i)
    if (key[(size_t)o[(size_t)i]] == key[(size_t)o[(size_t)i + 1]])
      nb[(size_t)(3 * face(o[(size_t)i + 1]) + slot(o[(size_t)i + 1]))] = (int32_t)face(o[(size_t)i]);
  return nb;
}

std::vector<int32_t> smooth_labels(const Candidates& c, const std::vector<int32_t>& nb,
                                   long long iters, double lam) {
  const long long nf = c.m;
  const int K = c.k;
  if ((long long)nb.size() != 3 * nf)
    throw ValueError("the adjacency must have three entries per face");
  std::vector<int32_t> lab((size_t)nf);
  for (long long f = 0; f < nf; ++f) lab[(size_t)f] = c.l[(size_t)(f * K)];
  std::vector<float> loss((size_t)(nf * K));
  for (long long f = 0; f < nf; ++f) {
    // Loss is the relative drop from the first column: scores 0.8 and 0.6 give 0.25. Real
    // candidates cost at most 1 if that column holds the best score, so with the default lam an
    // empty slot at 5 cannot beat them. The floor avoids dividing by zero.
    const float best = std::max(c.s[(size_t)(f * K)], 1e-6f);
    for (int j = 0; j < K; ++j) {
      const size_t e = (size_t)(f * K + j);
      loss[e] = c.l[e] < 0 ? 5.0f : (best - std::max(c.s[e], 0.0f)) / best;
    }
  }
  const float lamf = (float)lam;
  std::vector<int32_t> next;
  std::vector<float> mism((size_t)K);
  for (long long it = 0; it < iters; ++it) {
    next.clear();
    // New labels wait in `next` until the whole parity is done, so the result does not depend on
    // the order of faces within a step.
    for (long long f = it % 2; f < nf; f += 2) {
      std::fill(mism.begin(), mism.end(), 0.0f);
      for (int s = 0; s < 3; ++s) {
        const int32_t n = nb[(size_t)(3 * f + s)];
        if (n < 0) continue;
        const int32_t nl = lab[(size_t)n];
        for (int j = 0; j < K; ++j)
          if (c.l[(size_t)(f * K + j)] != nl) mism[(size_t)j] += 1.0f;
      }
      int k = 0;
      float bestc = 0;
      for (int j = 0; j < K; ++j) {
        const float cost = loss[(size_t)(f * K + j)] + lamf * mism[(size_t)j];
        if (j == 0 || cost < bestc) {
          bestc = cost;
          k = j;
        }
      }
      next.push_back(c.l[(size_t)(f * K + k)]);
    }
    size_t t = 0;
    for (long long f = it % 2; f < nf; f += 2) lab[(size_t)f] = next[t++];
  }
  for (long long f = 0; f < nf; ++f)
    if (c.l[(size_t)(f * K)] < 0) lab[(size_t)f] = -1;
  return lab;
}

}  // namespace velmora::texturing
