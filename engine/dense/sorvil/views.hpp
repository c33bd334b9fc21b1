#pragma once
// Working views: a decoded, undistorted photograph turned into the engine's int16 grey
// image, an optional texture mask and the pinhole camera at the decoded size.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dense/sorvil/settings.hpp"
#include "dense/sorvil/view.hpp"

namespace velmora::sorvil {

// The locally normalised grey of a BGR image, (A - mu) / (sigma + 4) with a Gaussian of
// sigma 3 for mu and sigma, times `scale`, rounded half to even into [-32767, 32767]
// (int16). With tex_threshold > 0, `tex` is set to the mask |G1(A) - mu| > tex_threshold
// (CV_8U, 0 or 1); otherwise it is left empty.
cv::Mat working_gray(const cv::Mat& bgr, double scale, double tex_threshold, cv::Mat* tex);

// How the principal point follows a reduction by s = decoded width / full width.
// `centred`: about the pixel centres, c' = (c + 0.5) s - 0.5, since a reduced decode's pixel j
// averages photograph pixels k j .. k j + k - 1 (pixel centres at whole numbers), so its
// centre lies at k j + (k - 1) / 2. `plain`: c' = c s, a quarter pixel off at half size; the
// object views are built this way.
enum class Reduce { plain, centred };

// The view of photograph i from its decoded image (any reduction) and its camera (f, the
// principal point, R, C, path; `width` the full-resolution width): the focal length scaled
// by decoded width / full width, the principal point as `reduce` says.
View make_view(int i, cv::Mat bgr, const scene::Camera& cam, const Settings& s,
               Reduce reduce = Reduce::plain);

// The views of `indices` in order, principal points reduced about the pixel centres:
// `decode(i)` gives the undistorted colour image (empty when it cannot be decoded: no view,
// no line), `camera(i)` its camera. A repeated index replaces the earlier view. Every 20th
// position (counted over all indices) reports "  Nap anh k/n" through `progress`.
std::vector<std::pair<int, View>> load_views(
    const std::vector<long long>& indices, const std::function<cv::Mat(int)>& decode,
    const std::function<scene::Camera(int)>& camera, const Settings& s,
    const std::function<void(const std::string&)>& progress);

}  // namespace velmora::sorvil
