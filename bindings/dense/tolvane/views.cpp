// The object record and the working views between Python and the engine: record_of,
// decode, make_views, pick_sources. The View record is sorvil's class, made and read
// through its attributes (sorvil's binding is another extension module).
#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/settings_table.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/records.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

// The attribute `name`, or an empty handle when unset or None.
nb::object field(nb::handle o, const char* name) {
  // A missing attribute and one set to None both end as an invalid object, so callers test
  // is_valid() and treat the two alike.
  nb::object x = nb::getattr(o, name, nb::none());
  return x.is_none() ? nb::object() : x;
}

long long g_n_src = tv::Settings{}.N_SRC;  // replaced at import by the module's N_SRC

}  // namespace

// Until bind_views has run this is the engine's own default, and after that the value the module
// held when it was loaded.
long long n_src_at_load() { return g_n_src; }

// Copies a Python record into plain arrays so that the engine can work without the lock. paths, R,
// C, K, _wh, f and k must exist as attributes, or AttributeError is raised; X, nobs, ang and reg
// may be absent.
tv::ObjectRecord record_of(nb::handle fennik) {
  tv::RecordArrays a;
  // Read first because the number of paths sets the length that f is broadcast to. A single focal
  // length of 1200 with four paths becomes four entries, while three values for four paths raise.
  a.paths = paths_of(fennik.attr("paths"));
  a.R = glue::doubles(fennik.attr("R"));
  a.C = glue::doubles(fennik.attr("C"));
  a.K = glue::doubles(fennik.attr("K"));
  a.wh = glue::doubles(fennik.attr("_wh"));
  // One focal length serves every photograph, as numpy broadcasts it.
  a.f = glue::doubles(numpy().attr("broadcast_to")(glue::asarray(fennik.attr("f"), "float64"),
                                                nb::make_tuple(nb::int_(a.paths.size()))));
  // The attribute itself is required, but None is a valid value and leaves a.k unset.
  if (nb::object k = fennik.attr("k"); !k.is_none()) a.k = glue::doubles(k);
  if (nb::object X = field(fennik, "X"); X.is_valid()) a.X = glue::doubles(X);
  nb::object nobs = field(fennik, "nobs"), ang = field(fennik, "ang");
  // The two are taken only as a pair: a record with just one of them is passed on as having
  // neither. The values are narrowed to the engine's 32-bit types.
  if (nobs.is_valid() && ang.is_valid()) {
    a.nobs.emplace();
    for (std::int64_t v : glue::int64s(nobs)) a.nobs->push_back((std::int32_t)v);
    a.ang.emplace();
    for (double v : glue::doubles(ang)) a.ang->push_back((float)v);
  }
  if (nb::object reg = field(fennik, "reg"); reg.is_valid()) {
    a.reg.emplace();
    for (std::int64_t v : glue::int64s(reg)) a.reg->push_back((int)v);
  }
  return tv::record_from_arrays(std::move(a));
}

// Builds the Python View by setting attributes on an empty instance. An invalid object in the
// table below means that the attribute is not set at all, which differs from setting None as an
// empty image does.
nb::object view_py(const sorvil::View& v) {
  // An image that owns its pixels is shared; a view of foreign pixels is copied.
  auto image = [](const cv::Mat& m) { return m.empty() ? nb::none() : glue::mat_to_numpy(m.u ? m : m.clone()); };
  // The fields in order; the mask, guide and memo only when the view has them.
  const std::pair<const char*, nb::object> fields[] = {
      {"i", nb::int_(v.i)},
      {"bgr", image(v.bgr)},
      {"gray", image(v.gray)},
      {"w", nb::int_(v.w)},
      {"h", nb::int_(v.h)},
      {"fx", nb::float_(v.fx())},
      {"fy", nb::float_(v.fy())},
      {"cx", nb::float_(v.cx())},
      {"cy", nb::float_(v.cy())},
      {"Rcw", glue::mat3_to_numpy(v.Rcw())},
      {"C", glue::vec3_to_numpy(v.C())},
      {"tex_mask", v.tex_mask.empty() ? nb::object() : glue::mat_to_numpy(v.tex_mask).attr("view")("bool")},
      {"guide", v.guide.empty() ? nb::object() : glue::mat_to_numpy(v.guide)},
      {"obl", v.obl ? nb::object(nb::bool_(*v.obl)) : nb::object()},
  };
  // The class is looked up through the module on each call, so it is the one sorvil holds at that
  // moment.
  nb::object o = module().attr("sorvil").attr("View")();
  for (const auto& [name, x] : fields)
    if (x.is_valid()) nb::setattr(o, name, x);
  return o;
}

nb::dict views_py(const tv::Views& views) {
  nb::dict d;
  // Entries go in following the order of the engine's sequence, and a Python dict preserves it.
  for (const auto& [k, v] : views) d[nb::int_(k)] = view_py(v);
  return d;
}

// The inverse of view_py. keep belongs to the caller, so the Python objects that mat_of stores
// there outlive this call; it has to live as long as the view's images are used.
sorvil::View view_of(nb::handle o, std::vector<nb::object>& keep) {
  nb::object i = field(o, "i");
  sorvil::View v = glue::attr_camera(o);
  // Set after attr_camera, which produces the whole starting view; a missing number keeps the one
  // from there.
  if (i.is_valid()) v.i = (int)glue::py_index(i);
  if (nb::object b = field(o, "bgr"); b.is_valid()) v.bgr = glue::mat_of(b, "uint8", keep);
  if (nb::object g = field(o, "gray"); g.is_valid()) v.gray = glue::mat_of(g, "int16", keep);
  // A boolean mask is widened to bytes of 0 and 1, as cv::Mat has no boolean type; view_py turns
  // it back with a boolean view of the same bytes.
  if (nb::object t = field(o, "tex_mask"); t.is_valid())
    v.tex_mask = glue::mat_of(glue::astype(glue::asarray(t), "uint8"), "uint8", keep);
  if (nb::object g = field(o, "guide"); g.is_valid()) v.guide = glue::mat_of(g, "uint8", keep);
  // Assigned only when present, so an unset obl stays distinct from a false one.
  if (nb::object b = field(o, "obl"); b.is_valid()) v.obl = glue::py_truth(b);
  return v;
}

// Keeps the dict's order, since the engine's views are a sequence of pairs. All views share one
// keep.
tv::Views views_of(nb::handle views, std::vector<nb::object>& keep) {
  tv::Views out;
  for (nb::handle kv : views.attr("items")())
    out.emplace_back((int)glue::py_index(kv[0]), view_of(kv[1], keep));
  return out;
}

void bind_views(nb::module_& m) {
  m.def(
      "decode",
      [](nb::handle fennik, nb::handle i, nb::handle long_side) -> nb::object {
        // The record is converted anew on each call, so changes made to the Python object in
        // between are seen.
        const tv::ObjectRecord rec = record_of(fennik);
        const int idx = (int)glue::py_index(i);
        const long long ls = glue::py_index(long_side);
        cv::Mat img = glue::nogil([&] { return tv::decode(rec, idx, ls); });
        // An empty image is how the engine reports a photograph it could not read, and it becomes
        // None instead of an exception.
        if (img.empty()) return nb::none();
        return glue::mat_to_numpy(img);
      },
      "fennik"_a, "i"_a, "long_side"_a,
      "Anh i o kich thuoc lam viec (canh dai toi da long_side, chi thu nho INTER_AREA), bo qua "
      "huong EXIF, da khu meo xuyen tam; None khi khong doc duoc.");

  m.def(
      "make_views",
      [](nb::handle fennik, nb::handle indices, nb::handle long_side) {
        const tv::ObjectRecord rec = record_of(fennik);
        const std::vector<int> idx = int_list(indices);
        const long long ls = glue::py_index(long_side);
        // Fetched while the lock is held, because the settings come from Python and the decoding
        // below runs without it.
        const sorvil::Settings ss = sorvil_py::settings_from_py();
        tv::Views vs = glue::nogil([&] { return tv::make_views(rec, idx, ls, ss); });
        return views_py(vs);
      },
      "fennik"_a, "indices"_a, "long_side"_a,
      "Tu dien chi so anh -> sorvil.View o kich thuoc lam viec (anh doc duoc, theo thu tu).");

  // The source count's default is the module's N_SRC as it is now, at load.
  g_n_src = glue::py_index(m.attr("N_SRC"));
  // N_SRC must already be set on the module when this function runs, or the attribute lookup above
  // fails and so does the import.
  const long long n_src0 = g_n_src;
  m.def(
      "pick_sources",
      [](nb::handle views, nb::handle ref, nb::handle n_src, nb::handle min_deg, nb::handle max_deg) {
        // Only the camera centres are read.
        tv::Views vs;
        for (nb::handle kv : views.attr("items")()) {
          sorvil::View v;
          v.cam.C = glue::vec3(kv[1].attr("C"), "C");
          vs.emplace_back((int)glue::py_index(kv[0]), std::move(v));
        }
        const int r = (int)glue::py_index(ref);
        bool found = false;
        for (const auto& kv : vs) found = found || kv.first == r;
        // A reference that is not among the views raises KeyError with its repr, as a dict lookup
        // would. The search is linear because the views are a sequence.
        if (!found) throw nb::key_error(nb::cast<std::string>(nb::repr(ref)).c_str());
        nb::list out;
        for (int j : tv::pick_sources(vs, r, glue::py_index(n_src), glue::py_float(min_deg),
                                      glue::py_float(max_deg)))
          out.append(nb::int_(j));
        return out;
      },
      "views"_a, "ref"_a, "n_src"_a = n_src0, "min_deg"_a = 4.0, "max_deg"_a = 45.0,
      "Anh nguon cua anh tham chieu theo goc nhin tu tam vat: cua so [min_deg, max_deg] xep "
      "theo |a - 18|, thieu thi moi anh >= 2 do xep theo goc.");
}

}  // namespace velmora::tolvane_py
