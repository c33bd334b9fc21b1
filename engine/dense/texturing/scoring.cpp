/*
 * Rates mesh faces against a list of views and keeps the best few views per face. face_geometry
 * turns corners into centres, normals and areas, valid_masks marks usable image pixels, and
 * score_views joins both with the depth maps. Views are taken one after another because they share
 * scratch arrays: a first parallel pass projects the face centres into them, and a second reads
 * them back to test occlusion and fill the face's slots. A last pass sorts the slots, so the
 * candidates are in order only when score_views returns.
 */
#include "dense/texturing/scoring.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::texturing {

namespace {

// One value of a 2-D map as a double; IndexError beyond its rows or columns.
double map_at(const cv::Mat& m, long long r, long long c) {
  // Checked by hand because Mat::at tests its indices only in debug builds.
  if (r < 0 || r >= m.rows)
    throw IndexError("index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                     std::to_string(m.rows));
  if (c < 0 || c >= m.cols)
    throw IndexError("index " + std::to_string(c) + " is out of bounds for axis 1 with size " +
                     std::to_string(m.cols));
  // The type given to at must match the stored depth, or the bytes of neighbouring values would be
  // read as one.
  switch (m.depth()) {
    case CV_8U: return m.at<uint8_t>((int)r, (int)c);
    case CV_8S: return m.at<int8_t>((int)r, (int)c);
    case CV_16U: return m.at<uint16_t>((int)r, (int)c);
    case CV_16S: return m.at<int16_t>((int)r, (int)c);
    case CV_32S: return m.at<int32_t>((int)r, (int)c);
    case CV_32F: return m.at<float>((int)r, (int)c);
    default: return m.at<double>((int)r, (int)c);
  }
}

}  // namespace

long long vertex_index(long long i, long long n) {
  // With n = 5, index -1 becomes 4, while -6 becomes -1 and is refused; the message shows the
  // index as it was given.
  const long long j = i < 0 ? i + n : i;
  if (j < 0 || j >= n)
    throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                     std::to_string(n));
  return j;
}

template <class T>
FaceGeometry<T> face_geometry(const T* V, long long nv, const int32_t* F, long long m) {
  FaceGeometry<T> g;
  g.cen.resize((size_t)m * 3);
  g.nrm.resize((size_t)m * 3);
  g.area.resize((size_t)m);
  for (long long f = 0; f < m; ++f) {
    const T* p[3];
    for (int k = 0; k < 3; ++k) p[k] = V + 3 * vertex_index(F[3 * f + k], nv);
    T e1[3], e2[3];
    for (int a = 0; a < 3; ++a) {
      g.cen[3 * f + a] = ((p[0][a] + p[1][a]) + p[2][a]) / T(3);
      e1[a] = p[1][a] - p[0][a];
      e2[a] = p[2][a] - p[0][a];
    }
    // Cross product of the two edges leaving corner 0. Its length is twice the triangle's area,
    // hence the factor 0.5 below.
    const T n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                    e1[0] * e2[1] - e1[1] * e2[0]};
    const T ln = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
    // The floor keeps a face without area from dividing 0 by 0: its normal becomes the zero vector
    // instead of NaN. The area uses the unfloored length and stays 0.
    const T den = std::max(ln, T(1e-12));
    for (int a = 0; a < 3; ++a) g.nrm[3 * f + a] = n[a] / den;
    g.area[f] = ln * T(0.5);
  }
  return g;
}

// The template's body is in this source file, so other units can link only against the types
// instantiated here.
template FaceGeometry<float> face_geometry(const float*, long long, const int32_t*, long long);
template FaceGeometry<double> face_geometry(const double*, long long, const int32_t*, long long);

MapSet valid_masks(const ViewSet& views, long long erode_px) {
  if (erode_px < 0) throw ValueError("negative dimensions are not allowed");
  // A margin of 4 gives a 9 x 9 kernel; 0 gives 1 x 1, which leaves the mask as it is.
  const int side = (int)(2 * erode_px + 1);
  const cv::Mat k = cv::Mat::ones(side, side, CV_8U);
  MapSet out;
  for (const auto& [id, v] : views) {
    const cv::Mat& bgr = v->bgr;
    cv::Mat raw(bgr.rows, bgr.cols, CV_8U);
    const int ch = bgr.channels();
    for (int r = 0; r < bgr.rows; ++r) {
      const uint8_t* s = bgr.ptr<uint8_t>(r);
      uint8_t* d = raw.ptr<uint8_t>(r);
      for (int c = 0; c < bgr.cols; ++c) {
        uint8_t mx = 0;
        // The largest channel decides, so a pixel of (0, 0, 1) still counts as image data.
        for (int j = 0; j < ch; ++j) mx = std::max(mx, s[c * ch + j]);
        d[c] = mx > 0;
      }
    }
    cv::Mat er;
    if (raw.empty())
      er = raw;
    else
      cv::erode(raw, er, k);
    out.add(id, er);
  }
  return out;
}

Candidates score_views(const VerticesRef& V, const FacesRef& F, const ViewSet& views,
                       const MapSet& depth, const std::vector<long long>& ids,
                       const ScoreOptions& opt, const Progress& progress, const MapSet* valid) {
  const long long nf = F.rows();
  const int K = opt.k_top;
  const FaceGeometry<double> g = face_geometry(V.data(), V.rows(), F.data(), nf);
  Candidates out;
  out.m = nf;
  out.k = K;
  // -1 marks an empty slot. Accepted scores are above 0, so empty slots are filled before a real
  // score is displaced and end up last after sorting.
  out.s.assign((size_t)(nf * K), -1.0f);
  out.l.assign((size_t)(nf * K), -1);

  double mean_fx = 0.0;
  // The same divisor applies to all views, so it sets the level of the scores without changing
  // their ranking.
  for (long long i : ids) mean_fx += views.at(i)->fx();
  if (!ids.empty()) mean_fx /= (double)ids.size();

  std::vector<double> zc((size_t)nf), cosv((size_t)nf), uu((size_t)nf), vv((size_t)nf);
  std::vector<uint8_t> okv((size_t)nf);
  // Centres and normals by coordinate, so that the pass over the faces of a view runs on
  // whole vectors.
  std::vector<double> gx((size_t)nf), gy((size_t)nf), gz((size_t)nf), hx((size_t)nf),
      hy((size_t)nf), hz((size_t)nf);
  for (long long f = 0; f < nf; ++f) {
    gx[(size_t)f] = g.cen[(size_t)(3 * f)];
    gy[(size_t)f] = g.cen[(size_t)(3 * f + 1)];
    gz[(size_t)f] = g.cen[(size_t)(3 * f + 2)];
    hx[(size_t)f] = g.nrm[(size_t)(3 * f)];
    hy[(size_t)f] = g.nrm[(size_t)(3 * f + 1)];
    hz[(size_t)f] = g.nrm[(size_t)(3 * f + 2)];
  }
  // A face whose corners may come within 1.0 of a camera's plane (its centre nearer than
  // its farthest corner) has its corners' depths checked there: a corner at or behind
  // the plane projects to no pixel, and its chart would have no bounds.
  std::vector<double> rad((size_t)nf);
  const long long nv = V.rows();
  for (long long f = 0; f < nf; ++f) {
    double r = 0;
    for (int k = 0; k < 3; ++k) {
      const long long p = vertex_index(F(f, k), nv);
      r = std::max(r, std::sqrt(std::pow(V(p, 0) - gx[(size_t)f], 2) + std::pow(V(p, 1) - gy[(size_t)f], 2) +
                                std::pow(V(p, 2) - gz[(size_t)f], 2)));
    }
    rad[(size_t)f] = r;
  }
  // Faces are scored in chunks on the workers: each face's slots are its own and every
  // value is computed from that face alone, so the result does not depend on the workers.
  const size_t chunk = 1 << 14, nchunks = ((size_t)nf + chunk - 1) / chunk;
  const int w = nf >= (1 << 18) ? std::min(8, usable_cpus()) : 1;
  // The last chunk stops at the face count: 40000 faces make 3 chunks, and the third ends at 40000
  // instead of 49152.
  auto chunk_end = [&](size_t b) { return std::min((long long)((b + 1) * chunk), nf); };
  std::vector<long long> first_bad(nchunks);
  // char rather than bool, since vector<bool> packs flags into shared words and workers writing
  // neighbouring chunks would race.
  std::vector<char> chunk_good(nchunks);
  const size_t nids = ids.size();
  for (size_t n = 0; n < nids; ++n) {
    const long long i = ids[n];
    const sorvil::View& v = *views.at(i);
    const Eigen::Matrix3d& R = v.Rcw();
    const Eigen::Vector3d& C = v.C();
    const double fx = v.fx(), fy = v.fy(), cx = v.cx(), cy = v.cy();
    const double wlim = v.w - 3, hlim = v.h - 3, min_cos = opt.min_cos;
    const double C0 = C[0], C1 = C[1], C2 = C[2];
    const double r00 = R(0, 0), r10 = R(1, 0), r20 = R(2, 0), r01 = R(0, 1), r11 = R(1, 1),
                 r21 = R(2, 1), r02 = R(0, 2), r12 = R(1, 2), r22 = R(2, 2);
    std::fill(chunk_good.begin(), chunk_good.end(), 0);
    parallel_for(nchunks, w, [&](size_t b) {
      double* __restrict zp = zc.data();
      double* __restrict up = uu.data();
      double* __restrict vp = vv.data();
      double* __restrict cp = cosv.data();
      uint8_t* __restrict op = okv.data();
      bool any = false;
      for (long long f = (long long)(b * chunk); f < chunk_end(b); ++f) {
        const double d0 = gx[(size_t)f] - C0, d1 = gy[(size_t)f] - C1, d2 = gz[(size_t)f] - C2;
        const double dist = std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
        // The offset is multiplied by the columns of R, that is by R transposed, giving camera
        // coordinates with z as the depth.
        const double x = d0 * r00 + d1 * r10 + d2 * r20;
        const double y = d0 * r01 + d1 * r11 + d2 * r21;
        const double z = d0 * r02 + d1 * r12 + d2 * r22;
        const double u = fx * x / z + cx;
        const double w_ = fy * y / z + cy;
        // The absolute value makes the winding of a face irrelevant; the floor on the distance
        // avoids dividing by zero at the camera centre.
        const double cs =
            std::abs((hx[(size_t)f] * d0 + hy[(size_t)f] * d1) + hz[(size_t)f] * d2) / std::max(dist, 1e-9);
        zp[f] = z;
        up[f] = u;
        vp[f] = w_;
        cp[f] = cs;
        // Single & evaluates all tests without branching. The divisions by z have already run, but
        // a z of 0 or a NaN fails the comparisons here.
        op[f] = (z > 1.0) & (u >= 2) & (w_ >= 2) & (u < wlim) & (w_ < hlim) & (cs > min_cos);
        // No corner's depth can be below z - rad. With z = 5 and rad = 2 the corners are at least
        // 3 deep and need no check; with z = 2.5 they might be at 0.5.
        if (op[f] && z - rad[(size_t)f] <= 1.0)
          for (int k = 0; k < 3; ++k) {
            const long long p = vertex_index(F(f, k), nv);
            const double e0 = V(p, 0) - C0, e1 = V(p, 1) - C1, e2 = V(p, 2) - C2;
            // Written as a negation so that a NaN depth also rejects the face.
            if (!(e0 * r02 + e1 * r12 + e2 * r22 > 1.0)) op[f] = 0;
          }
        any |= (bool)op[f];
      }
      chunk_good[b] = any;
    });
    // Leaving before the lookups means a view that no face projects into needs neither a depth map
    // nor a mask.
    if (std::find(chunk_good.begin(), chunk_good.end(), 1) == chunk_good.end()) continue;
    const cv::Mat& dm = depth.at(i);
    const cv::Mat* vm = valid ? &valid->at(i) : nullptr;
    auto inside = [](const cv::Mat& m, long long r, long long c) {
      return r >= 0 && r < m.rows && c >= 0 && c < m.cols;
    };
    parallel_for(nchunks, w, [&](size_t b) {
      bool any_good = false;
      first_bad[b] = -1;
      for (long long f = (long long)(b * chunk); f < chunk_end(b); ++f) {
        if (!okv[(size_t)f]) continue;
        const long long r = (long long)std::nearbyint(vv[(size_t)f]);
        const long long col = (long long)std::nearbyint(uu[(size_t)f]);
        if (!inside(dm, r, col) || (vm && !inside(*vm, r, col))) {
          first_bad[b] = f;  // raised below, from the first such face in face order
          break;
        }
        const double dz = map_at(dm, r, col);
        // A depth of 0 or less hides nothing. With tol 1.5 and a map depth of 10, a face at 11.4
        // is kept and one at 11.6 is dropped.
        bool occl = dz > 0 && zc[(size_t)f] > dz + opt.tol;
        if (vm) occl = occl || map_at(*vm, r, col) == 0;
        if (occl) continue;
        // c * sqrt(c) is c^1.5. For cos 0.64, fx 1000, z 5 and mean fx 1000: 0.512 * 200 / 1000 =
        // 0.1024.
        const float sc = (float)(cosv[(size_t)f] * std::sqrt(cosv[(size_t)f]) * (fx / zc[(size_t)f]) / mean_fx);
        if (!(sc > 0)) continue;
        any_good = true;
        float* row = &out.s[(size_t)f * K];
        int mins = 0;
        // The first of equally low slots is taken, so slots {0.3, -1, -1, -1} receive a new 0.2 in
        // slot 1.
        for (int j = 1; j < K; ++j)
          if (row[j] < row[mins]) mins = j;
        if (sc > row[mins]) {
          row[mins] = sc;
          out.l[(size_t)f * K + mins] = (int32_t)i;
        }
      }
      chunk_good[b] = any_good;
    });
    // Chunks cover ascending faces and stop at their first bad one, so going through them in order
    // raises the same error for any number of workers.
    for (size_t b = 0; b < nchunks; ++b)
      if (first_bad[b] >= 0) {
        const size_t f = (size_t)first_bad[b];
        const long long r = (long long)std::nearbyint(vv[f]), col = (long long)std::nearbyint(uu[f]);
        map_at(dm, r, col);
        if (vm) map_at(*vm, r, col);
      }
    if (std::find(chunk_good.begin(), chunk_good.end(), 1) == chunk_good.end()) continue;
    if ((n + 1) % 20 == 0)
      report(progress, "  Chấm điểm ảnh cho từng mặt " + std::to_string(n + 1) + "/" +
                           std::to_string(nids));
  }

  // Best first; each score keeps its view id.
  parallel_for(nchunks, w, [&](size_t b) {
    std::vector<int> order((size_t)K);
    std::vector<float> ts((size_t)K);
    std::vector<int32_t> tl((size_t)K);
    for (long long f = (long long)(b * chunk); f < chunk_end(b); ++f) {
      float* s = &out.s[(size_t)f * K];
      int32_t* l = &out.l[(size_t)f * K];
      std::iota(order.begin(), order.end(), 0);
      // Sorting indices moves scores and ids together: {0.2, 0.5, -1, 0.4} gives the order 1, 3,
      // 0, 2. Equal scores keep their slot order. The temporaries are needed because s and l are
      // still being read while the sorted values are gathered.
      std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return s[p] > s[q]; });
      for (int j = 0; j < K; ++j) {
        ts[(size_t)j] = s[order[(size_t)j]];
        tl[(size_t)j] = l[order[(size_t)j]];
      }
      std::copy(ts.begin(), ts.end(), s);
      std::copy(tl.begin(), tl.end(), l);
    }
  });
  return out;
}

}  // namespace velmora::texturing
