// velmora.dense.tolvane: the object mode, photographs without usable GPS taken around
// one object. Constants are read when an operation runs.
#include "binding.hpp"

namespace velmora::tolvane_py {

// The table is built on the first call and shared by every later one. Entry order matters: the
// module setup defines constants by index range, 0 to 1 for UNIT_DIST and 1 to 2 for N_SRC, so a
// new entry placed ahead of these two would shift what those ranges select.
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
// A handle does not count a reference, so this variable does not keep the module alive by itself.
nb::handle g_module;  // the module object, alive as long as the interpreter holds it
}

nb::handle module() { return g_module; }
void set_module(nb::handle m) { g_module = m; }

}  // namespace velmora::tolvane_py

namespace tp = velmora::tolvane_py;
namespace nb = nanobind;

// The module handle is stored before the binders run, because functions such as the pyramid setup
// and run look up EXTS and RELAXED_FILTER through it.
VELMORA_MODULE(tolvane, m) {
  velmora::glue::init_module(m);
  tp::set_module(m);
  // The overview the command line shows as its description, line breaks as written.
  m.attr("__doc__") =
      "Che do VAT THE: photogrammetry cho anh KHONG co GPS (chup quanh mot vat the, hoac bat ky bo anh nao thieu metadata DJI).\n"
      "\n"
      "Chuoi xu ly (cac buoc nang - do sau GPU, TSDF, ket cau - dung lai sorvil / meshing / texturing cua che do drone):\n"
      "  1. SIFT -> khop moi cap anh (loc bang ma tran co ban) -> track.\n"
      "  2. Fennik tang dan: chon cap anh khoi tao (ma tran thiet yeu + goc nhin), them dan tung anh bang PnP-RANSAC, tam giac hoa,\n"
      "     giai chum (bundle adjustment) co uoc luong tieu cu chung va meo xuyen tam k1, k2. Tieu cu ban dau lay tu EXIF.\n"
      "  3. Chuan hoa he toa do: tam vat the = giao diem cac truc quang, truc z huong len, khoang cach camera trung vi = UNIT_DIST (don vi tuy y).\n"
      "  4. Ban do do sau tung anh (PatchMatch GPU) trong khoang quanh tam vat the, loc nhat quan hinh hoc, cat theo hinh cau ROI.\n"
      "  5. Dam may diem -> luoi TSDF -> ket cau anh.\n"
      "KHONG co GPS nen khong co ty le that: don vi cua mo hinh la tuy y (khoang cach camera trung vi = UNIT_DIST don vi).\n"
      "\n"
      "Chay thu:  python tolvane thu_muc_anh -o thu_muc_ket_qua\n";
  for (auto [attr, name] : {std::pair{"argparse", "argparse"}, {"math", "math"}, {"time", "time"}})
    velmora::glue::bind_import(m, attr, name);
  m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
  m.attr("SimpleNamespace") = nb::module_::import_("types").attr("SimpleNamespace");
  velmora::glue::bind_import(m, "np", "numpy");
  velmora::glue::bind_import(m, "adaptive", "velmora.core.adaptive");
  velmora::glue::bind_import(m, "sorvil", "velmora.dense.sorvil");
  // The returned module object is kept because its IMAGE_EXTS set is needed further down.
  nb::object vob = velmora::glue::bind_import(m, "vobrin", "velmora.geodata.vobrin");
  velmora::glue::bind_import(m, "fennik_mod", "velmora.photo.fennik");

  auto& t = tp::settings();
  // This environment reading gives the attributes their starting values. Operations call
  // settings().read() again when they run, so s must not be kept for them.
  const velmora::tolvane::Settings s = t.from_env();
  t.define(m, s, 0, 1);  // UNIT_DIST
  // The accepted suffixes are the conversion module's own set, the same object.
  m.attr("EXTS") = vob.attr("IMAGE_EXTS");
  t.define(m, s, 1, 2);  // N_SRC
  nb::dict relaxed;
  {
    // max_cost is optional in the filter type and is dereferenced below without a test, so
    // relaxed_filter() has to fill it.
    const velmora::sorvil::GeoFilter rf = velmora::tolvane::relaxed_filter();
    relaxed["max_cost"] = *rf.max_cost;
    relaxed["depth_tol"] = rf.depth_tol;
    relaxed["reproj_px"] = rf.reproj_px;
  }
  // Each pyramid run reads this attribute afresh, so a dictionary assigned here by the host takes
  // effect from the next run.
  m.attr("RELAXED_FILTER") = relaxed;
  t.define(m, s);
  // This comes after define, so the two-number tuple is the value that remains on the module.
  m.attr("ROI_LIMITS") = nb::make_tuple(s.ROI_LIMITS[0], s.ROI_LIMITS[1]);

  // Order matters below: bind_pyramid and bind_run record the replaceable steps as they stand at
  // that moment, so the functions they name must already be on the module. bind_run therefore
  // stays last.
  tp::bind_photos(m);
  tp::bind_geometry(m);
  tp::bind_bundle(m);
  tp::bind_driver(m);
  tp::bind_frame(m);
  tp::bind_views(m);
  tp::bind_pyramid(m);
  tp::bind_regions(m);
  tp::bind_finish(m);
  tp::bind_hull(m);
  tp::bind_run(m);
}
