#pragma once
// Marks in the reconstruction: lens correction, the photograph a mark names, ray
// intersection, and the model-to-survey similarity (shift, yaw, scale).
#include <Eigen/Core>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/settings.hpp"
#include "photo/drimble/settings.hpp"
#include "photo/drimble/tables.hpp"
#include "scene/reconstruction.hpp"

namespace velmora::drimble {

using Rows3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Rows2 = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

// The reconstruction these functions read and move: each camera's path, R, C, f and
// principal point, the sparse points, the frame.
using Record = scene::Reconstruction;

// Marks corrected to the pinhole position of the photograph's camera matrix; unchanged
// without lens data.
Rows2 undistort(const brasken::MetaRecord* meta, const std::vector<std::array<double, 2>>& pts);

// The photograph a mark's image names: by file name in any case, a folder part written
// in the mark choosing among photographs of the same name.
class PhotoIndex {
 public:
  explicit PhotoIndex(const std::vector<std::string>& paths);
  // -1: no photograph of that name; -2: several and the folder part does not decide.
  int find(const std::string& image) const;

 private:
  std::vector<std::vector<std::string>> parts_;  // lower-cased components per path
  std::map<std::string, std::vector<int>> by_name_;
};

// The progress line of a mark that `find` could not place.
std::string skipped_mark_line(const std::string& image, int code, bool model_suffix);

struct TriPoint {
  std::string name;
  Eigen::Vector3d X;
  long long n = 0;
  double rms_px = 0.0;
  std::vector<std::pair<int, double>> per;  // camera index, error px
};

// Points marked on two or more known photographs, in the order of their first usable mark.
std::vector<TriPoint> triangulate(const Record& rec, const std::vector<ControlMark>& marks,
                                  const brasken::Settings& bs, const Progress& progress);

struct Fit {
  double s = 1.0, th = 0.0;
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  std::string how;
};

Eigen::Matrix3d yaw_matrix(double th);
// dst ~ s Rz(th) src + t. ValueError for non-finite coordinates or unequal row counts.
Fit fit_transform(const Rows3& src, const Rows3& dst, const Settings& s);
// C, R and X moved by the similarity.
void apply_transform(Record& rec, double s, double th, const Eigen::Vector3d& t);

}  // namespace velmora::drimble
