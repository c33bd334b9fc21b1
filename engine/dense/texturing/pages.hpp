#pragma once
// Atlas page pixels: edge-clamped crops of the view images and the blending of borders
// between charts of different photographs towards a blurred copy of the page.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velmora::texturing {

// h rows and w columns of `img` from (u0, v0), every index clamped into the image: the
// edge pixels repeat where the box leaves it. Empty for w or h 0.
cv::Mat crop(const cv::Mat& img, long long u0, long long v0, long long w, long long h);

// Per page: labels the rectangles (pos: page, x, y per chart; gw, gh; view id glabel) of
// the first ng charts, marks pixels where 4-neighbours carry different views, and blends
// towards GaussianBlur(sigma = feather_px / 2) with weight 1 - distance / feather_px
// (0 on no chart). A page with a seam is replaced by a new image; the answer says which
// were.
std::vector<bool> feather_seams_atlas(std::vector<cv::Mat>& pages, const std::vector<int32_t>& pos,
                                      const std::vector<long long>& gw,
                                      const std::vector<long long>& gh,
                                      const std::vector<int64_t>& glabel, long long ng,
                                      double feather_px = 4);

}  // namespace velmora::texturing
