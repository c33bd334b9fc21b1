#pragma once
// Recorded headings checked against the photographs, for every mode that places photos
// from their records: each matched pair shows how far one photo's record is turned
// against the other's, photos whose pairs agree with their records are grouped (a flight
// line whose heading is off by the same amount becomes one group), and every group whose
// records disagree with its neighbours' gets the turn its connecting pairs agree on. The
// records of most photographs stand. A block whose records agree is left untouched.
//
// Rules that keep a single pair from deciding: a group is turned only when at least
// `least` of its connecting pairs agree on the turn (within the tolerance), they are
// more than half of its connecting pairs to groups placed before it, and, for a group of
// two photos or more, they touch at least two of its photos. A group without such a
// consensus keeps its records and is reported as unresolved.
#include <Eigen/Core>

#include <vector>

namespace velmora::brasken {

// What one matched pair (i, j) shows: Q = T_j T_i^T, where T_k is the world-side turn
// that takes photo k's true orientation to its recorded one. Near the identity when both
// records agree with the photographs; a pure rotation about the vertical in the 2D mode.
struct HeadingPair {
  long long i = 0, j = 0;
  Eigen::Matrix3d Q = Eigen::Matrix3d::Identity();
  long long inliers = 0;
};

// A photo whose record is to be turned: new record = T * record. `deg` is the angle of
// T, `pairs` the photo's pairs that link it to photos outside its group.
struct HeadingTurn {
  long long photo = 0;
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  double deg = 0.0;
  long long pairs = 0;
};

struct HeadingCheck {
  std::vector<HeadingTurn> turns;      // in photo order
  std::vector<long long> unresolved;   // photos of groups whose pairs agree on no turn
};

// The check over n photos. Pairs naming a photo outside n, or the same photo twice, are
// passed over. Turns smaller than `tol_deg` are not made.
HeadingCheck check_headings(long long n, const std::vector<HeadingPair>& pairs, double tol_deg,
                            long long least = 3);

// The turn about the vertical by `deg` degrees counterclockwise seen from above.
Eigen::Matrix3d vertical_turn(double deg);
// Angle of a rotation matrix, degrees; and its counterclockwise angle about the vertical.
double turn_deg(const Eigen::Matrix3d& R);
double vertical_deg(const Eigen::Matrix3d& R);
// The rotation nearest to a matrix (the chordal projection).
Eigen::Matrix3d nearest_rotation(const Eigen::Matrix3d& M);

}  // namespace velmora::brasken
