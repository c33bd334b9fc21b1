// _face_geometry, valid_masks, score_views.
#include "dense/texturing/scoring.hpp"

#include "binding.hpp"
#include "glue/convert/arrays.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

// Scores how well photographs see the faces of a mesh, and supplies the face geometry and validity
// masks that go with it. Each entry point converts its Python arguments under the interpreter
// lock, runs the engine without it, and moves the resulting vectors or maps into numpy arrays.
// Masks from valid_masks can be passed on as the valid argument of score_views.
template <class T>
nb::object geometry_of(nb::handle V, const tx::Faces& F) {
  nb::object a = glue::contiguous(V, std::is_same_v<T, float> ? "float32" : "float64");
  nb::tuple shape = nb::cast<nb::tuple>(a.attr("shape"));
  // Checked before the typed cast below, so a wrong shape raises this ValueError and not a cast
  // error.
  if (shape.size() != 2 || nb::cast<long long>(shape[1]) != 3)
    throw ValueError("V must be an (n, 3) array");
  auto arr = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig>>(a);
  const size_t m = (size_t)F.rows();
  tx::FaceGeometry<T> g = glue::nogil(
      [&] { return tx::face_geometry<T>(arr.data(), (long long)arr.shape(0), F.data(), (long long)m); });
  return nb::make_tuple(glue::vec_to_numpy(std::move(g.cen), {m, 3}),
                        glue::vec_to_numpy(std::move(g.nrm), {m, 3}),
                        glue::vec_to_numpy(std::move(g.area), {m}));
}

// Only float32 vertices are computed in single precision. Any other dtype, int64 for instance, is
// converted to float64 and computed in double.
nb::object face_geometry_py(nb::handle V, nb::handle F) {
  const tx::Faces f = faces(F);
  nb::object np = nb::module_::import_("numpy");
  const std::string dt = nb::cast<std::string>(np.attr("asarray")(V).attr("dtype").attr("name"));
  if (dt == "float32") return geometry_of<float>(V, f);
  return geometry_of<double>(V, f);
}

nb::object valid_masks_py(nb::handle views, long long erode_px) {
  Views vs;
  std::vector<nb::object> keys;
  for (auto [k, v] : nb::cast<nb::dict>(nb::module_::import_("builtins").attr("dict")(views))) {
    // The engine sees each view under its position, so the caller's keys need not be integers:
    // keys "a" and "b" become ids 0 and 1.
    vs.add((long long)keys.size(), v, false, true);
    keys.push_back(nb::borrow(k));
  }
  tx::MapSet masks = glue::nogil([&] { return tx::valid_masks(vs.set, erode_px); });
  nb::dict out;
  size_t n = 0;
  // Keys are matched back by counting, not by id, so this depends on masks coming out in the order
  // the views were added.
  for (const auto& [id, m] : masks) out[keys[n++]] = glue::mat_to_numpy(m).attr("view")("bool");
  return out;
}

nb::object score_views_py(nb::handle V, nb::handle F, nb::handle views, nb::handle depth,
                          nb::handle ids, double tol, double min_cos, nb::handle progress,
                          nb::handle valid) {
  // Read at each call, so a K_TOP changed on the module takes effect at the next scoring.
  const tx::Settings s = settings().read();
  const tx::Vertices v = vertices(V);
  const tx::Faces f = faces(F);
  const std::vector<long long> id = id_list(ids);
  Views vs;
  add_views(vs, views, id, true, false);
  std::vector<nb::object> keep;
  tx::MapSet dm, vm;
  add_maps(dm, depth, id, keep, "depth");
  if (!valid.is_none()) add_maps(vm, valid, id, keep, "valid");
  const Progress pr = glue::progress_fn(progress);
  tx::ScoreOptions opt;
  opt.tol = tol;
  opt.min_cos = min_cos;
  opt.k_top = (int)s.K_TOP;
  tx::Candidates c = glue::nogil([&] {
    // A null pointer tells the engine that no masks were given, which differs from a set that
    // happens to be empty.
    return tx::score_views(v, f, vs.set, dm, id, opt, pr, valid.is_none() ? nullptr : &vm);
  });
  const size_t m = (size_t)c.m, k = (size_t)c.k;
  return nb::make_tuple(glue::vec_to_numpy(std::move(c.s), {m, k}),
                        glue::vec_to_numpy(std::move(c.l), {m, k}));
}

}  // namespace

void bind_scoring(nb::module_& m) {
  m.def("_face_geometry", &face_geometry_py, "V"_a, "F"_a);
  m.def("valid_masks", &valid_masks_py, "views"_a, "erode_px"_a = 4,
        "{ma_anh: mang bool} diem anh co du lieu that (anh sau bo meo co vien den o mep; lay "
        "mau o do cho ra mau den). Co xoi mep erode_px de tranh vien.");
  m.def("score_views", &score_views_py, "V"_a, "F"_a, "views"_a, "depth"_a, "ids"_a,
        "tol"_a = 1.5, "min_cos"_a = 0.15, "progress"_a = nb::none(), "valid"_a = nb::none());
}

}  // namespace velmora::texturing_py
