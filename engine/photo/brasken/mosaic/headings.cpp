#include "photo/brasken/mosaic/headings.hpp"

#include <cmath>

namespace velmora::brasken {

double mosaic_heading_tol(const Settings& s) { return s.OPP_ROT_DEG + s.MAX_REL_ROT_DEG; }

HeadingCheck check_mosaic_headings(const Settings& s, long long n,
                                   const std::vector<PhotoPair>& pairs,
                                   const std::vector<std::optional<PairSimilarity>>& measured) {
  std::vector<HeadingPair> hp;
  for (size_t k = 0; k < pairs.size() && k < measured.size(); ++k) {
    const auto& m = measured[k];
    if (!m || m->n_inliers < 15 || !(std::abs(m->scale - 1.0) <= s.MAX_REL_SCALE)) continue;
    // The similarity takes j's placement onto i's: its rotation is i's heading error less
    // j's, so the turn from i's record to j's is the opposite one.
    hp.push_back({pairs[k].first, pairs[k].second, vertical_turn(-m->rot_deg), m->n_inliers});
  }
  return check_headings(n, hp, mosaic_heading_tol(s));
}

}  // namespace velmora::brasken
