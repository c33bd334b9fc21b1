#pragma once
// LSQR (Paige and Saunders) for min ||A x - b|| with A given only through its products,
// so a caller can solve from a compact store of its rows without forming A.
#include <cstddef>
#include <functional>
#include <vector>

namespace velmora {

struct LsqrResult {
  std::vector<double> x;
  int istop = 0;  // the reason for stopping, numbered as in the published algorithm
  int itn = 0;
};

struct LsqrOptions {
  double atol = 1e-6, btol = 1e-6, conlim = 1e8;
  int iter_lim = 0;  // 0: 2·n
};

// av(x, y): y = A x (y has m entries, overwritten). atv(y, x): x = Aᵀ y (x has n
// entries, overwritten).
LsqrResult lsqr(size_t m, size_t n, const std::function<void(const double*, double*)>& av,
                const std::function<void(const double*, double*)>& atv, const double* b,
                const LsqrOptions& opt = {});

}  // namespace velmora
