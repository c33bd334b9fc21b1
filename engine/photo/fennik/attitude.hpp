#pragma once
// The recorded attitude checked against the photographs. The matches of every accepted
// pair show the rotation between its two cameras (essential matrix from the matched rays
// under the cameras' K); a photograph whose recorded yaw, pitch and roll disagree with
// what its neighbours' photographs show gets its starting rotation from them. A flight
// whose records agree is left untouched, bit for bit.
#include <Eigen/Core>

#include <string>
#include <vector>

#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// The rotation that camera i's coordinates take to camera j's, R_j^T R_i, as the
// matches of pair (i, j) show it, and the matches that agree with it (on a pair of many,
// counted on an even share of them and scaled up).
struct RelativeRotation {
  Pair pair;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  long long inliers = 0;
};

// The relative rotation of every accepted pair whose matches give one (at least
// `min_inliers` rays agree with its essential matrix), in the order of `matches`.
// Keypoints are read as full-resolution pixels under each camera's K. Deterministic: the
// vision library's generator is seeded per pair and restored afterwards.
std::vector<RelativeRotation> relative_rotations(const std::vector<scene::Camera>& cams,
                                                 const std::vector<ImageFeatures>& feats,
                                                 const PairMatches& matches,
                                                 long long min_inliers = 30, int workers = 0);

// A corrected starting rotation: the camera, its new R0, the angle between the recorded
// and the new one (degrees) and the number of its pairs that link it to photographs
// outside its group.
struct AttitudeFix {
  int cam = 0;
  Eigen::Matrix3d R0 = Eigen::Matrix3d::Identity();
  double deg = 0.0;
  long long pairs = 0;
};

// The photographs whose recorded rotation disagrees with the block by more than `tol_deg`.
// Pairs that agree with the records (within `tol_deg`) join cameras into groups; each
// group is turned onto its neighbours by the robust mean of the rotations its connecting
// pairs show, and the group holding most photographs keeps its records. Only the turn's
// part about the vertical is taken, the recorded tilt kept, unless the pairs show a tilt
// of `tol_deg` or more. Cameras without a
// pair, and groups whose pairs give no consistent turn, keep theirs. Pairs naming a
// camera outside `cams` are passed over. In camera order.
std::vector<AttitudeFix> attitude_fixes(const std::vector<scene::Camera>& cams,
                                        const std::vector<RelativeRotation>& rel, double tol_deg);

// The check over a run's matches: attitude_fixes(cams, relative_rotations(cams, feats,
// matches, min_inliers), tol_deg), with the relative rotation measured only of the pairs
// that can change it. A pair whose two photographs are already joined into one group by
// measured pairs that agree with the records adds no photograph, joins no groups, gives
// no group a vote and links none of its photographs outside its group, so it is passed
// over: the pairs are measured in rounds, first a spanning forest of the pair graph (most
// matches first), then such forests over the groups still apart, and once a round joins
// none, every pair still between groups. A block whose records agree is thus settled on
// about one pair per photograph. `measured` (when given) receives the number of pairs
// whose rotation was measured.
std::vector<AttitudeFix> check_attitudes(const std::vector<scene::Camera>& cams,
                                         const std::vector<ImageFeatures>& feats,
                                         const PairMatches& matches, double tol_deg,
                                         long long min_inliers = 30, int workers = 0,
                                         long long* measured = nullptr);

// The rotation of the essential matrix E (rays in normalised image units, a[k] in the
// first camera and b[k] in the second) that the vision library's recoverPose(E, a, b, I)
// gives, and its count: of E's four decompositions (R1, t), (R2, t), (R1, -t), (R2, -t),
// the one that puts most rays in front of both cameras and closer than 50 baselines, the
// first of equal counts winning. ValueError when the lists differ in length.
struct EssentialPose {
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  long long good = 0;
};
EssentialPose essential_pose(const Eigen::Matrix3d& E, const std::vector<Eigen::Vector2d>& a,
                             const std::vector<Eigen::Vector2d>& b);

// Angle of a rotation matrix, degrees.
double rotation_deg(const Eigen::Matrix3d& R);

}  // namespace velmora::fennik
