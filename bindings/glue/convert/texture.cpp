/*
 * Turns a texturing result into a Python dictionary and empties its vectors on the way: numpy
 * takes over their storage, while the corner positions are copied.
 */
#include "glue/convert/texture.hpp"

#include "glue/glue.hpp"

namespace velmora::glue {

namespace nb = nanobind;

nb::object texture_result_py(texturing::TextureResult&& r, const std::string& vdtype) {
  // Taken before page_of_face is moved from; it also sizes uv at three rows a face, so 10 faces
  // give shape (30, 2).
  const size_t m = r.page_of_face.size();
  nb::dict d;
  {
    std::vector<double> pos(r.pos.data(), r.pos.data() + r.pos.size());
    nb::object p = vec_to_numpy(std::move(pos), {(size_t)r.pos.rows(), 3});
    if (vdtype != "float64") p = p.attr("astype")(vdtype.c_str());
    d["pos"] = p;
  }
  d["uv"] = vec_to_numpy(std::move(r.uv), {3 * m, 2});
  d["page_of_face"] = vec_to_numpy(std::move(r.page_of_face), {m});
  nb::list pages;
  for (cv::Mat& p : r.pages) pages.append(mat_to_numpy(p));
  d["pages"] = pages;
  d["n_untextured"] = r.n_untextured;
  d["n_patched"] = r.n_patched;
  d["seconds"] = r.seconds;
  d["labels_used"] = r.labels_used;
  d["face_order"] = vec_to_numpy(std::move(r.face_order), {m});
  d["scale"] = r.scale;
  return d;
}

}  // namespace velmora::glue
