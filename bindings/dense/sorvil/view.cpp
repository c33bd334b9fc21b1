// The View record: exactly fourteen fields, unset until assigned, each reading back the
// object assigned; nothing else can be set.
#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "glue/convert/eigen.hpp"

namespace velmora::sorvil_py {

// An unset slot is a null object, which differs from a stored None: None is returned as a value,
// while an unset field raises AttributeError, so hasattr works as usual. k must be a position in
// kViewFields.
nb::object PyView::get(int k) const {
  if (!f[(size_t)k].is_valid())
    throw nb::attribute_error(("View has no value for '" + std::string(kViewFields[(size_t)k]) + "'").c_str());
  return f[(size_t)k];
}

namespace {

// A cast to a pointer lets None through as a null pointer, hence the second test.
const PyView& as_view(nb::handle v) {
  PyView* p = nullptr;
  if (!nb::try_cast(v, p) || !p) throw TypeError("expected a View");
  return *p;
}

long long to_int(nb::handle x) { return glue::py_index(x); }
double to_float(nb::handle x) { return glue::py_float(x); }

}  // namespace

// Reads the camera and never the images. The size, intrinsics, rotation and centre go through get,
// so an unset one raises AttributeError.
sv::View camera_of(nb::handle view) {
  const PyView& pv = as_view(view);
  sv::View v;
  // i and obl are optional: their slots are tested directly, because get would raise on an unset
  // one, and the engine view then keeps its own default.
  if (pv.f[I].is_valid() && !pv.f[I].is_none()) v.i = (int)to_int(pv.f[I]);
  v.set_camera((int)to_int(pv.get(W)), (int)to_int(pv.get(H)), to_float(pv.get(FX)),
               to_float(pv.get(FY)), to_float(pv.get(CX)), to_float(pv.get(CY)),
               glue::mat3(pv.get(RCW), "Rcw"), glue::vec3(pv.get(CC), "C"));
  if (pv.f[OBL].is_valid() && !pv.f[OBL].is_none()) v.obl = glue::py_truth(pv.f[OBL]);
  return v;
}

// Adds the grey image to what camera_of gives. Nothing is converted: a wrong type, shape or layout
// is refused, since the engine reads the array's own memory. key serves the error messages.
sv::View engine_view(nb::handle view, long long key, std::vector<nb::object>& keep) {
  sv::View v = camera_of(view);
  const PyView& pv = as_view(view);
  nb::object g = pv.get(GRAY);
  const std::string name = "view " + std::to_string(key);
  nb::object np = nb::module_::import_("numpy");
  if (g.is_none()) throw ValueError(name + " has no grey image");
  if (!nb::isinstance(g, np.attr("ndarray")))
    throw ValueError(name + ": the grey image must be a numpy array");
  if (!g.attr("dtype").equal(np.attr("dtype")("int16")))
    throw ValueError(name + ": the grey image must be int16, not " +
                     nb::cast<std::string>(g.attr("dtype").attr("name")));
  // The array's shape is rows first, so a view with w = 640 and h = 480 needs (480, 640).
  nb::tuple shape = nb::cast<nb::tuple>(g.attr("shape"));
  if (shape.size() != 2 || to_int(shape[0]) != v.h || to_int(shape[1]) != v.w)
    throw ValueError(name + ": the grey image has shape " +
                     nb::cast<std::string>(nb::repr(shape)) +
                     ", the view is (" + std::to_string(v.h) + ", " + std::to_string(v.w) + ")");
  if (!nb::cast<bool>(g.attr("flags").attr("c_contiguous")))
    throw ValueError(name + ": the grey image must be C-contiguous");
  v.gray = glue::mat_view(g);
  // v.gray is a header over numpy's memory, so keep has to outlive the last use of the returned
  // view.
  keep.push_back(g);
  return v;
}

// A valid bgr handle is stored in place of the view's own image. OBL is left unset here, so
// write_obl can fill it at the first footprint question.
nb::object to_py(sv::View v, nb::handle bgr) {
  nb::object cls = nb::borrow(nb::type<PyView>());
  nb::object o = cls();
  PyView& p = nb::cast<PyView&>(o);
  p.f[I] = nb::int_(v.i);
  // An image that owns its pixels is shared; a view of foreign pixels is copied.
  p.f[BGR] = bgr.is_valid() ? nb::borrow(bgr) : glue::mat_to_numpy(v.bgr.u ? v.bgr : v.bgr.clone());
  p.f[GRAY] = v.gray.empty() ? nb::none() : glue::mat_to_numpy(v.gray);
  p.f[W] = nb::int_(v.w);
  p.f[H] = nb::int_(v.h);
  p.f[FX] = nb::float_(v.fx());
  p.f[FY] = nb::float_(v.fy());
  p.f[CX] = nb::float_(v.cx());
  p.f[CY] = nb::float_(v.cy());
  p.f[RCW] = glue::mat3_to_numpy(v.Rcw());
  p.f[CC] = glue::vec3_to_numpy(v.C());
  // The mask's bytes are reinterpreted as bool without a copy, which requires one-byte elements.
  p.f[TEX] = v.tex_mask.empty() ? nb::none() : glue::mat_to_numpy(v.tex_mask).attr("view")("bool");
  return o;
}

void bind_view(nb::module_& m) {
  auto cls = nb::class_<PyView>(m, "View").def(nb::init<>());
  // Each property captures its own k by value. The setter argument is marked none() because
  // nanobind would otherwise refuse an assigned None.
  for (size_t k = 0; k < kViewFields.size(); ++k)
    cls.def_prop_rw(
        kViewFields[k], [k](const PyView& v) { return v.get((int)k); },
        [k](PyView& v, nb::object x) { v.f[k] = std::move(x); },
        nb::for_setter(nb::arg("value").none()));
}

}  // namespace velmora::sorvil_py
