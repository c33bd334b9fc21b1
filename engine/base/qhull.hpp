#pragma once
// One reentrant Qhull run over 2-D points, its state and its messages freed together.
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

namespace velmora {

class QhullRun {
 public:
  // xy: n points interleaved (x, y), copied. options: the full Qhull command line,
  // starting with "qhull" (e.g. "qhull d Qt").
  QhullRun(const double* xy, int n, const std::string& options);
  ~QhullRun();
  QhullRun(const QhullRun&) = delete;
  QhullRun& operator=(const QhullRun&) = delete;

  // Qhull's exit code: 0 when it built the hull.
  int code() const { return code_; }
  // The run's state (facet_list, totvol, ...); meaningful only when code() == 0.
  qhT* qh() { return &qh_; }
  // Everything Qhull wrote to its error stream during the run.
  const std::string& errors() const { return errors_; }

 private:
  qhT qh_;
  std::vector<coordT> pts_;
  std::string options_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* err_ = nullptr;
  int code_ = 0;
  std::string errors_;
};

}  // namespace velmora
