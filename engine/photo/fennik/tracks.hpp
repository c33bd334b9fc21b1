#pragma once
// Tracks: pairwise correspondences joined into multi-image observations of one point.
#include <vector>

#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// Union-find over all keypoints of all photographs (ids image after image, from the
// keypoint counts `counts`, 0 for a photograph without features). Components that hold
// two keypoints of one photograph, or fewer than two keypoints, are dropped. Tracks come
// out ordered by their first observation, observations by image index. Only images
// 0 .. n_cams-1 are grouped. IndexError for a match row outside its images' keypoints,
// an image index outside `counts` or n_cams above the number of images.
std::vector<Track> build_tracks(const PairMatches& matches, int n_cams,
                                const std::vector<long long>& counts);

}  // namespace velmora::fennik
