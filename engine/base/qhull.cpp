/*
 * Runs Qhull once over its own copy of the points, collecting messages in memory, and releases
 * everything on destruction.
 */
#include "base/qhull.hpp"

#include <cstdlib>

namespace velmora {

QhullRun::QhullRun(const double* xy, int n, const std::string& options)
    : pts_(xy, xy + (size_t)n * 2), options_(options) {
  err_ = open_memstream(&buf_, &len_);
  qh_zero(&qh_, err_);
  code_ = qh_new_qhull(&qh_, 2, n, pts_.data(), False, options_.data(), nullptr, err_);
  if (err_) {
    // open_memstream brings buf_ and len_ up to date only on a flush or close.
    std::fflush(err_);
    errors_.assign(buf_ ? buf_ : "", len_);
  }
}

QhullRun::~QhullRun() {
  qh_freeqhull(&qh_, !qh_ALL);
  int curlong = 0, totlong = 0;
  qh_memfreeshort(&qh_, &curlong, &totlong);
  if (err_) std::fclose(err_);
  std::free(buf_);
}

}  // namespace velmora
