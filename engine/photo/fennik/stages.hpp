#pragma once
// The staged robust bundle adjustment: starting points on an estimated ground plane,
// then stages of shrinking error thresholds, each filtering the tracks and solving once
// (on a random subset where the stage has a point cap). Every finished stage is saved as
// checkpoint phase `si`; a resumed run skips the stages up to `done_ph`.
#include "photo/fennik/run_state.hpp"

namespace velmora::fennik {

// Runs the ground-plane start (fresh runs only) and every stage after `done_ph`.
// Throws RuntimeError when fewer than 50 tracks survive a stage's filter. With
// `hold_first` the first stage solves with the focal held at the nominal one (prior
// sigma times FIRST_STAGE_HOLD); its solved focal scale goes to `first_sf`.
void staged_adjustment(RunState& s);
constexpr double FIRST_STAGE_HOLD = 1e-3;

// The whole solve in the driver's order: the staged adjustment, then in robust mode the
// adaptive filter, the weak-camera rescue and the final re-triangulation.
//
// The first stage solves without lens terms, from points on a flat plane. On
// straight-down photographs the focal length and the depths trade almost freely there,
// so its focal can run far along that valley (+200 % on small blocks without
// calibration). The later stages usually bring it back; when they do not, the block
// ends with a wrong focal, wrong heights and tilts at a small reprojection error. So a
// fresh run whose focal ends beyond the drift bound of its prior (focal_drift_line)
// after a first stage that ran beyond it too is solved once more from the same start
// with the first stage's focal held, and says so. Every other run is solved once, as
// before.
void solve_model(RunState& s);

// The line of that second pass: "  Tieu cu sau giai chum lech +30.00% sau khi giai doan 1
// dua no toi +202.00% (sigma tien nghiem 2.00%): giai lai tu dau voi tieu cu giu o gia
// tri danh nghia trong giai doan 1".
std::string first_stage_hold_line(double sf_end, double sf_first, double sig_f);

// The stage line: "giai doan 1: nguong 250px -> 812 diem".
std::string stage_line(int si, double thr, size_t n_tracks);

}  // namespace velmora::fennik
