#pragma once
// The final re-triangulation: the tracks that the point budget left out get one pass
// with the final cameras; the ones that fit, lie in the height band of the adjusted
// points and are seen under a sufficient angle are appended to `pts` and `tracks`, and
// with TWO_VIEW also well-conditioned points seen by only two photographs. Nothing is
// adjusted and no checkpoint is written.
#include "photo/fennik/run_state.hpp"

namespace velmora::fennik {

struct FinalPoints {
  bool ran = false;    // false: not robust or `rest` empty; nothing changed or reported
  size_t added = 0;    // multi-view points appended
  size_t added2 = 0;   // two-view points appended
  size_t skipped = 0;  // tracks of `rest` already in the model (used by the rescue)
};

// A track of `rest` that shares an observation with a track of the model is already
// there (the rescue solved it): it is passed over, so no point is appended twice.
FinalPoints final_retriangulation(RunState& s);

}  // namespace velmora::fennik
