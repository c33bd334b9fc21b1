/*
 * Carries keypoints, descriptors, image pairs, matches and tracks between Python sequences and the
 * engine's types. Positions matter throughout: an image without features keeps an empty slot, so
 * indices in pairs and tracks still name the right image. Some readers copy, while float_view,
 * features_from_py and keypoint_views return views whose arrays sit in the caller's keep list,
 * which must outlive them. DtypeKeypoints and DtypeFeatures read points for computation and later
 * return the moved points in the dtype they came in.
 */
#include "glue/convert/features.hpp"

#include <nanobind/ndarray.h>

#include <string>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/glue.hpp"
#include "photo/fennik/matching.hpp"

namespace velmora::glue {
using namespace nb::literals;

cv::Mat float_view(nb::handle a, bool keypoints, std::vector<nb::object>& keep) {
  nb::object arr = numpy().attr("asarray")(a);
  // Float64 keypoints keep their precision; other keypoint types, and descriptors of any type,
  // become float32.
  const bool f64 = keypoints && nb::cast<std::string>(arr.attr("dtype").attr("str")) == "<f8";
  arr = numpy().attr("ascontiguousarray")(arr, "dtype"_a = f64 ? "float64" : "float32");
  // Only arrays that are not 2-D are reshaped: six flat keypoint values become 3 x 2, and 256 flat
  // descriptor values become 2 x 128. A 2-D array keeps its columns, whatever their number.
  if (nb::cast<size_t>(arr.attr("ndim")) != 2) arr = arr.attr("reshape")(-1, keypoints ? 2 : 128);
  keep.push_back(arr);
  return mat_view(arr);
}

std::vector<fennik::ImageFeatures> keypoints_from_py(nb::handle seq) {
  std::vector<fennik::ImageFeatures> out;
  for (nb::handle f : seq) {
    fennik::ImageFeatures im;
    if (!f.is_none()) {
      nb::object kp = f[0];
      if (!kp.is_none()) {
        auto v = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(
            numpy().attr("ascontiguousarray")(kp, "dtype"_a = "float64"));
        // An empty flat list gives n = 0 and passes the check below, so the image counts as
        // present with no points. An array with rows must be 2-D with at least two columns.
        const size_t n = v.ndim() == 2 ? v.shape(0) : (v.size() / 2);
        if (n && (v.ndim() != 2 || v.shape(1) < 2))
          throw ValueError("keypoints must be an n x 2 array");
        // Extra columns are stepped over: with an n x 4 array the stride is 4, and point 2 is read
        // from elements 8 and 9.
        const size_t stride = v.ndim() == 2 ? v.shape(1) : 2;
        im.pts = cv::Mat((int)n, 2, CV_64F);
        for (size_t r = 0; r < n; ++r) {
          im.pts.at<double>((int)r, 0) = v.data()[r * stride];
          im.pts.at<double>((int)r, 1) = v.data()[r * stride + 1];
        }
        im.present = true;
      }
    }
    // Entries without keypoints are pushed too, with present unset, so that out[i] still belongs
    // to image i.
    out.push_back(std::move(im));
  }
  return out;
}

fennik::ImageFeatures features_from_py(nb::handle entry, std::vector<nb::object>& keep) {
  fennik::ImageFeatures f;
  if (entry.is_none()) return f;
  nb::object pts = entry[0], des = entry[1];
  // Points without descriptors, or the reverse, count as no features at all; present is set only
  // when both were read.
  if (pts.is_none() || des.is_none()) return f;
  f.pts = float_view(pts, true, keep);
  f.des = float_view(des, false, keep);
  f.present = true;
  return f;
}

std::vector<fennik::ImageFeatures> features_list_from_py(nb::handle seq,
                                                         std::vector<nb::object>& keep) {
  std::vector<fennik::ImageFeatures> out;
  for (nb::handle e : seq) out.push_back(features_from_py(e, keep));
  return out;
}

fennik::Keypoints keypoint_views(nb::handle seq, std::vector<nb::object>& keep) {
  nb::object np = numpy();
  FastSeq fs(seq.ptr(), "feats must be a sequence of (keypoints, descriptors) pairs");
  fennik::Keypoints out((size_t)fs.size());
  for (Py_ssize_t i = 0; i < fs.size(); ++i) {
    nb::handle e(fs[i]);
    if (e.is_none()) continue;
    nb::object kp = e[0];
    if (kp.is_none()) continue;
    nb::object a = np.attr("asarray")(kp);
    std::string kind = nb::cast<std::string>(a.attr("dtype").attr("name"));
    // Float32 and float64 are viewed as they are and need no copy when already contiguous;
    // anything else, such as integer pixels, is widened to float64.
    if (kind != "float32" && kind != "float64") a = a.attr("astype")(np.attr("float64"));
    // Packing comes before the reshape, which can then return a view of the same memory. A flat
    // array of 2n values reads as n points.
    a = np.attr("ascontiguousarray")(a).attr("reshape")(-1, 2);
    if (nb::cast<std::string>(a.attr("dtype").attr("name")) == "float32") {
      auto v = nb::cast<nb::ndarray<const float, nb::c_contig, nb::device::cpu>>(a);
      out[(size_t)i] = fennik::KeypointView::of(v.data(), (std::int64_t)v.shape(0));
    } else {
      auto v = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(a);
      out[(size_t)i] = fennik::KeypointView::of(v.data(), (std::int64_t)v.shape(0));
    }
    // The view stored in out points into this array, so it has to be this final object that is
    // kept, not the caller's original.
    keep.push_back(a);
  }
  return out;
}

// Remembers the caller's dtype and picks the working one: float32 stays float32, and everything
// else is worked on as float64. The matrix is a view into the array member.
DtypeKeypoints::DtypeKeypoints(nb::handle pts) {
  nb::object arr = numpy().attr("asarray")(pts);
  dtype = arr.attr("dtype");
  f32 = nb::cast<std::string>(dtype.attr("str")) == "<f4";
  array = contiguous(arr, f32 ? "float32" : "float64").attr("reshape")(-1, 2);
  mat = mat_view(array);
}

nb::object DtypeKeypoints::back(const cv::Mat& result) const {
  // The pointer reads below take 2n values in one run, so rows must be packed. The result must
  // also have two columns and the element type of mat, as f32 alone decides how its bytes are
  // read.
  const cv::Mat r = result.isContinuous() ? result : result.clone();
  const size_t n = (size_t)r.rows;
  if (f32) {
    const float* p = reinterpret_cast<const float*>(r.data);
    return vec_to_numpy(std::vector<float>(p, p + 2 * n), {n, 2});
  }
  const double* p = reinterpret_cast<const double*>(r.data);
  // Converts back to the remembered dtype with numpy's rules: for integer input a moved 3.7
  // returns as 3. Float64 needs no further copy.
  return f64_array(std::vector<double>(p, p + 2 * n), {n, 2})
      .attr("astype")(dtype, "copy"_a = false);
}

// Feats and cams grow by one for each entry, while read_ grows only for entries that have points,
// and only when read is set. back relies on that difference.
DtypeFeatures::DtypeFeatures(nb::handle feats_in, nb::handle cam_recs, bool read) {
  for (nb::handle e : feats_in) {
    pts_.push_back(e[0]);
    des_.push_back(e[1]);
    fennik::ImageFeatures& f = feats.emplace_back();
    scene::Camera& c = cams.emplace_back();
    if (pts_.back().is_none()) continue;
    // Feats has just grown, so its size less one is the index of this entry. An entry without
    // points keeps a default camera, and its record is not looked up.
    c.K = mat3(cam_recs[feats.size() - 1].attr("K"));
    if (!read) continue;
    // The matrix refers to the array held in read_, so feats can be used only while this object
    // lives.
    f.pts = read_.emplace_back(pts_.back()).mat;
    f.present = true;
  }
}

nb::list DtypeFeatures::back(const std::vector<fennik::ImageFeatures>* moved) const {
  nb::list out;
  // Two counters, because read_ skips entries without points: with points, None, points, the third
  // entry is i = 2 but r = 1. Passing moved therefore requires that the constructor was called
  // with read set. Descriptors go back as the caller's own objects.
  for (size_t i = 0, r = 0; i < pts_.size(); ++i) {
    nb::object pts = pts_[i];
    if (moved && !pts.is_none()) pts = read_[r++].back((*moved)[i].pts);
    out.append(nb::make_tuple(pts, des_[i]));
  }
  return out;
}

nb::object features_to_py(const fennik::ImageFeatures& f) {
  if (!f.present) return nb::make_tuple(nb::none(), nb::none());
  return nb::make_tuple(mat_to_numpy(f.pts), mat_to_numpy(f.des));
}

nb::list features_list_to_py(const std::vector<fennik::ImageFeatures>& feats) {
  nb::list out;
  for (const auto& f : feats) out.append(features_to_py(f));
  return out;
}

fennik::Pair pair_from_py(nb::handle p) { return {nb::cast<int>(p[0]), nb::cast<int>(p[1])}; }
nb::object pair_to_py(const fennik::Pair& p) { return nb::make_tuple(p.first, p.second); }

std::vector<fennik::Pair> pairs_from_py(nb::handle seq) {
  std::vector<fennik::Pair> out;
  for (nb::handle p : seq) out.push_back(pair_from_py(p));
  return out;
}

// Also keeps each caller's pair object at the same index, so that matches_to_py can use those very
// objects as dictionary keys.
std::vector<fennik::Pair> pairs_from_py(nb::handle seq, std::vector<nb::object>& objects) {
  std::vector<fennik::Pair> out;
  for (nb::handle p : seq) {
    out.push_back(pair_from_py(p));
    objects.push_back(nb::borrow(p));
  }
  return out;
}

nb::list pairs_to_py(const std::vector<fennik::Pair>& pairs) {
  nb::list out;
  for (const auto& p : pairs) out.append(pair_to_py(p));
  return out;
}

fennik::MatchIdx match_idx_from_py(nb::handle a) {
  nb::object arr = numpy().attr("ascontiguousarray")(a, "dtype"_a = "int64");
  if (nb::cast<size_t>(arr.attr("size")) == 0) return fennik::MatchIdx(0, 2);
  arr = arr.attr("reshape")(-1, 2);
  const size_t n = nb::cast<size_t>(arr.attr("shape")[0]);
  auto v = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig>>(arr);
  fennik::MatchIdx m((Eigen::Index)n, 2);
  // Copies the flat buffer as it lies, as match_idx_to_py does on the way back; both count on
  // MatchIdx holding the two indices of a row side by side.
  std::copy(v.data(), v.data() + 2 * n, m.data());
  return m;
}

nb::object match_idx_to_py(const fennik::MatchIdx& m) {
  std::vector<std::int64_t> v(m.data(), m.data() + m.size());
  return vec_to_numpy(std::move(v), {(size_t)m.rows(), 2});
}

fennik::PairMatches matches_from_py(nb::handle d) {
  fennik::PairMatches out;
  nb::object items = d.attr("items")();
  for (nb::handle kv : items) out.emplace_back(pair_from_py(kv[0]), match_idx_from_py(kv[1]));
  return out;
}

nb::dict matches_to_py(const fennik::PairMatches& m) {
  nb::dict out;
  for (const auto& [p, idx] : m) out[pair_to_py(p)] = match_idx_to_py(idx);
  return out;
}

nb::dict matches_to_py(const fennik::PairMatches& m, const std::vector<fennik::Pair>& pairs,
                       const std::vector<nb::object>& objects) {
  nb::dict out;
  // For each match entry, its position in pairs; a value of pairs.size() or more means the pair is
  // not among them, and a new tuple becomes the key. Objects must run parallel to pairs, or
  // matches would be filed under the wrong key.
  const std::vector<size_t> at = fennik::positions_in(m, pairs);
  for (size_t e = 0; e < m.size(); ++e)
    out[at[e] < pairs.size() ? objects[at[e]] : pair_to_py(m[e].first)] =
        match_idx_to_py(m[e].second);
  return out;
}

std::vector<fennik::Track> tracks_from_py(nb::handle tracks) {
  FastSeq ts(tracks.ptr(), "tracks must be a sequence of tracks");
  std::vector<fennik::Track> out((size_t)ts.size());
  for (Py_ssize_t t = 0; t < ts.size(); ++t) {
    FastSeq obs(ts[t], "a track must be a sequence of (image, keypoint) pairs");
    fennik::Track& tr = out[(size_t)t];
    tr.reserve((size_t)obs.size());
    for (Py_ssize_t k = 0; k < obs.size(); ++k) {
      FastSeq o(obs[k], "an observation must be an (image, keypoint) pair");
      // The length is checked before the items are indexed; items after the second are ignored.
      if (o.size() < 2) throw ValueError("an observation must be an (image, keypoint) pair");
      tr.emplace_back((int)as_index(o[0]), (int)as_index(o[1]));
    }
  }
  return out;
}

nb::list tracks_to_py(const std::vector<fennik::Track>& ts) {
  nb::list out;
  for (const fennik::Track& t : ts) {
    nb::list tr;
    for (const fennik::Obs& o : t) tr.append(nb::make_tuple(o.first, o.second));
    out.append(tr);
  }
  return out;
}

// None counts as 0 and so does an empty array; has_keypoints tells the two apart, since it is true
// for an empty array.
std::vector<long long> keypoint_counts(nb::handle seq) {
  std::vector<long long> out;
  for (nb::handle e : seq) {
    nb::object pts = e[0];
    out.push_back(pts.is_none() ? 0 : (long long)nb::len(pts));
  }
  return out;
}

std::vector<bool> has_keypoints(nb::handle seq) {
  std::vector<bool> out;
  for (nb::handle e : seq) out.push_back(!nb::borrow(e[0]).is_none());
  return out;
}

}  // namespace velmora::glue
