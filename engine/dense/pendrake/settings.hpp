#pragma once
// The 2.5D mesher's constants with their defaults.
namespace velmora::pendrake {

struct Settings {
  double TARGET_RES_M = 1.0;       // wanted vertex spacing, metres
  double MIN_BLOCK_SUPPORT = 0.5;  // least supported share of a block
  long long MIN_COVER = 2;         // least number of images that must see a vertex
  double RIM_M = 0.0;              // rim band width, metres; 0: no rim cut
  double RIM_SLOPE = 3.0;          // largest height step per metre of spacing in the band
};

}  // namespace velmora::pendrake
