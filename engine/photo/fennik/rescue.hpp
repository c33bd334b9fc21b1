#pragma once
// The weak-camera rescue: cameras left with few observations (a GPS position far off
// loses them all to the first error filter) are re-located by PnP against the points of
// the well-registered cameras, and the model is solved again in three steps; the re-solve
// is kept only when the errors of the other cameras did not grow. At most two cycles;
// phases len(stages)+1, +2 after accepted cycles, +3 for an earlier end.
#include "photo/fennik/run_state.hpp"

namespace velmora::fennik {

// Runs the rescue cycles left by `done_ph` (none when `robust` is false). Needs thr_a.
void weak_camera_rescue(RunState& s);

}  // namespace velmora::fennik
