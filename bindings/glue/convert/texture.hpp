#pragma once
// Texture results as the dictionary texturing's writers read: pos (the corners, in the
// caller's float dtype), uv, page_of_face, pages, n_untextured, n_patched, seconds,
// labels_used, face_order, scale, in that order.
#include <nanobind/nanobind.h>

#include <string>

#include "dense/texturing/texture.hpp"

namespace velmora::glue {

nanobind::object texture_result_py(texturing::TextureResult&& r, const std::string& vdtype = "float64");

}  // namespace velmora::glue
