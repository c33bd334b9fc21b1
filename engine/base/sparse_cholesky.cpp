#include "base/sparse_cholesky.hpp"

#include <cstring>
#include <string>

#include <dlfcn.h>

#include <suitesparse/cholmod.h>

#include "base/errors.hpp"

namespace velmora {

struct SparseCholesky::Impl {
  cholmod_common c;
  cholmod_sparse* A = nullptr;
  cholmod_factor* F = nullptr;
  long long n = 0, nnz = 0;

  Impl() {
    cholmod_l_start(&c);
    c.print = 0;
    c.error_handler = nullptr;
    // Always LL': a simplicial LDL' would take an indefinite matrix without a word.
    c.supernodal = CHOLMOD_SUPERNODAL;
  }
  ~Impl() {
    if (F) cholmod_l_free_factor(&F, &c);
    if (A) cholmod_l_free_sparse(&A, &c);
    cholmod_l_finish(&c);
  }
};

SparseCholesky::SparseCholesky(long long n, std::vector<long long> colptr,
                               std::vector<long long> rowidx)
    : p_(std::make_unique<Impl>()) {
  if (n < 0 || (long long)colptr.size() != n + 1 || colptr.back() != (long long)rowidx.size())
    throw ValueError("sparse pattern: column pointers do not match the row indices");
  p_->n = n;
  p_->nnz = (long long)rowidx.size();
  // stype -1: only the lower triangle is stored and read.
  p_->A = cholmod_l_allocate_sparse((size_t)n, (size_t)n, (size_t)p_->nnz, 1, 1, -1, CHOLMOD_REAL,
                                    &p_->c);
  if (!p_->A)
    throw MemoryError("cannot allocate a sparse matrix of " + std::to_string(p_->nnz) + " entries");
  std::memcpy(p_->A->p, colptr.data(), sizeof(long long) * colptr.size());
  if (!rowidx.empty()) std::memcpy(p_->A->i, rowidx.data(), sizeof(long long) * rowidx.size());
  std::memset(p_->A->x, 0, sizeof(double) * (size_t)p_->nnz);
  p_->F = cholmod_l_analyze(p_->A, &p_->c);
  if (!p_->F) throw MemoryError("cannot analyse a sparse matrix of order " + std::to_string(n));
}

SparseCholesky::~SparseCholesky() = default;

long long SparseCholesky::size() const { return p_->n; }
long long SparseCholesky::nnz() const { return p_->nnz; }

namespace {
// CHOLMOD's supernodal factor runs OpenMP teams of a fixed size whose idle members spin;
// on a machine busy with other work every team waits for its slowest member. Dynamic
// teams let the runtime shrink them to the processors actually free. Looked up by name,
// so nothing changes where the library brings no OpenMP runtime.
void dynamic_teams() {
  using SetDynamic = void (*)(int);
  static const SetDynamic set = [] {
    // Only a runtime already loaded (with CHOLMOD) is used; none is loaded for this.
    void* gomp = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    return gomp ? reinterpret_cast<SetDynamic>(dlsym(gomp, "omp_set_dynamic")) : nullptr;
  }();
  if (set) set(1);
}
}  // namespace

bool SparseCholesky::factorize(const double* values) {
  dynamic_teams();
  std::memcpy(p_->A->x, values, sizeof(double) * (size_t)p_->nnz);
  if (!cholmod_l_factorize(p_->A, p_->F, &p_->c)) {
    if (p_->c.status == CHOLMOD_OUT_OF_MEMORY)
      throw MemoryError("sparse Cholesky factor does not fit in memory");
    return false;
  }
  return p_->c.status != CHOLMOD_NOT_POSDEF && p_->F->minor >= p_->F->n;
}

void SparseCholesky::solve(double* B, long long nrhs) {
  if (nrhs <= 0 || p_->n == 0) return;
  cholmod_dense b;
  b.nrow = (size_t)p_->n;
  b.ncol = (size_t)nrhs;
  b.nzmax = b.nrow * b.ncol;
  b.d = b.nrow;
  b.x = B;
  b.z = nullptr;
  b.xtype = CHOLMOD_REAL;
  b.dtype = CHOLMOD_DOUBLE;
  cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, p_->F, &b, &p_->c);
  if (!x) throw MemoryError("sparse Cholesky solve does not fit in memory");
  std::memcpy(B, x->x, sizeof(double) * b.nzmax);
  cholmod_l_free_dense(&x, &p_->c);
}

}  // namespace velmora
