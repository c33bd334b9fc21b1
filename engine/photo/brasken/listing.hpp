#pragma once
#include <set>
#include <string>
#include <vector>

#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

// Names of the JPEG files directly inside `folder` (regular files, links to regular
// files included), sorted by character code. Throws OSError when the folder cannot be
// listed.
std::vector<std::string> list_image_names(const std::string& folder);
// The same listing for any set of lower-case suffixes with their leading dot. A suffix is
// the name's last dot and what follows, when that dot is neither the first nor the last
// character (".jpg" and "photo." have none); it is compared lower-cased.
std::vector<std::string> list_image_names(const std::string& folder,
                                          const std::set<std::string>& suffixes);

// Whole factor f >= 2 by which the seam grid is coarser than the output raster.
long long seam_factor(const Settings& s, double foot_m, double n_img, double res, double W,
                      double H);

}  // namespace velmora::brasken
