#pragma once
// Exact two-nearest-neighbour search of float descriptors by L2 distance.
//
// The distances of a query block to a train block come from one blocked float product
// (|q|^2 + |t|^2 - 2 q.t), which is fast but rounds; every train row whose rounded
// distance could place it among the two nearest (a margin derived from the rounding
// bound of the product) is then measured again exactly, so the result is that of an
// exact brute-force search: the same neighbours, with exact distance ties resolved to
// the lower train index, whatever the instruction set and the thread count.
#include <cstddef>
#include <vector>

namespace velmora {

struct Nearest2 {
  int idx[2] = {-1, -1};   // train rows, nearest first; -1 where train has too few rows
  float dist[2] = {0, 0};  // L2 distances, rounded once from the exact value
};

// q: nq rows of d floats, row r at q + r * q_stride (likewise t). Finite values are
// expected; rows holding a non-finite value are searched without the product (and
// compare as the brute-force search does). `workers` splits the query rows over
// threads; the result does not depend on it.
std::vector<Nearest2> nearest2(const float* q, int nq, size_t q_stride, const float* t, int nt,
                               size_t t_stride, int d, int workers = 1);

// The reference: every distance measured exactly, same tie rule.
std::vector<Nearest2> nearest2_exact(const float* q, int nq, size_t q_stride, const float* t,
                                     int nt, size_t t_stride, int d);

// Whether nearest2 runs its AVX2/FMA product on this machine (else a portable one).
bool nearest2_uses_avx2();

namespace detail {
// nearest2 with the portable product forced when !avx2 (for tests of both paths).
std::vector<Nearest2> nearest2_with(const float* q, int nq, size_t q_stride, const float* t, int nt,
                                    size_t t_stride, int d, int workers, bool avx2);
}  // namespace detail

}  // namespace velmora
