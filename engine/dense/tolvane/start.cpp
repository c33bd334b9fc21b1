/*
 * Picks the two photographs a model starts from, and later prunes bad observations from its
 * tracks. init_pair takes each matched pair through an essential matrix, a relative pose and a
 * triangulation of the inliers, and keeps the best score; a pair that fails a step is skipped,
 * while a bad index throws. drop_outliers edits the tracks and flags in place from errors computed
 * elsewhere. The two share no data, but init_pair reseeds OpenCV's global generator as it goes.
 */
#include "dense/tolvane/start.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "photo/fennik/matching.hpp"

namespace velmora::tolvane {

namespace {

// Gathers the keypoints named by one column of the match table (0 for the first photograph, 1 for
// the second) as doubles, in match order, so that row r of both results is the same match. Any
// depth other than CV_64F is read as float.
cv::Mat key_rows(const fennik::ImageFeatures& f, const fennik::MatchIdx& idx, int col) {
  cv::Mat out((int)idx.rows(), 2, CV_64F);
  for (Eigen::Index r = 0; r < idx.rows(); ++r) {
    const std::int64_t k = idx(r, col);
    if (k < 0 || k >= f.pts.rows) throw IndexError("index " + std::to_string(k) + " is out of bounds");
    for (int c = 0; c < 2; ++c)
      out.at<double>((int)r, c) =
          f.pts.depth() == CV_64F ? f.pts.at<double>((int)k, c) : (double)f.pts.at<float>((int)k, c);
  }
  return out;
}

}  // namespace

std::optional<InitialPair> init_pair(const fennik::PairMatches& matches,
                                     const std::vector<fennik::ImageFeatures>& feats,
                                     const std::vector<Mat3>& K) {
  std::optional<InitialPair> best;
  for (const auto& [pr, idx] : matches) {
    if (idx.rows() < 60) continue;
    const auto [i, j] = pr;
    if (i < 0 || j < 0 || (size_t)i >= feats.size() || (size_t)j >= feats.size() ||
        (size_t)i >= K.size() || (size_t)j >= K.size())
      throw IndexError("list index out of range");
    cv::Mat a = key_rows(feats[(size_t)i], idx, 0);
    cv::Mat b = key_rows(feats[(size_t)j], idx, 1);
    // Photograph j's points in the pixel frame of photograph i, so that one matrix serves
    // both views: its own principal point when the stored sizes differ.
    if (K[(size_t)i] != K[(size_t)j]) {
      // Takes a pixel of j to its ray and on to a pixel of i. With focal 800 and centre 400 in j,
      // 1000 and 500 in i, x = 600 becomes (600 - 400) / 800 * 1000 + 500 = 750. This is why P2
      // below is also built with i's K.
      const Mat3 M = K[(size_t)i] * K[(size_t)j].inverse();
      for (int r = 0; r < b.rows; ++r) {
        const Vec3 p = M * Vec3(b.at<double>(r, 0), b.at<double>(r, 1), 1.0);
        b.at<double>(r, 0) = p(0) / p(2);
        b.at<double>(r, 1) = p(1) / p(2);
      }
    }
    cv::Mat Ki;
    cv::eigen2cv(K[(size_t)i], Ki);
    // Seeding right before RANSAC makes its draws depend on this pair alone, not on the pairs
    // handled before it.
    cv::setRNGSeed(fennik::pair_seed(i, j));
    cv::Mat m;
    cv::Mat E = cv::findEssentialMat(a, b, Ki, cv::RANSAC, 0.999, 1.5, m);
    // OpenCV can return an empty matrix or several 3 x 3 solutions stacked in one; neither gives a
    // single pose to go on with.
    if (E.empty() || E.rows != 3 || E.cols != 3) continue;
    cv::Mat Rr, tr, m2 = m.clone();
    // m2 goes in as the RANSAC inliers and comes out narrowed to the points that also pass the
    // pose check, in front of both cameras.
    const int n_in = cv::recoverPose(E, a, b, Ki, Rr, tr, m2);
    if (n_in < 40) continue;
    std::vector<int> sel;
    for (int r = 0; r < (int)m2.total(); ++r)
      if (m2.at<unsigned char>(r) > 0) sel.push_back(r);
    Mat3 Re;
    Vec3 te;
    cv::cv2eigen(Rr, Re);
    te << tr.at<double>(0), tr.at<double>(1), tr.at<double>(2);
    Eigen::Matrix<double, 3, 4> P1 = Eigen::Matrix<double, 3, 4>::Zero(), P2;
    // Camera i sits at the origin without rotation, so the points come out in its frame and -Xw
    // below is the ray back to it.
    P1.leftCols<3>() = K[(size_t)i];
    P2.leftCols<3>() = K[(size_t)i] * Re;
    P2.col(3) = K[(size_t)i] * te;
    cv::Mat cP1, cP2;
    cv::eigen2cv(P1, cP1);
    cv::eigen2cv(P2, cP2);
    cv::Mat pa(2, (int)sel.size(), CV_64F), pb(2, (int)sel.size(), CV_64F);
    for (size_t s = 0; s < sel.size(); ++s)
      for (int c = 0; c < 2; ++c) {
        pa.at<double>(c, (int)s) = a.at<double>(sel[s], c);
        pb.at<double>(c, (int)s) = b.at<double>(sel[s], c);
      }
    cv::Mat Xh;
    cv::triangulatePoints(cP1, cP2, pa, pb, Xh);
    const Vec3 C2 = cam_center(Re, te);
    std::vector<double> angs(sel.size());
    for (size_t s = 0; s < sel.size(); ++s) {
      const double w = Xh.at<double>(3, (int)s);
      const Vec3 Xw(Xh.at<double>(0, (int)s) / w, Xh.at<double>(1, (int)s) / w,
                    Xh.at<double>(2, (int)s) / w);
      const Vec3 d1 = -Xw, d2 = C2 - Xw;
      double c = d1.dot(d2) / std::max(d1.norm() * d2.norm(), 1e-12);
      // A point at infinity (w of 0) ends up here as NaN; it keeps its slot in the list.
      if (std::isnan(c)) {
        angs[s] = NAN;
        continue;
      }
      // Rounding can push the cosine of nearly parallel rays just past 1, where acos would give
      // NaN.
      c = std::min(1.0, std::max(-1.0, c));
      angs[s] = std::acos(c) * 180.0 / M_PI;
    }
    const double ang = median(angs);
    // Written as a negation so that a NaN median is rejected too.
    if (!(ang >= 2.0)) continue;
    // Beyond 12 degrees a wider angle earns nothing more: 20 degrees with 100 inliers scores 1200,
    // 6 degrees with 150 scores 900.
    const double score = std::min(ang, 12.0) * n_in;
    if (!best || score > best->score) best = InitialPair{score, i, j, Re, te, n_in, ang};
  }
  return best;
}

long long drop_outliers(std::vector<Track>& tracks, std::vector<std::uint8_t>& has,
                        const std::vector<double>& err, const std::vector<std::int64_t>& oc,
                        const std::vector<std::int64_t>& ot, double thr,
                        std::vector<std::int64_t>* changed) {
  if (oc.size() != err.size() || ot.size() != err.size())
    throw ValueError("the observation index and the errors differ in length");
  std::vector<std::pair<std::int64_t, std::set<int>>> dropped;
  std::vector<std::int64_t> slot;  // track -> position in `dropped`, built lazily
  long long nbad = 0;
  for (size_t q = 0; q < err.size(); ++q) {
    // An error equal to the threshold, or a NaN, keeps its observation.
    if (!(err[q] > thr)) continue;
    // Counts rows of `err`, so two bad rows for the same track and image count twice though they
    // remove the same entries.
    ++nbad;
    const std::int64_t tt = ot[q];
    if (tt < 0 || (size_t)tt >= tracks.size() || (size_t)tt >= has.size())
      throw IndexError("list index out of range");
    if (slot.size() < tracks.size()) slot.assign(tracks.size(), -1);
    if (slot[(size_t)tt] < 0) {
      slot[(size_t)tt] = (std::int64_t)dropped.size();
      dropped.emplace_back(tt, std::set<int>());
    }
    dropped[(size_t)slot[(size_t)tt]].second.insert((int)oc[q]);
  }
  if (changed) changed->clear();
  // Tracks are changed only after all rows are read, so each is rebuilt once and an index that
  // throws above leaves tracks, has and changed untouched.
  for (const auto& [tt, imgs] : dropped) {
    if (changed) changed->push_back(tt);
    Track kept;
    for (const auto& ob : tracks[(size_t)tt])
      if (!imgs.count(ob.first)) kept.push_back(ob);
    tracks[(size_t)tt] = std::move(kept);
    // One view cannot fix a point in depth. The flag is only ever cleared here, so a track without
    // a point does not gain one.
    if (tracks[(size_t)tt].size() < 2) has[(size_t)tt] = 0;
  }
  return nbad;
}

}  // namespace velmora::tolvane
