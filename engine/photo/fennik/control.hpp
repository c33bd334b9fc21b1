#pragma once
// Ground control points and height control inside the bundle adjustment. Control points
// join the solve as extra points tied to their known positions, their marks as extra
// observations weighted 1/smark; height targets tie single track-point heights. Both
// share one estimated height shift dz: a control height z corresponds to the model
// height z + dz.
#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

namespace velmora::fennik {

class BaProblem;

// One mark of a control point: image index, pixel (u, v), control-point row.
struct ControlMark {
  int img = 0;
  double u = 0.0, v = 0.0;
  int g = 0;
};

// Control points prepared for the adjustment (local frame, heights relative to the
// take-off level like the camera heights).
struct ControlConstraints {
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> X;
  std::vector<ControlMark> obs;
  double sxy = 0.05;   // metres
  double sz = 0.08;    // metres
  double smark = 1.5;  // pixels
  double sdz = 10.0;   // prior sigma of the height shift, metres
};

// Target heights for selected track points (a LiDAR survey's stable surfaces).
struct HeightControl {
  std::vector<long long> idx;  // track indices
  std::vector<double> z;       // one target height per index
  double sig = 0.15;
  double sdz = 10.0;
};

struct ControlFitSummary {
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> X;  // refined control points
  Eigen::VectorXd err_mark;                                     // per mark, pixels
  std::vector<std::pair<int, int>> obs;                         // (image, control point)
  Eigen::VectorXd shift;  // |refined - known - (0, 0, dz)| per control point, metres
  double dz = 0.0;
};

struct HeightControlSummary {
  double dz = 0.0;
  long long n = 0;
  double median = 0.0, nmad = 0.0, rmse = 0.0;
};

// Adds the control points (extra points and marks) and the height targets to a problem
// whose track observations are already set (nobs_t, npts_t). `start` holds the track
// start points and gets the control points appended. Sets ng, nh, gX, gsig, hi, hz, hsig
// and SIG_DZ. Throws ValueError for a zero smark, a mark or target naming a missing
// point, or mismatched height lists.
void setup_control(BaProblem& P, const ControlConstraints* drimble, const HeightControl* hctl,
                   std::vector<double>& start);

// Appends the control-point rows and the height-target rows to `r` from `at` on.
void control_residuals(const BaProblem& P, const Eigen::VectorXd& x, Eigen::VectorXd& r,
                       long long at);

// Sparsity entries (row, col) of the control and height rows.
void control_sparsity(const BaProblem& P, std::vector<std::pair<long long, long long>>& rc);

HeightControlSummary height_summary(const BaProblem& P, const Eigen::VectorXd& x);
std::string height_line(const HeightControlSummary& h);

// `err` is the error of every observation in the solve (marks at the end).
ControlFitSummary control_summary(const BaProblem& P, const Eigen::VectorXd& x,
                                  const Eigen::VectorXd& err);
std::string control_line(const ControlFitSummary& c, int ng, size_t n_marks);

// numpy-style median (mean of the two middle values; NaN when empty).
double median_of(std::vector<double> v);

}  // namespace velmora::fennik
