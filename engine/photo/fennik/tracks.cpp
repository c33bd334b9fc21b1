/*
 * Joins pairwise keypoint matches into tracks with a union-find over the keypoints of all images.
 * Running offsets give each keypoint one global id, each match row merges two ids, and the ids of
 * the first n_cams images are then grouped by root. Groups of one are dropped, and so are groups
 * holding two keypoints of the same image.
 */
#include "photo/fennik/tracks.hpp"

#include <cstdint>
#include <string>

#include "base/errors.hpp"

namespace velmora::fennik {

std::vector<Track> build_tracks(const PairMatches& matches, int n_cams,
                                const std::vector<long long>& counts) {
  const size_t n_img = counts.size();
  if (n_cams < 0 || (size_t)n_cams > n_img)
    throw IndexError("n_cams (" + std::to_string(n_cams) +
                     ") exceeds the number of feature entries (" + std::to_string(n_img) + ")");
  std::vector<std::int64_t> offs(n_img + 1, 0);
  // Counts of 3 and 2 give offsets 0, 3, 5, so keypoint 1 of image 1 has id 4. A negative count is
  // taken as 0.
  for (size_t k = 0; k < n_img; ++k) offs[k + 1] = offs[k] + std::max<long long>(counts[k], 0);
  const std::int64_t total = offs[n_img];

  std::vector<std::int64_t> parent((size_t)total);
  for (std::int64_t g = 0; g < total; ++g) parent[(size_t)g] = g;
  // Path halving: every visited node skips to its grandparent.
  auto find = [&](std::int64_t x) {
    while (parent[(size_t)x] != x) {
      parent[(size_t)x] = parent[(size_t)parent[(size_t)x]];
      x = parent[(size_t)x];
    }
    return x;
  };

  for (const auto& [pr, idx] : matches) {
    const int i = pr.first, j = pr.second;
    if (i < 0 || j < 0 || (size_t)i >= n_img || (size_t)j >= n_img)
      throw IndexError("match pair (" + std::to_string(i) + ", " + std::to_string(j) +
                       ") names an image without a feature entry");
    const std::int64_t ni = offs[(size_t)i + 1] - offs[(size_t)i];
    const std::int64_t nj = offs[(size_t)j + 1] - offs[(size_t)j];
    for (Eigen::Index r = 0; r < idx.rows(); ++r) {
      const std::int64_t a = idx(r, 0), b = idx(r, 1);
      // Checked before the offset is added: an index too large would otherwise land on a keypoint
      // of the next image.
      if (a < 0 || a >= ni || b < 0 || b >= nj)
        throw IndexError("match row (" + std::to_string(a) + ", " + std::to_string(b) +
                         ") of pair (" + std::to_string(i) + ", " + std::to_string(j) +
                         ") is outside the keypoints");
      const std::int64_t ra = find(offs[(size_t)i] + a);
      const std::int64_t rb = find(offs[(size_t)j] + b);
      if (ra != rb) parent[(size_t)ra] = rb;
    }
  }

  // Grouping in id order, so the output depends only on the components. Sizes are
  // counted first so that single keypoints (most of them) never get a list.
  const std::int64_t end = offs[(size_t)n_cams];
  std::vector<std::int64_t> root((size_t)end);
  std::vector<std::int32_t> size((size_t)total, 0);
  for (std::int64_t g = 0; g < end; ++g) {
    root[(size_t)g] = find(g);
    ++size[(size_t)root[(size_t)g]];
  }
  std::vector<std::int32_t> group_of((size_t)total, -1);
  std::vector<Track> groups;
  for (int k = 0; k < n_cams; ++k) {
    for (std::int64_t g = offs[(size_t)k]; g < offs[(size_t)k + 1]; ++g) {
      const std::int64_t r = root[(size_t)g];
      if (size[(size_t)r] < 2) continue;
      std::int32_t& gi = group_of[(size_t)r];
      // The first member met opens the group, so groups are ordered by their lowest id.
      if (gi < 0) {
        gi = (std::int32_t)groups.size();
        groups.emplace_back();
        groups.back().reserve((size_t)size[(size_t)r]);
      }
      groups[(size_t)gi].emplace_back(k, (int)(g - offs[(size_t)k]));
    }
  }

  std::vector<Track> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    bool dup = false;
    // Comparing neighbours is enough because members were appended image by image.
    for (size_t t = 1; t < g.size(); ++t)
      if (g[t].first == g[t - 1].first) {
        dup = true;
        break;
      }  // images ascend within a group
    if (!dup) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace velmora::fennik
