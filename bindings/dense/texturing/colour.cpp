// _seam_gains, _keep_level.
#include "dense/texturing/colour.hpp"

#include <set>

#include "binding.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

nb::object gains_to_py(const tx::Gains& g) {
  nb::dict out;
  for (const auto& [id, f] : g) {
    // The map is const, so the gains are copied before numpy takes them over. The length is read
    // first because the move leaves the vector without its contents.
    std::vector<float> v = f;
    const size_t n = v.size();
    out[nb::int_(id)] = glue::vec_to_numpy(std::move(v), {n});
  }
  return out;
}

// F serves only for its length, to check lab; the connectivity comes from nbh.
nb::object seam_gains_py(nb::handle F, nb::handle nbh, nb::handle lab, nb::handle uvp,
                         nb::handle views) {
  const size_t m = nb::len(F);
  const std::vector<int32_t> l = labels_of(lab);
  if (l.size() != m) throw ValueError("lab must have one entry per face");
  const std::vector<int32_t> n = int32s(nbh, "nb");
  const std::vector<float> uv = float32s(uvp, "uvp");
  // The set removes repeats, and negative labels ask for no view: labels 4, -1, 2, 4 look up views
  // 2 and 4.
  std::set<long long> ids;
  for (int32_t x : l)
    if (x >= 0) ids.insert(x);
  Views vs;
  // The images are needed here but not the cameras, so records without camera fields are accepted.
  add_views(vs, views, {ids.begin(), ids.end()}, false, true);
  tx::Gains g = glue::nogil([&] { return tx::seam_gains(n, l, uv, vs.set); });
  return gains_to_py(g);
}

nb::object keep_level_py(nb::handle gain, nb::handle glabel, double lo, double hi) {
  nb::dict d = nb::cast<nb::dict>(gain);
  // An empty dictionary comes back as the very object passed in, not as a new one.
  if (nb::len(d) == 0) return nb::borrow(gain);
  tx::ById<std::vector<double>> g;
  // keys remembers the caller's own key objects, in the order in which the gains are added to g.
  std::vector<nb::object> keys;
  for (auto [k, v] : d) {
    std::vector<double> f;
    for (nb::handle x : nb::module_::import_("numpy").attr("ravel")(v)) f.push_back(glue::py_float(x));
    g.add(glue::py_index(k), std::move(f));
    keys.push_back(nb::borrow(k));
  }
  const std::vector<int64_t> gl = int64s(glabel, "glabel");
  tx::Gains out = glue::nogil([&] { return tx::keep_level(g, gl, lo, hi); });
  nb::dict r;
  size_t i = 0;
  // The i-th result is filed under the i-th input key, so this loop depends on keep_level
  // preserving the number and order of the entries.
  for (const auto& [id, f] : out) {
    std::vector<float> v = f;
    const size_t n = v.size();
    r[keys[i++]] = glue::vec_to_numpy(std::move(v), {n});
  }
  return r;
}

}  // namespace

void bind_colour(nb::module_& m) {
  m.def("_seam_gains", &seam_gains_py, "F"_a, "nb"_a, "lab"_a, "uvp"_a, "views"_a,
        "Tinh he so mau 3 kenh (BGR) cho tung anh de giam gap ghenh duong may (seam).\n"
        "Ket qua: {ma_anh: ndarray([gain_B, gain_G, gain_R])} trong khoang [0.7, 1.43].");
  m.def("_keep_level", &keep_level_py, "gain"_a, "glabel"_a, "lo"_a = 0.7, "hi"_a = 1.43);
}

}  // namespace velmora::texturing_py
