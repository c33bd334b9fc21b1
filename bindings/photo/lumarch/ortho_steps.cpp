// The steps of orthorectify a host may replace: each module function of lumarch, brasken
// (g.), velmora.photo.reliability, velmora.core.paths and velmora.core.gpu that a step
// reaches by name, kept as it stood at import; a replaced one puts in the step that
// calls the module functions as they stand, under the interpreter lock, with the run's
// Python objects and the engine's values converted.
#include <nanobind/stl/string.h>

#include <type_traits>

#include "glue/convert/numpy.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "photo/lumarch/ortho_convert.hpp"
#include "photo/lumarch/ortho_steps.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

nb::object mod(const std::string& path) { return module_attr(path); }
// The reliability module's function of that name as it stands now.
nb::object rel_fn(const char* name) {
  return nb::getattr(nb::module_::import_("velmora.photo.reliability"), name);
}

// An engine value as the module's functions take it; Python objects, numbers and
// keywords as they are.
template <class T>
decltype(auto) host_value(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, lm::Dsm>)
    return dsm_py(v);
  else if constexpr (std::is_same_v<D, lm::RelGrid>)
    return rel_py(v);
  else if constexpr (std::is_same_v<D, std::vector<double>>)
    return glue::vec_to_numpy(std::vector<double>(v), {v.size()});
  else if constexpr (std::is_same_v<D, std::string>)
    return nb::str(v.c_str(), v.size());
  else
    return std::forward<T>(v);
}

// A function of the host's called on the engine's behalf, its arguments converted.
template <class... A>
nb::object call(nb::handle fn, A&&... a) {
  return glue::py_call(fn, host_value(std::forward<A>(a))...);
}

// A step run under the interpreter lock, handed the run's Python objects first.
template <class F>
auto locked(F body) {
  return [body](const auto&... a) {
    nb::gil_scoped_acquire gil;
    return body(Run::objects(), a...);
  };
}

// The preparation handed to the host's `_save_prep` (`fn`), or to the module's own when
// `fn` is none.
void save_prep_call(nb::handle fn, const lm::OrthoServices::PrepSave& ps) {
  RunObjects& o = Run::objects();
  const PrepArgs a = prep_args(ps);
  if (!fn.is_valid()) {
    save_prep_reported(o.ck, o.key, o.prog, a.dsm, a.rel, a.rim, a.seam_f, a.seam_saved, a.gain3,
                       a.vig, a.plane3, a.gamma3);
    return;
  }
  glue::py_call(fn, o.ck, o.key, o.prog, "dsm"_a = a.dsm, "rel"_a = a.rel, "rim"_a = a.rim,
                "seam_f"_a = a.seam_f, "seam_saved"_a = a.seam_saved, "gain3"_a = a.gain3,
                "vig"_a = a.vig, "plane3"_a = a.plane3, "gamma3"_a = a.gamma3);
}

using Table = lm::OrthoServices;
using O = RunObjects;
using Wrap = glue::Services<Table>::Wrap;

// The wrapper that makes the step `Member` of the table `body` under the lock (the
// module functions it calls are looked up as they stand), and several wrappers as one.
template <auto Member, class F>
Wrap step(F body) {
  return [body](Table& t, nb::handle) { t.*Member = locked(body); };
}
template <class... W>
Wrap steps(W... w) {
  return [=](Table& t, nb::handle fn) { (w(t, fn), ...); };
}

// The grey images and the sweep go together: a host's grey set is the sweep's input.
const Wrap py_sweep = steps(
    step<&Table::prepare_gray>([](O& o) {
      nb::list two = as_list(call(mod("prepare_gray"), o.fen, o.lumarch.DSM_RES / 2.0));
      o.gray = two[0];
      return doubles(two[1]);
    }),
    step<&Table::dense_dsm>([](O& o, const lm::Dsm& d) {
      nb::list two = as_list(call(mod("dense_dsm"), o.fen, d, o.prog, o.gray));
      const double share = py_float(numpy().attr("mean")(two[1]));
      o.gray = nb::none();  // the grey images are not needed past the sweep
      return std::make_pair(dsm_of(two[0], "dsm"), share);
    }));
const Wrap py_lowtex = step<&Table::lowtex>([](O& o, const lm::Dsm& d) {
  nb::object dt = dsm_py(d);
  nb::list tb = as_list(call(mod("texture_map"), o.fen, dt));
  nb::object pts = o.fen.attr("X");
  nb::object noise = call(mod("fennik_noise"), o.fen), fl = mod("flatten_lowtex");
  return lowtex_of(call(fl, dt, tb[0], "bright"_a = tb[1], "pts"_a = pts, "noise"_a = noise), fl);
});
const Wrap py_views =
    step<&Table::views>([](O& o, const std::vector<double>& radius, double zlo, double zhi) {
      return view_geometry(call(mod("_view_boxes"), o.fen, radius, zlo, zhi),
                           call(mod("oblique_info"), o.fen));
    });
const Wrap py_reliability = step<&Table::reliability>([](O& o, const lm::Dsm& d) {
  return rel_of(call(rel_fn("compute"), o.fen, d, mod("sample_dsm"), o.prog));
});
const Wrap py_mem_status = step<&Table::mem_status>(
    [](O&) { return mem_figures(call(mod("_mem_status"))); });
const Wrap py_image_cache = step<&Table::image_cache>(
    [](O& o, double cell) { return image_source(call(mod("ImageCache"), o.fen, cell)); });

glue::Services<Table>* g_services = nullptr;       // lumarch's own and brasken's (g.)
glue::Services<Table>* g_rel_services = nullptr;   // velmora.photo.reliability's
glue::Services<Table>* g_path_services = nullptr;  // velmora.core.paths'
glue::Outside<Table>* g_gpu_services = nullptr;    // velmora.core.gpu's

}  // namespace

void make_services(nb::handle m) {
  // Decoding a photograph reads its metadata, the lens maps, the radial terms and the
  // ground height by name, for the grey images and for the photograph cache alike.
  const Wrap decoding = steps(py_sweep, py_image_cache);
  g_services = new glue::Services<Table>(
      m, {
             {"g.lower_priority",
              step<&Table::lower_priority>([](O&) { call(mod("g.lower_priority")); })},
             {"dem_prior", step<&Table::dem_prior>([](O& o, const lm::Dsm& d) {
                nb::list two = as_list(call(mod("dem_prior"), o.fen, d, o.dem, o.prog));
                std::optional<Facts> info;
                if (!nb::object(two[1]).is_none()) info = glue::flat_facts(two[1]);
                return std::make_pair(dsm_of(two[0], "dsm"), info);
              })},
             {"prepare_gray", py_sweep},
             {"dense_dsm", py_sweep},
             {"ground_z", decoding},
             {"g.read_meta", decoding},
             {"g.undist_maps", decoding},
             {"radial_undistort", decoding},
             {"image_means", step<&Table::image_means>(
                                 [](O& o) { return doubles(call(mod("image_means"), o.fen)); })},
             {"_load_prep", step<&Table::load_prep>([](O& o) {
                return prep_state(call(mod("_load_prep"), o.ck, o.key, o.prog));
              })},
             {"texture_map", py_lowtex},
             {"fennik_noise", py_lowtex},
             {"flatten_lowtex", py_lowtex},
             {"_view_boxes", steps(py_lowtex, py_views)},
             {"oblique_info", py_views},
             {"sample_dsm", py_reliability},
             {"image_sizes", py_reliability},
             {"extend_dsm", step<&Table::extend_dsm>([](O& o, const lm::Dsm& d,
                                                        const std::vector<double>& w,
                                                        const std::vector<double>& h) {
                return extended_of(call(mod("extend_dsm"), o.fen, d, w, h, "dem"_a = o.dem,
                                        "progress"_a = o.prog));
              })},
             {"_load_tiles",
              step<&Table::load_tiles>([](O& o, const std::string& key, long long W, long long H) {
                return tile_resume(call(mod("_load_tiles"), o.ck, key, o.out, W, H));
              })},
             {"remove_output",
              step<&Table::remove_output>([](O& o) { call(mod("remove_output"), o.out); })},
             {"_save_prep", step<&Table::save_prep>([](O&, const Table::PrepSave& ps) {
                save_prep_call(mod("_save_prep"), ps);
              })},
             {"_mem_status", py_mem_status},
             {"ImageCache", py_image_cache},
         });
  g_rel_services = new glue::Services<Table>(
      nb::module_::import_("velmora.photo.reliability"),
      {
          {"compute", py_reliability},
          {"stats", step<&Table::rel_low>([](O&, const lm::RelGrid& r) {
             return py_float(call(rel_fn("stats"), r)["low"]);
           })},
          {"regularize", step<&Table::regularize>([](O&, const lm::Dsm& d, const lm::RelGrid& r) {
             return dsm_of(call(rel_fn("regularize"), d, r), "dsm");
           })},
      });
  // The memory figures bound the tile workers and the photograph caches' budgets.
  g_path_services = new glue::Services<Table>(nb::module_::import_("velmora.core.paths"),
                                              {{"total_ram", steps(py_mem_status, py_image_cache)}});
  // The sweep's tile engines come from velmora.core.gpu as the host holds it at run time.
  g_gpu_services =
      new glue::Outside<Table>("velmora.core.gpu", {{"available", py_sweep}, {"DenseGPU", py_sweep}});
}

void apply_services(Table& t) {
  g_services->apply(t);
  g_rel_services->apply(t);
  g_path_services->apply(t);
  try {
    g_gpu_services->apply(t);
  } catch (nb::python_error&) {
    py_sweep(t, nb::handle());  // no device module now: the sweep asks for it when it runs
  }
}

void checkpoint_prep(Table& t) {
  t.load_prep = locked([](O& o) { return prep_state(load_prep(o.ck, o.key, o.prog)); });
  t.save_prep = locked([](O&, const Table::PrepSave& ps) { save_prep_call(nb::handle(), ps); });
}

}  // namespace velmora::lumarch_py
