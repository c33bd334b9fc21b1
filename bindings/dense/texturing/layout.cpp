// _project_faces, chart_ids, pack_shelf, atlas_max_px.
#include "dense/texturing/layout.hpp"

#include <algorithm>
#include <set>

#include "binding.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

// Gives the views to look up, once each and in ascending order; faces with a negative label need
// none. Labels 5, -1, 2, 5 give 2 and 5.
std::vector<long long> distinct_labels(const std::vector<int32_t>& lab) {
  std::set<long long> s;
  for (int32_t l : lab)
    if (l >= 0) s.insert(l);
  return {s.begin(), s.end()};
}

nb::object project_faces_py(nb::handle V, nb::handle F, nb::handle views, nb::handle lab) {
  const tx::Vertices v = vertices(V);
  const tx::Faces f = faces(F);
  const std::vector<int32_t> l = labels_of(lab);
  if ((long long)l.size() != f.rows()) throw ValueError("lab must have one entry per face");
  Views vs;
  // Projection needs the cameras alone, so the images are neither read nor converted.
  add_views(vs, views, distinct_labels(l), true, false);
  std::vector<float> uv = glue::nogil([&] { return tx::project_faces(v, f, vs.set, l); });
  // Each face has three corners of two coordinates, so corner c of face i starts at 6i + 2c in the
  // flat result.
  return glue::vec_to_numpy(std::move(uv), {(size_t)f.rows(), 3, 2});
}

nb::object chart_ids_py(nb::handle F, nb::handle nbh, nb::handle lab, nb::handle cq) {
  // Only the length of F is used; the neighbours in nbh carry the connectivity.
  const size_t nf = nb::len(F);
  const std::vector<int32_t> l = labels_of(lab);
  if (l.size() != nf) throw ValueError("lab must have one entry per face");
  const std::vector<int32_t> n = int32s(nbh, "nb");
  const std::vector<int64_t> c = int64s(cq, "cq");
  std::vector<int64_t> out = glue::nogil([&] { return tx::chart_ids(n, l, c); });
  return glue::vec_to_numpy(std::move(out), {nf});
}

nb::object pack_shelf_py(nb::handle sizes, long long page) {
  std::vector<long long> sz = longs(sizes, "sizes");
  // The values are flattened, so this tests the total and not the shape: a (5, 2) array gives ten
  // values and five rectangles, while an odd total leaves one without a height.
  if (sz.size() % 2) throw ValueError("sizes must hold (width, height) rows");
  tx::Packing p = glue::nogil([&] { return tx::pack_shelf(sz, page); });
  nb::list used;
  for (long long u : p.used) used.append(u);
  const size_t n = sz.size() / 2;
  // The positions come back as three integers per rectangle, in rows, with the page count and the
  // used list beside them.
  return nb::make_tuple(glue::vec_to_numpy(std::move(p.pos), {n, 3}), p.npages, used);
}

double atlas_max_px_py(nb::handle avail_bytes) {
  const tx::Settings s = settings().read();
  nb::object avail = nb::borrow(avail_bytes);
  // A figure given by the caller is used as it is, and the other module is then not imported.
  if (avail.is_none()) {
    // The host's free memory, as the orthophoto module reports it when called.
    nb::object lumarch = nb::module_::import_("velmora.photo.lumarch");
    avail = lumarch.attr("_mem_status")()[nb::int_(1)];
  }
  return tx::atlas_max_px(glue::py_float(avail), s);
}

}  // namespace

void bind_layout(nb::module_& m) {
  m.def("_project_faces", &project_faces_py, "V"_a, "F"_a, "views"_a, "lab"_a);
  m.def("chart_ids", &chart_ids_py, "F"_a, "nb"_a, "lab"_a, "cq"_a);
  // Only the default page size is fixed here; pack_shelf takes another size per call.
  m.def("pack_shelf", &pack_shelf_py, "sizes"_a, "page"_a = 4096);
  m.def("atlas_max_px", &atlas_max_px_py, "avail_bytes"_a = nb::none());
}

}  // namespace velmora::texturing_py
