// velmora.dense.sorvil: working views, source selection, depth range and the OpenCL
// PatchMatch engine. Constants are read when an operation runs; TEX_THRESHOLD takes
// VELMORA_TEX_THRESHOLD at import.
#include "binding.hpp"
#include "dense/sorvil/settings_table.hpp"

namespace velmora::sorvil_py {

glue::Settings<sv::Settings>& settings() { return settings_table(); }

}  // namespace velmora::sorvil_py

namespace sb = velmora::sorvil_py;

VELMORA_MODULE(sorvil, m) {
  velmora::glue::init_module(m);
  auto& t = sb::settings();
  const velmora::sorvil::Settings s = t.from_env();
  t.define(m, s, 0, 5);  // SCALE, WIN, TEX_THRESHOLD, PYRAMID_INIT, KERNEL
  sb::bind_view(m);
  sb::bind_load(m);
  t.define(m, s, 5, 8);  // MAX_SRC, GOOD_DEG, AZ_SEP_DEG
  m.attr("GOOD_DEG") = nanobind::make_tuple(s.GOOD_DEG[0], s.GOOD_DEG[1]);
  // _angle_weight's band is the one GOOD_DEG holds now, at load.
  sb::bind_sources(m, s.GOOD_DEG[0], s.GOOD_DEG[1]);
  sb::bind_engine(m);
  sb::bind_range(m);
  t.define(m, s, 8, 9);  // FILL_WEIGHT
  nanobind::object DepthSet = velmora::glue::make_record_class(m, "DepthSet");
  DepthSet.attr("__doc__") =
      "Ket qua buoc do sau (dung chung cho DSM cua ortho va cho dam may / luoi / ket cau): "
      "views, nguon, ban do do sau tho + chi phi, mat na loc.";
  t.define(m, s, 9, 11);  // WATER_UNDER_M, CACHE_VER
  sb::bind_filters(m);
  sb::bind_depth(m);
  sb::bind_cache(m);
  sb::bind_cloud(m);
  sb::bind_mesh_fallback(m);
  sb::bind_cloud_services(m);
}
