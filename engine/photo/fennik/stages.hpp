#pragma once
// The staged robust bundle adjustment: starting points on an estimated ground plane,
// then stages of shrinking error thresholds, each filtering the tracks and solving once
// (on a random subset where the stage has a point cap). Every finished stage is saved as
// checkpoint phase `si`; a resumed run skips the stages up to `done_ph`.
#include "photo/fennik/run_state.hpp"

namespace velmora::fennik {

// Runs the ground-plane start (fresh runs only) and every stage after `done_ph`.
// Throws RuntimeError when fewer than 50 tracks survive a stage's filter.
void staged_adjustment(RunState& s);

// The whole solve in the driver's order: the staged adjustment, then in robust mode the
// adaptive filter, the weak-camera rescue and the final re-triangulation.
void solve_model(RunState& s);

// The stage line: "giai doan 1: nguong 250px -> 812 diem".
std::string stage_line(int si, double thr, size_t n_tracks);

}  // namespace velmora::fennik
