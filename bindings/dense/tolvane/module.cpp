// velmora.dense.tolvane: the object mode, photographs without usable GPS taken around
// one object. Constants are read when an operation runs.
#include "binding.hpp"

namespace velmora::tolvane_py {

glue::Settings<tv::Settings>& settings() {
  static glue::Settings<tv::Settings> table = {
      {"UNIT_DIST", &tv::Settings::UNIT_DIST},
      {"N_SRC", &tv::Settings::N_SRC},
      {"ROI_MARGIN", &tv::Settings::ROI_MARGIN},
      {"ROI_LIMITS", &tv::Settings::ROI_LIMITS},
      {"ELLIPSE_ITERS", &tv::Settings::ELLIPSE_ITERS},
      {"ELLIPSE_SPREAD", &tv::Settings::ELLIPSE_SPREAD},
      {"ELLIPSE_MIN_RATIO", &tv::Settings::ELLIPSE_MIN_RATIO},
      {"ELLIPSE_MAX", &tv::Settings::ELLIPSE_MAX},
      {"VIS_MIN_OBS", &tv::Settings::VIS_MIN_OBS},
      {"VIS_MIN_ANGLE", &tv::Settings::VIS_MIN_ANGLE},
      {"VIS_TRIM", &tv::Settings::VIS_TRIM},
  };
  return table;
}

namespace {
nb::handle g_module;  // the module object, alive as long as the interpreter holds it
}

nb::handle module() { return g_module; }
void set_module(nb::handle m) { g_module = m; }

nb::object np() { return nb::module_::import_("numpy"); }

nb::object print_fn() { return nb::module_::import_("builtins").attr("print"); }

}  // namespace velmora::tolvane_py

namespace tp = velmora::tolvane_py;
namespace nb = nanobind;

VELMORA_MODULE(tolvane, m) {
  velmora::glue::init_module(m);
  tp::set_module(m);
  m.attr("__doc__") =
      "Che do vat the: anh khong co GPS chup quanh mot vat (hoac bo anh khong co du lieu cua "
      "hang may bay). Dac trung SIFT khop moi cap anh voi bo loc ma tran co ban, noi thanh "
      "track; dung tang dan tu cap anh khoi tao chon theo ma tran thiet yeu va goc nhin, them "
      "tung anh bang PnP-RANSAC, tam giac hoa va hieu chinh chum voi mot tieu cu chung va hai "
      "he so meo k1, k2, tieu cu ban dau lay tu EXIF; chuan hoa khung (tam vat o noi cac truc "
      "quang gap nhau, z huong len, khoang cach may anh trung vi UNIT_DIST don vi tuy y); ban "
      "do do sau tung anh bang PatchMatch tren GPU, loc nhat quan hinh hoc va vung giu; roi "
      "dam may diem, luoi va ket cau. Mo hinh khong co ti le that: khoang cach may anh trung "
      "vi la UNIT_DIST don vi.";
  nb::module_ builtins = nb::module_::import_("builtins");
  m.attr("argparse") = nb::module_::import_("argparse");
  m.attr("math") = nb::module_::import_("math");
  m.attr("time") = nb::module_::import_("time");
  m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
  m.attr("SimpleNamespace") = nb::module_::import_("types").attr("SimpleNamespace");
  m.attr("np") = nb::module_::import_("numpy");
  velmora::glue::bind_import(m, "adaptive", "velmora.core.adaptive");
  velmora::glue::bind_import(m, "sorvil", "velmora.dense.sorvil");
  nb::object vob = velmora::glue::bind_import(m, "vobrin", "velmora.geodata.vobrin");
  velmora::glue::bind_import(m, "fennik_mod", "velmora.photo.fennik");

  auto& t = tp::settings();
  const velmora::tolvane::Settings s = t.from_env();
  t.define(m, s, 0, 1);  // UNIT_DIST
  // The accepted suffixes are the conversion module's own set, the same object.
  m.attr("EXTS") = vob.attr("IMAGE_EXTS");
  t.define(m, s, 1, 2);  // N_SRC
  nb::dict relaxed;
  {
    const velmora::sorvil::GeoFilter rf = velmora::tolvane::relaxed_filter();
    relaxed["max_cost"] = *rf.max_cost;
    relaxed["depth_tol"] = rf.depth_tol;
    relaxed["reproj_px"] = rf.reproj_px;
  }
  m.attr("RELAXED_FILTER") = relaxed;
  t.define(m, s);
  m.attr("ROI_LIMITS") = nb::make_tuple(s.ROI_LIMITS[0], s.ROI_LIMITS[1]);

  tp::bind_photos(m);
  tp::bind_geometry(m);
  tp::bind_bundle(m);
  tp::bind_driver(m);
  tp::bind_frame(m);
  tp::bind_views(m);
  tp::bind_pyramid(m);
}
