#pragma once
// The normalised object frame: origin where the registered cameras' optical axes meet,
// z along their mean up direction, median camera distance `unit_dist`.
#include <string>
#include <vector>

#include "dense/tolvane/geometry.hpp"

namespace velmora::tolvane {

struct ObjectFrame {
  std::vector<Mat3> Rn;  // camera to object, every photograph
  Points3 Cn, Xn;
  double s = 0.0;        // reconstruction units to object units
};

// The camera-frame direction that is down in the displayed photograph for an EXIF
// orientation (the stored image's down axis for 1 to 4, a horizontal one for the
// rotated 5 to 8).
Vec3 displayed_down(int orientation);

// The EXIF orientation of each of `n` photographs, read from the headers of the first
// `paths` (1 for a photograph without a path or whose header cannot be read).
std::vector<int> exif_orientations(const std::vector<std::string>& paths, size_t n);

// Moves the reconstruction into the object frame. `orientation` (one EXIF orientation per
// photograph, or empty for all 1) picks each camera's displayed down axis, so that
// portrait photographs stored rotated agree on up. RuntimeError for an empty `reg` or a
// frame that is not finite; ZeroDivisionError when the median distance is zero.
ObjectFrame normalize_frame(const std::vector<int>& reg, const std::vector<Mat3>& Rwc,
                            const Points3& C, const Points3& X,
                            const std::vector<int>& orientation, double unit_dist);

inline const char* kBadFrame =
    "Không dựng được khung vật thể (không có ảnh đã đăng ký hoặc hướng lên không xác định).";

}  // namespace velmora::tolvane
