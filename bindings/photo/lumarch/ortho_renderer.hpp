#pragma once
// The tile renderer orthorectify hands its render state to.
#include <nanobind/nanobind.h>

#include <memory>

#include "photo/lumarch/ortho.hpp"

namespace velmora::lumarch_binding {

std::unique_ptr<velmora::lumarch::OrthoRenderer> make_renderer(nanobind::object fennik,
                                                               nanobind::handle occluders);

}  // namespace velmora::lumarch_binding
