#pragma once
// Semi-global aggregation of a height-cost volume (levels, rows, columns): the mean of
// the directional path costs, so the result stays on the scale of the raw costs.
#include <cstddef>
#include <vector>

namespace velmora::lumarch {

// One straight scan: axis 1 advances row by row (lanes are columns), axis 2 column by
// column; rev scans in decreasing index order. `out` takes nl*h*w values.
template <class T>
void sgm_path(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, int axis, bool rev, T* out);

// One diagonal scan advancing one row per step and one column: towards x + 1 when dx > 0,
// else x - 1; the column without predecessor restarts from its raw costs on every row.
template <class T>
void sgm_diag(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, long long dx, bool rev,
              T* out);

// The 4 (or 8) directional volumes summed and divided by 4 (or 8). Penalties are cast to
// T first, so a float32 volume is aggregated entirely in float32. Safe from many threads.
template <class T>
std::vector<T> sgm_aggregate(const T* vol, size_t nl, size_t h, size_t w, double p1, double p2,
                             bool eight);

namespace detail {
// sgm_aggregate with the AVX2 recurrence allowed or not (same bits either way).
template <class T>
std::vector<T> sgm_aggregate_with(const T* vol, size_t nl, size_t h, size_t w, double p1, double p2,
                                  bool eight, bool avx2);
}  // namespace detail

}  // namespace velmora::lumarch
