// Colour balance and seam building of the fast 2D mosaic, and the constants they read.
#include <nanobind/stl/string.h>

#include "glue/convert/arrays.hpp"
#include "glue/convert/mosaic.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/mosaic/driver.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/radiometry/settings_table.hpp"
#include "photo/seams/settings_table.hpp"

namespace velmora::brasken_py {
namespace {

namespace nb = nanobind;
namespace bk = velmora::brasken;
namespace rm = velmora::radiometry;
namespace sm = velmora::seams;
using namespace nb::literals;

// Lets Python run the mosaic's colour balance and seam building as separate steps, and gathers the
// settings that these and the driver use. Each binding converts its inputs under the interpreter
// lock, runs the engine without it, and hands results back in a closing step that runs on success
// and on failure alike. bind_mosaic_seams must have stored the table's address before
// read_seam_settings is called.
const glue::Settings<bk::Settings>* g_settings = nullptr;

nb::object color_fit_to_py(const bk::ColorFit& f) {
  // gain3 is flat with three values per row, so 12 values give n = 4, a 4 x 3 gain array and, if
  // present, a 4 x 2 plane array. The vectors are copied because f is const and cannot give its
  // storage away.
  size_t n = f.gain3.size() / 3;
  nb::object g = glue::vec_to_numpy(std::vector<double>(f.gain3), {n, 3});
  nb::object plane =
      f.plane ? glue::vec_to_numpy(std::vector<double>(*f.plane), {n, 2}) : nb::none();
  nb::object gamma =
      f.gamma ? glue::vec_to_numpy(std::vector<double>(*f.gamma), {f.gamma->size()}) : nb::none();
  return nb::make_tuple(g, nb::make_tuple(f.a, f.b), plane, gamma);
}

// The run's INFO changes onto the module's dictionary, in the order made.
void apply_info(nb::handle m, const bk::InfoOps& ops) {
  FactJournal j;
  bk::apply_info(ops, j);
  glue::publish_facts(j, m.attr("INFO"));
}

// Runs `f` without the interpreter lock, then `after` (the results handed back to the
// module), also when `f` fails.
template <class F, class After>
auto nogil_then(F&& f, After&& after) {
  // The optional lets the result outlive the try block without needing a default constructor. Past
  // the catch it is always filled, since the handler rethrows, so the dereference at the end is
  // valid.
  std::optional<decltype(f())> r;
  try {
    r.emplace(glue::nogil(std::forward<F>(f)));
  } catch (...) {
    // If this call throws as well, its exception replaces the one from `f`.
    after();
    throw;
  }
  after();
  return std::move(*r);
}

Progress log_fn(nb::handle log) {
  // A missing log gives an empty Progress, with no Python callable behind it.
  if (!log.is_valid() || log.is_none()) return {};
  return glue::progress_fn(log);
}

}  // namespace

// Fills the settings that colour and seams need; cressin, morvex and dev are left to the driver,
// which sets them after this call. The order matters: plane is taken from radiometry and the
// consensus switch from seams, so each source is read first.
void read_seam_settings(bk::MosaicSettings& ms) {
  ms.brasken = g_settings->read();
  ms.radiometry = velmora::radiometry_py::settings_from_py();
  ms.plane = ms.radiometry.PLANE;
  ms.seams = velmora::seams_py::settings_from_py();
  // Read at this moment, compared exactly.
  ms.seam_consensus = bk::seam_consensus_on(ms.seams, glue::env_text("VELMORA_SEAM_CONSENSUS_2D"));
}

void bind_mosaic_seams(nb::module_& m, const glue::Settings<bk::Settings>& settings) {
  g_settings = &settings;
  m.def(
      "balance_colors",
      [m](nb::handle layers, nb::handle items, nb::handle gains, nb::handle means,
          nb::handle log) -> nb::object {
        (void)gains;  // the solver's own gains are used
        // Collects the Python objects behind the converted items and colours, so that their memory
        // stays valid while the engine works without the lock.
        std::vector<nb::object> keep;
        std::vector<nb::object> pylayers;
        for (nb::handle L : layers) pylayers.push_back(nb::borrow(L));
        rm::Items it = glue::items_from_py(items, keep);
        // The colours of the layers with an item; the engine replaces those it corrects.
        std::vector<sm::Layer> ls(pylayers.size());
        std::vector<const uchar*> before(pylayers.size(), nullptr);
        for (size_t k = 0; k < pylayers.size(); ++k) {
          // A skipped layer keeps an empty matrix and a null entry in `before`, which also
          // excludes it from the write-back. With three layers and two items, layer 2 is skipped.
          if (k >= it.size() || !it[k] || pylayers[k].is_none()) continue;
          ls[k].rgb = glue::held_mat(pylayers[k].attr("rgb"), "float32", keep);
          before[k] = ls[k].rgb.data;
        }
        std::vector<double> mv = glue::doubles(means);
        rm::Settings rs = velmora::radiometry_py::settings_from_py();
        Progress lg = log_fn(log);
        bk::InfoOps info;
        auto fit = nogil_then([&] { return bk::balance_colors(ls, it, mv, lg, rs, info); },
                              [&] {
                                // A changed data pointer shows that the engine assigned a new
                                // matrix, and only then is the layer's rgb replaced. The test does
                                // not see a change made in place, so corrected colours have to
                                // arrive in a new matrix.
                                for (size_t k = 0; k < ls.size(); ++k)
                                  if (before[k] && ls[k].rgb.data != before[k])
                                    pylayers[k].attr("rgb") = glue::mat_to_numpy(ls[k].rgb);
                                apply_info(m, info);
                              });
        return fit ? color_fit_to_py(*fit) : nb::none();
      },
      "layers"_a, "items"_a, "gains"_a, "means"_a, "log"_a.none() = nb::none());

  m.def(
      "build_seams",
      [m](nb::handle metas, nb::handle Ls, nb::handle ts, nb::handle corners, nb::handle gains,
          nb::handle means, double res, double minE, double maxN, long long W, long long H,
          nb::handle progress, nb::handle cancel, bool color_balance, nb::handle log,
          bool find_seams, nb::handle geojson, nb::handle epsg, nb::handle edit) {
        bk::SeamInputs in;
        for (nb::handle x : metas) in.metas.push_back(glue::meta_mosaic_from_py(x));
        std::vector<nb::object> Lv, tv;
        for (nb::handle x : Ls) Lv.push_back(nb::borrow(x));
        for (nb::handle x : ts) tv.push_back(nb::borrow(x));
        // The loop below pairs Lv[i] with tv[i] by index and would run past the end of a shorter
        // list.
        if (Lv.size() != in.metas.size() || tv.size() != in.metas.size())
          throw nb::value_error("metas, Ls and ts differ in length");
        for (size_t i = 0; i < Lv.size(); ++i) in.T.push_back({glue::map_matrix(Lv[i]), glue::map_offset(tv[i])});
        for (nb::handle c : corners) {
          const glue::F64Rows a = glue::f64_rows(c, 2);
          std::vector<Eigen::Vector2d> pts;
          // Row j sits at 2j and 2j + 1, so row 3 is a.p[6] and a.p[7]. The values are copied, as
          // `a` ends with this iteration.
          for (Eigen::Index j = 0; j < a.rows; ++j) pts.emplace_back(a.p[2 * j], a.p[2 * j + 1]);
          in.corners.push_back(std::move(pts));
        }
        in.gains = glue::doubles(gains);
        in.means = glue::doubles(means);
        in.res = res, in.minE = minE, in.maxN = maxN, in.W = W, in.H = H;

        bk::SeamOptions o;
        o.color_balance = color_balance;
        o.find_seams = find_seams;
        auto text = [](nb::handle p) -> std::optional<std::string> {
          if (p.is_none()) return std::nullopt;
          return glue::fspath_text(p);
        };
        o.geojson = text(geojson);
        o.edit = text(edit);
        // int() runs first, so text such as 4326 is accepted as well as a number.
        if (!epsg.is_none()) o.epsg = glue::py_index(nb::int_(epsg));
        bk::MosaicSettings ms;
        read_seam_settings(ms);
        o.consensus = ms.seam_consensus;
        // Radius arrays, and so the PLANE switch, only for the colour balance.
        bk::PrepareOptions po(ms.brasken, color_balance && ms.plane);
        std::function<void(double)> pg = glue::fraction_fn(progress);
        Cancel cc = glue::cancel_fn(cancel);
        Progress lg = log_fn(log);
        bk::InfoOps info;
        bk::SeamBuildResult r = nogil_then(
            [&] {
              return bk::build_seams(ms.brasken, po, ms.radiometry, ms.seams, in, o, pg, cc, lg,
                                     info);
            },
            [&] { apply_info(m, info); });
        // The tuple keeps its three places: weights or colours the engine did not produce appear
        // as None.
        return nb::make_tuple(r.f, r.seam_w ? glue::weight_windows_py(*r.seam_w) : nb::none(),
                              r.color ? color_fit_to_py(*r.color) : nb::none());
      },
      "metas"_a, "Ls"_a, "ts"_a, "corners"_a, "gains"_a, "means"_a, "res"_a, "minE"_a, "maxN"_a,
      "W"_a, "H"_a, "progress"_a, "cancel"_a.none(), "color_balance"_a = true,
      "log"_a.none() = nb::none(), "find_seams"_a = true, "geojson"_a.none() = nb::none(),
      "epsg"_a.none() = nb::none(), "edit"_a.none() = nb::none());
}

}  // namespace velmora::brasken_py
