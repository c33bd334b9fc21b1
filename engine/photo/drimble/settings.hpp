#pragma once
// The control-point module's constants, set once at import and read at each call.
#include <string>
#include <vector>

namespace velmora::drimble {

struct Settings {
  // Kind words of a check point, compared by exact code points after lower-casing.
  std::vector<std::string> CHECK_WORDS = {"check",         "kt", "kiemtra",   "kiem tra",
                                          "ki\u1ec3m tra", "cp", "checkpoint"};
  double BAD_PX = 5.0;        // upper clip of the suspect-mark threshold, px
  double BAD_PX_MIN = 2.0;    // lower clip, px
  long long MIN_SIM_PTS = 3;  // fewest points for yaw and scale
  std::vector<std::string> IMG_EXT = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".dng"};
  std::vector<double> TM3_MERIDIANS = {104.5, 104.75, 105.0, 105.5,  105.75, 106.0,  106.25, 106.5,
                                       107.0, 107.25, 107.5, 107.75, 108.0,  108.25, 108.5};
  double GUESS_KM = 5.0;  // largest distance of a guessed placement from the origin, km

  // ValueError for values no computation can use (a negative threshold, NaN distances).
  void Check() const;
};

}  // namespace velmora::drimble
