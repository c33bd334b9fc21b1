#pragma once
// LiDAR or DEM height control of a run: the selected height targets held per track key
// (track lists are filtered and re-ordered between solves), the height control of one
// solve, and the closing check with the lift to the source's absolute heights. The
// selection and the check statistics come from the height source (`HeightSource`).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/callbacks.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

using TrackKey = std::pair<long long, long long>;
// (image, keypoint) of the track's first observation.
TrackKey trk_key(const Track& t);

// What the source's selection returns: positions into the points handed in, with their
// target heights (model frame), and its statistics as plain JSON material.
struct HeightSelection {
  std::vector<long long> use, hold;
  std::vector<double> z_use, z_hold;
  long long n_stable = 0, n_in = 0;
  nlohmann::ordered_json before;  // median, nmad_raw, tilt, bearing at least
};

struct LidarControl {
  std::map<TrackKey, double> use, hold;
  double sig = 0.15;
  double datum = 0.0;
  nlohmann::ordered_json before;
  long long n_stable = 0, n_in = 0;
};

// The fewest controlled points a selection or a solve needs.
inline constexpr size_t kMinHeightPoints = 50;

// The control of `sel` keyed by `tracks` (a later duplicate key wins); nothing, with its
// line, when fewer than 50 points were chosen. Reports the before-line otherwise.
std::optional<LidarControl> lidar_control(const HeightSelection& sel,
                                          const std::vector<Track>& tracks, double sig,
                                          double datum, const Progress& progress);

// The height control of one solve over `trs`; nothing without `ctl`. A solve that finds
// fewer than 50 of the controlled points runs without it and says so in one line.
std::optional<HeightControl> lidar_hctl(const LidarControl* ctl, const std::vector<Track>& trs,
                                        const Progress& progress);

// The check statistics of the source: (model z - dz - z) over rows `idx` of `pts`.
using HeightCheck = std::function<nlohmann::ordered_json(
    const std::vector<double>& pts_rows, long long n_rows, const std::vector<long long>& idx,
    const std::vector<double>& z, double dz)>;

// The closing report and its lift. `dz` is the height shift of this run's last solve with
// height control, 0.0 when none of its solves carried one.
struct LidarReport {
  nlohmann::ordered_json report;
  double z_shift = 0.0;
};
LidarReport lidar_report(const LidarControl& ctl, const std::vector<Track>& tracks,
                         const std::vector<double>& pts_rows, long long n_rows,
                         std::optional<double> dz, const HeightCheck& check,
                         const Progress& progress);

// A selection as checkpoint text and back (nothing for text that is not one).
std::string ctl_to_json(const LidarControl& c);
std::optional<LidarControl> ctl_from_json(const std::string& text);

// The report as strict JSON text: undefined statistics (NaN, infinities) become null.
std::string lidar_json(const nlohmann::ordered_json& report);

}  // namespace velmora::fennik
