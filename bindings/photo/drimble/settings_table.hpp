#pragma once
// drimble's constants read from a loaded drimble module at the moment of a call: by
// drimble's own binding and by the bindings of modules that run drimble's engine (fennik's
// control points), so a host's assignment of drimble.BAD_PX is obeyed on every road.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "glue/glue.hpp"
#include "photo/drimble/settings.hpp"

namespace velmora::drimble_py {

inline drimble::Settings settings_from_py(nanobind::handle m) {
  namespace nb = nanobind;
  auto text = [](nb::handle s) { return nb::cast<std::string>(nb::str(s)); };
  drimble::Settings s;
  s.BAD_PX = glue::settings_float(m.attr("BAD_PX"), "BAD_PX");
  s.BAD_PX_MIN = glue::settings_float(m.attr("BAD_PX_MIN"), "BAD_PX_MIN");
  s.MIN_SIM_PTS = glue::settings_int(m.attr("MIN_SIM_PTS"), "MIN_SIM_PTS");
  s.GUESS_KM = glue::settings_float(m.attr("GUESS_KM"), "GUESS_KM");
  s.CHECK_WORDS.clear(), s.IMG_EXT.clear(), s.TM3_MERIDIANS.clear();
  for (nb::handle w : m.attr("CHECK_WORDS")) s.CHECK_WORDS.push_back(text(w));
  for (nb::handle w : m.attr("IMG_EXT")) s.IMG_EXT.push_back(text(w));
  for (nb::handle w : m.attr("TM3_MERIDIANS"))
    s.TM3_MERIDIANS.push_back(glue::settings_float(w, "TM3_MERIDIANS"));
  s.Check();
  return s;
}

}  // namespace velmora::drimble_py
