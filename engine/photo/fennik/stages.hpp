#pragma once
// The staged robust bundle adjustment: starting points on an estimated ground plane,
// then stages of shrinking error thresholds, each filtering the tracks and solving once
// (on a random subset where the stage has a point cap). Every finished stage is saved as
// checkpoint phase `si`; a resumed run skips the stages up to `done_ph`.
#include "photo/fennik/run_state.hpp"

namespace velmora::fennik {

// Runs the ground-plane start (fresh runs only) and every stage after `done_ph`.
// Throws RuntimeError when fewer than 50 tracks survive a stage's filter.
//
// The first stage solves without lens terms, from points on a flat plane. On
// straight-down photographs the focal length and the depths trade almost freely there,
// so its focal can run far along that valley to take up the unmodelled lens and the
// start's errors (+200 % on a 16:9 block without calibration), and the later stages do
// not always come back from it. A first stage whose focal ends beyond the drift bound
// of its prior (focal_drift_line) is solved again from the same start and the same
// tracks with the focal held at the nominal one (prior sigma times FIRST_STAGE_HOLD),
// and says so; the later stages estimate it as before.
void staged_adjustment(RunState& s);
constexpr double FIRST_STAGE_HOLD = 1e-3;

// The line of a first stage solved again: "  Tieu cu giai doan 1 chay xa +202.00% (sigma
// tien nghiem 2.00%): giai lai voi tieu cu giu o gia tri danh nghia".
std::string first_stage_hold_line(double sf, double sig_f);

// The whole solve in the driver's order: the staged adjustment, then in robust mode the
// adaptive filter, the weak-camera rescue and the final re-triangulation.
void solve_model(RunState& s);

// The stage line: "giai doan 1: nguong 250px -> 812 diem".
std::string stage_line(int si, double thr, size_t n_tracks);

}  // namespace velmora::fennik
