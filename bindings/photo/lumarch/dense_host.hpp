#pragma once
// The host's side of the dense sweep (dense_host.cpp).
#include <nanobind/nanobind.h>

#include <memory>

#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/dense/sweep_host.hpp"

namespace velmora::lumarch_py {

// prepare_gray: the grey images of the record for the target ground pixel as
// ({camera: None or (image, scale)}, means): the engine's own decoding, or through the
// module's read_meta, undist_maps, radial_undistort and ground_z as they stand when the
// host replaced any of them.
nb::tuple prepare_gray_py(nb::handle fennik, double target);
// Those functions, prepare_gray and velmora.core.gpu's device list and engine class as
// they stand at import, once every one is defined.
void keep_gray_steps(nb::handle m);

// The sweep's host of dense_dsm and _coarse_prior: the record's sizes, the footprint
// module's switches, the grey set `gray` (None: made by the module's prepare_gray on
// first use, the host's when replaced), the tile engines (the engine's own over the
// machine's OpenCL devices, those of velmora.core.gpu as the host holds it when it
// replaced its device list or engine class); the coarse figures go to INFO. Made and
// dropped under the interpreter lock.
class DenseHostPy {
 public:
  DenseHostPy(nb::handle fennik, nb::handle gray);
  lm::DenseHost& host() { return host_; }

 private:
  lm::DenseParts parts(nb::handle fennik);
  std::shared_ptr<glue::PyRef> gray_;
  glue::PyFacts info_;
  lm::PartsDenseHost host_;
};

}  // namespace velmora::lumarch_py
