#pragma once
// The adaptive outlier filter after the staged adjustment: a pixel threshold from the
// last solve's own errors, a plausibility box around the cameras, and one re-solve when
// whole tracks went. Saved as checkpoint phase len(stages).
#include <string>
#include <vector>

#include "photo/fennik/run_state.hpp"

namespace velmora::fennik {

// 3.5 x (median error / 1.1774), clipped to [1, 3] px (NaN for no errors).
double adaptive_threshold(std::vector<double> err);

// Runs when `robust` and done_ph < len(stages); sets thr_a, may replace the model.
void adaptive_filter(RunState& s);

}  // namespace velmora::fennik
