/*
 * Reconstructs camera poses and sparse points from a set of photographs, growing the model from
 * one image pair. reconstruct() gets photo information, features, matches and tracks through the
 * Services callbacks, then keeps the model in local state that its tri_new and ba lambdas both
 * change. Each further photograph is placed by a RANSAC pose from points already in the model,
 * followed by triangulation, adjustment and outlier removal, and the next candidates are counted
 * on the result. Final adjustments free the radial terms, and a last triangulation uses
 * undistorted key points. engine_services binds the callbacks to the engine's own routines.
 */
#include "dense/tolvane/driver.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/matching.hpp"
#include "photo/fennik/outliers.hpp"
#include "photo/fennik/tracks.hpp"

namespace velmora::tolvane {

Services engine_services(const Host& host) {
  Services s;
  // The lambdas hold their own copy of the progress callback, so the returned Services does not
  // refer back to host.
  const Progress progress = host.progress;
  s.read_image_info = [](size_t, const std::string& path) { return read_image_info(path); };
  s.extract_features = [progress](const std::vector<std::string>& files,
                                  const std::vector<long long>& widths) {
    return extract_features(files, widths, FeatureParams{}, progress);
  };
  s.match_all = [progress](const std::vector<fennik::ImageFeatures>& feats,
                           const std::vector<fennik::Pair>& pairs) {
    return fennik::match_all(feats, pairs, progress, nullptr, [] { return 0.0; });
  };
  s.build_tracks = [](const fennik::PairMatches& m, int n,
                      const std::vector<fennik::ImageFeatures>& feats) {
    std::vector<long long> counts;
    for (const auto& f : feats) counts.push_back(f.count());
    return fennik::build_tracks(m, n, counts);
  };
  return s;
}

double adaptive_threshold(const std::vector<double>& err) {
  return fennik::adaptive_threshold(err);
}

namespace {

// Row r stays key point r, so the indices stored in tracks can address the result directly. An
// absent photograph gives a 0 x 2 matrix, and points not stored as double are read as float.
Points2d keys_of(const fennik::ImageFeatures& f) {
  if (!f.present) return Points2d(0, 2);
  Points2d out(f.pts.rows, 2);
  for (int r = 0; r < f.pts.rows; ++r)
    for (int c = 0; c < 2; ++c)
      out(r, c) = f.pts.depth() == CV_64F ? f.pts.at<double>(r, c) : (double)f.pts.at<float>(r, c);
  return out;
}

std::string int_list(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

// Photographs are identified by their position in files throughout. RuntimeError ends the run for
// no photographs, fewer than 100 tracks, no starting pair, a requested stop, or a model that never
// grows past its first pair; no partial result is returned.
ObjectReconstruction reconstruct(const std::vector<std::string>& files, const Host& host,
                                 const Services& svc) {
  const int n = (int)files.size();
  if (n == 0) throw RuntimeError(kNoPhotos);
  auto say = [&](const std::string& s) { host.say(s); };

  // 1. Photo information and starting intrinsics.
  std::vector<ImageInfo> info;
  std::vector<long long> widths;
  std::vector<double> focals;
  for (int i = 0; i < n; ++i) {
    info.push_back(svc.read_image_info((size_t)i, files[(size_t)i]));
    widths.push_back(info.back().w);
    focals.push_back(info.back().f);
  }
  // One focal length serves all photographs. The median keeps a single odd value from deciding it:
  // 1000, 1010 and 3000 give 1010.
  const double f0 = median(focals);
  say(std::to_string(n) + " ảnh " + std::to_string(info[0].w) + "×" + std::to_string(info[0].h) +
      ", tiêu cự ban đầu " + py_format(f0, ".0f") + "px (" + info[0].source + ")");
  std::vector<Mat3> K(n);
  for (int i = 0; i < n; ++i) {
    K[i] << f0, 0.0, (double)info[i].w / 2.0, 0.0, f0, (double)info[i].h / 2.0, 0.0, 0.0, 1.0;
  }

  // 2. Features, pairs and tracks.
  const std::vector<fennik::ImageFeatures> feats = svc.extract_features(files, widths);
  // feats is indexed by photograph from here on, so a service returning fewer or more entries is
  // stopped here.
  if (feats.size() != (size_t)n) throw ValueError("extract_features gave one entry per photo");
  // Pairs have i < j and skip photographs without features: four photographs that all have them
  // give 6 pairs.
  std::vector<fennik::Pair> pairs;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (feats[i].present && feats[j].present) pairs.emplace_back(i, j);
  const fennik::PairMatches matches = svc.match_all(feats, pairs);
  say(std::to_string(matches.size()) + "/" + std::to_string(pairs.size()) + " cặp khớp được");
  std::vector<Track> tracks = svc.build_tracks(matches, n, feats);
  say(std::to_string(tracks.size()) + " track (>=2 ảnh)");
  if (tracks.size() < 100) throw RuntimeError(kFewTracks);

  // 3. Initial pair.
  const std::optional<InitialPair> best = init_pair(matches, feats, K);
  if (!best) throw RuntimeError(kNoPair);
  const int ia = best->i, ib = best->j;
  say("Cặp khởi tạo: ảnh " + std::to_string(ia) + " và " + std::to_string(ib) + ", " +
      std::to_string(best->n_in) + " điểm, góc tam giác hóa trung vị " +
      py_format(best->ang, ".1f") + "°");

  // 4. Working state.
  std::vector<Mat3> R(n, Mat3::Identity());
  std::vector<Vec3> t(n, Vec3::Zero());
  // Photograph ia keeps the identity pose and so defines the model frame; Rr and tr place ib in
  // it. Unregistered photographs also hold the identity, so reg, not R, tells which poses count.
  R[ib] = best->Rr;
  t[ib] = best->tr;
  RegSet reg = {ia, ib};
  double f = f0;
  Eigen::Vector2d kd = Eigen::Vector2d::Zero();
  // Kc follows the adjusted focal length and is what triangulation and PnP use; K keeps f0 and
  // supplies the principal points.
  std::vector<Mat3> Kc = K;
  // U starts equal to keys, which is consistent while kd is zero; step 11 replaces it with
  // undistorted points.
  std::vector<Points2d> U(n);
  std::vector<Points2d> keys(n);  // as detected: what the adjustment observes
  for (int i = 0; i < n; ++i) U[i] = keys[i] = keys_of(feats[i]);
  const size_t nt = tracks.size();
  // has, not the value in X, decides whether a track is in the model; rows start as NaN and are
  // filled by tri_new.
  Points3 X = Points3::Constant((Eigen::Index)nt, 3, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::uint8_t> has(nt, 0);
  // Built once and never updated: it keeps observations later removed as outliers.
  std::vector<std::map<std::int64_t, int>> obs_img(n);
  for (size_t tt = 0; tt < nt; ++tt)
    for (const auto& [i, k] : tracks[tt]) obs_img[(size_t)i][(std::int64_t)tt] = k;

  // 5. Tracks not yet in the model, optionally only those photograph `only_cam` sees.
  auto tri_new = [&](std::optional<int> only_cam) -> long long {
    std::vector<std::int64_t> ids;
    for (size_t tt = 0; tt < nt; ++tt) {
      // Tracks already in the model are passed over, so their points are not moved here.
      if (has[tt]) continue;
      int in_reg = 0;
      bool sees = !only_cam;
      for (const auto& ob : tracks[tt]) {
        if (reg.count(ob.first)) ++in_reg;
        if (only_cam && ob.first == *only_cam) sees = true;
      }
      // A point needs two registered views. With only_cam the track must also be seen by the
      // photograph just added, as the other tracks gained no new view.
      if (in_reg >= 2 && sees) ids.push_back((std::int64_t)tt);
    }
    if (ids.empty()) return 0;
    const TriResult tr = triangulate(ids, tracks, U, reg, R, t, Kc, 1.5, 6.0);
    long long added = 0;
    for (size_t a = 0; a < ids.size(); ++a)
      if (tr.ok[a]) {
        X.row(ids[a]) = tr.X.row((Eigen::Index)a);
        has[(size_t)ids[a]] = 1;
        ++added;
      }
    return added;
  };

  // 6. One adjustment over the registered photographs, the unit of length restored.
  // Each photograph keeps its own principal point (stored sizes may differ).
  std::vector<double> cx(n), cy(n);
  for (int i = 0; i < n; ++i) {
    cx[i] = K[i](0, 2);
    cy[i] = K[i](1, 2);
  }
  BundleResult last;
  // Works on the shared state by reference. Afterwards R, t, X, f, kd and Kc agree with one
  // another, and last holds the errors of this adjustment.
  auto ba = [&](bool est_f, bool est_k, double scale_loss, int nfev) {
    BundleInput in;
    in.R = &R;
    in.t = &t;
    in.reg.assign(reg.begin(), reg.end());
    in.anchor = ia;
    in.f = f;
    in.k = kd;
    in.tracks = &tracks;
    in.X = &X;
    in.has = &has;
    in.keys = &keys;
    in.cx = cx;
    in.cy = cy;
    in.est_f = est_f;
    in.est_k = est_k;
    in.loss_scale = scale_loss;
    in.max_nfev = nfev;
    in.progress = host.progress;
    last = bundle(in);
    f = last.f;
    kd = last.k;
    // Later PnP and triangulation read Kc and would use an outdated focal length without this.
    for (Mat3& k : Kc) k(0, 0) = k(1, 1) = f;
    // Only ia is held during the adjustment, which leaves the overall scale free. Dividing t and X
    // by the distance between the first two centres brings it back to 1: a distance of 2 gives s =
    // 0.5. R X + t scales as a whole, so projections and the pixel errors in last do not change.
    // The lower bound avoids a division by zero.
    const double d = (cam_center(R[ib], t[ib]) - cam_center(R[ia], t[ia])).norm();
    const double s = 1.0 / std::max(d, 1e-12);
    for (Vec3& v : t) v *= s;
    X *= s;
  };

  // 7. Start of the model.
  say("Tam giác hóa ban đầu: " + std::to_string(tri_new(std::nullopt)) + " điểm");
  ba(false, false, 4.0, 20);
  // last must come from the adjustment just run, since its rows name the image and track each
  // error belongs to.
  drop_outliers(tracks, has, last.err, last.oc, last.ot, 8.0);

  // 8. Registration, one photograph per iteration.
  for (;;) {
    if (host.stop_requested()) throw RuntimeError(kCancelled);
    // Counted afresh on every round, because each registration changes which tracks have points.
    std::vector<std::pair<long long, int>> cand;
    for (int c = 0; c < n; ++c) {
      if (reg.count(c) || !feats[c].present) continue;
      long long s = 0;
      for (const auto& [tt, k] : obs_img[c])
        if (has[(size_t)tt]) ++s;
      if (s >= 15) cand.emplace_back(s, c);
    }
    if (cand.empty()) break;
    // Most shared points first, ties to the higher index: (40, 2), (40, 5) and (55, 1) are tried
    // as photographs 1, 5, 2.
    std::sort(cand.begin(), cand.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    bool registered = false;
    for (const auto& [s, c] : cand) {
      // The map runs in ascending track order, so obj and img get their rows in the same order for
      // the same model.
      std::vector<std::int64_t> tts;
      for (const auto& [tt, k] : obs_img[c])
        if (has[(size_t)tt]) tts.push_back(tt);
      const int m = (int)tts.size();
      cv::Mat obj(m, 3, CV_64F), img(m, 2, CV_64F);
      for (int a = 0; a < m; ++a) {
        for (int q = 0; q < 3; ++q) obj.at<double>(a, q) = X(tts[a], q);
        const int k = obs_img[c].at(tts[a]);
        if (k < 0 || k >= U[c].rows()) throw IndexError("key point index out of range");
        img.at<double>(a, 0) = U[c](k, 0);
        img.at<double>(a, 1) = U[c](k, 1);
      }
      cv::Mat Kcv;
      cv::eigen2cv(Kc[c], Kcv);
      cv::Mat rv, tv, inl;
      // Seeding per photograph keeps the state of OpenCV's generator from depending on earlier
      // calls.
      cv::setRNGSeed(fennik::pair_seed(c, c));
      const bool okp = cv::solvePnPRansac(obj, img, Kcv, cv::noArray(), rv, tv, false, 4000, 8.0,
                                          0.9999, inl, cv::SOLVEPNP_EPNP);
      const int ninl = inl.empty() ? 0 : (int)inl.total();
      // A failure only moves on to the next candidate. The photograph is tried again in a later
      // round if another one gets registered and it still sees enough points.
      if (!okp || inl.empty() || ninl < 12) {
        say("  ảnh " + std::to_string(c) + ": PnP thất bại (" + std::to_string(ninl) + "/" +
            std::to_string(m) + " điểm trong)");
        continue;
      }
      // inl holds row numbers of the RANSAC inliers. The refinement sees only those rows and
      // starts from the pose in rv and tv, which it overwrites.
      cv::Mat oi(ninl, 3, CV_64F), ii(ninl, 2, CV_64F);
      for (int a = 0; a < ninl; ++a) {
        const int r = inl.at<int>(a);
        obj.row(r).copyTo(oi.row(a));
        img.row(r).copyTo(ii.row(a));
      }
      cv::solvePnPRefineLM(oi, ii, Kcv, cv::noArray(), rv, tv);
      cv::Mat Rm;
      cv::Rodrigues(rv, Rm);
      cv::cv2eigen(Rm, R[c]);
      t[c] = Vec3(tv.at<double>(0), tv.at<double>(1), tv.at<double>(2));
      // The pose must be in R and t and the photograph in reg before tri_new runs, as it counts
      // registered views and triangulates with their poses.
      reg.insert(c);
      const long long nnew = tri_new(c);
      say("Đăng ký ảnh " + std::to_string(c) + " (" + std::to_string(ninl) + "/" +
          std::to_string(m) + " điểm trong), thêm " + std::to_string(nnew) + " điểm; " +
          std::to_string(reg.size()) + "/" + std::to_string(n) + " ảnh");
      // The focal length is held with three photographs and freed from the fourth on. The radial
      // terms stay zero throughout this loop, which is why PnP can go without distortion
      // coefficients.
      ba(reg.size() > 3, false, 2.0, 30);
      drop_outliers(tracks, has, last.err, last.oc, last.ot, 6.0);
      registered = true;
      // One success ends the round, so the remaining candidates are ranked again on the adjusted
      // model.
      break;
    }
    // Every candidate failed on an unchanged model, so another round would repeat the same
    // attempts.
    if (!registered) break;
  }

  // 9. After the loop.
  if (reg.size() < 3) throw RuntimeError(kOnlyPair);
  // Photographs left out are reported, not treated as an error.
  if ((int)reg.size() < n) {
    std::vector<int> miss;
    for (int i = 0; i < n; ++i)
      if (!reg.count(i)) miss.push_back(i);
    say("  Không đăng ký được " + std::to_string(n - (int)reg.size()) +
        " ảnh (quá ít điểm chung): " + int_list(miss));
  }

  // 10. Final adjustments with the intrinsics free and adaptive outlier passes.
  ba(true, true, 1.5, 40);
  for (int pass = 0; pass < 2; ++pass) {
    // The threshold is taken anew from the latest errors, and each removal is followed by an
    // adjustment, so last, f and kd describe the observations that remain.
    const double thr = adaptive_threshold(last.err);
    const long long nd = drop_outliers(tracks, has, last.err, last.oc, last.ot, thr);
    say("  Lọc ngoại lệ (ngưỡng " + py_format(thr, ".2f") + "px): bỏ " + std::to_string(nd) +
        " quan sát");
    ba(true, true, 1.0, 30);
  }

  // 11. Final triangulation on undistorted key points.
  const std::vector<double> kv = {kd(0), kd(1)};
  // triangulate gets Kc but no radial terms, so the distortion now in kd has to be taken out of
  // the key points first. Changing U this late cannot affect the adjustments, which read keys.
  for (int i = 0; i < n; ++i)
    if (feats[i].present) U[i] = fennik::undistort_pts(keys[i], K[i], f, kv);
  // Points added here are not adjusted afterwards and have no entry in last.err.
  const long long added = tri_new(std::nullopt);
  say("  Tam giác hóa lại các track chưa dùng: thêm " + std::to_string(added) + " điểm");

  // 12. Result.
  ObjectReconstruction out;
  out.reg.assign(reg.begin(), reg.end());
  std::vector<std::int64_t> ids;
  for (size_t tt = 0; tt < nt; ++tt)
    if (has[tt]) ids.push_back((std::int64_t)tt);
  // Sized for all photographs: unregistered ones get the identity and a zero centre, so readers
  // must go by out.reg.
  out.Rwc.resize(n);
  out.C.resize(n, 3);
  for (int i = 0; i < n; ++i) {
    out.Rwc[i] = R[i].transpose();
    out.C.row(i) = cam_center(R[i], t[i]).transpose();
  }
  out.f = f;
  out.k = kd;
  out.X.resize((Eigen::Index)ids.size(), 3);
  // Runs parallel to the rows of out.X: with has = {1, 0, 1}, row 1 is track 2.
  std::vector<Track> kept;
  for (size_t a = 0; a < ids.size(); ++a) {
    out.X.row((Eigen::Index)a) = X.row(ids[a]);
    kept.push_back(tracks[(size_t)ids[a]]);
  }
  TrackStats st = track_stats(out.X, kept, out.C, reg);
  out.err = last.err;
  // K still carries the starting focal length f0; the adjusted one is in out.f.
  out.K = K;
  out.info = info;
  out.nobs = std::move(st.nobs);
  out.ang = std::move(st.ang);
  return out;
}

}  // namespace velmora::tolvane
