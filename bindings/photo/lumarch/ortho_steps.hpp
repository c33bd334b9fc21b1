#pragma once
// The steps of orthorectify a host may replace (ortho_steps.cpp).
#include <nanobind/nanobind.h>

#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/ortho.hpp"

namespace velmora::lumarch_py {

// The Python objects of one run, for the steps a host replaced.
struct RunObjects {
  nb::object fen, prog, dem, ck, key, out;
  lm::Settings lumarch;
  nb::object gray = nb::none();  // the grey images a Python prepare_gray made
};
// The run the steps of this thread serve (set for the run's duration).
using Run = glue::Current<RunObjects>;

// The replaceable functions as they stand at import, once every one is defined.
void make_services(nb::handle m);
// The table for one run: the engine's steps, the replaced ones wrapped.
void apply_services(lm::OrthoServices& t);
// The preparation kept through the host's checkpoint object by the module's own
// checkpoint functions (the finished tiles the engine reads through the store itself).
void checkpoint_prep(lm::OrthoServices& t);

}  // namespace velmora::lumarch_py
