#pragma once
// Features, pairs, pair matches and tracks between Python and the engine.
// - features: a sequence of (keypoints, descriptors) pairs, (None, None) for a
//   photograph without features;
// - pairs: (i, j) tuples; matches: a dict from pair to an (n, 2) integer index array;
// - tracks: sequences of (image, keypoint) observations, of which only the first two
//   entries count.
#include <nanobind/nanobind.h>

#include <vector>

#include "glue/convert/args.hpp"
#include "photo/fennik/triangulation.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// Keypoints or descriptors as a float matrix over a contiguous numpy array's memory
// (converted only when type or layout differ; keypoints stay float64 when they are).
// The owning array is appended to `keep`, which must outlive the matrix.
cv::Mat float_view(nb::handle a, bool keypoints, std::vector<nb::object>& keep);
fennik::ImageFeatures features_from_py(nb::handle entry, std::vector<nb::object>& keep);
std::vector<fennik::ImageFeatures> features_list_from_py(nb::handle seq,
                                                         std::vector<nb::object>& keep);
// Keypoints only (the first element of each pair, None entries allowed), as float64
// copies: what the adjustment and the resection read.
std::vector<fennik::ImageFeatures> keypoints_from_py(nb::handle seq);
// Keypoint views into the arrays of a features sequence (float32 or float64 kept as they
// are, other numbers as float64; None entries and None keypoints give empty views).
fennik::Keypoints keypoint_views(nb::handle seq, std::vector<nb::object>& keep);
// The keypoint count of each entry (0 where its keypoints are None), and whether it has
// keypoints (not None).
std::vector<long long> keypoint_counts(nb::handle seq);
// Keypoints worked on by the engine and handed back in the caller's dtype: a float32
// array is read and given back as float32; any other numbers are read as float64 and the
// result is cast back to the array's own dtype. `mat` is (n, 2) over the read array.
struct DtypeKeypoints {
  explicit DtypeKeypoints(nb::handle pts);
  nb::object back(const cv::Mat& result) const;
  nb::object dtype, array;
  bool f32;
  cv::Mat mat;
};
// A features sequence whose keypoints the engine may move and hands back in each array's
// own dtype: the K of the camera record (in `cams`) of every entry with keypoints, and with
// `read` those keypoints as DtypeKeypoints. `back` gives the (keypoints, descriptors)
// pairs with the `moved` keypoints of those entries (null: the caller's own arrays).
struct DtypeFeatures {
  DtypeFeatures(nb::handle feats, nb::handle cams, bool read);
  nb::list back(const std::vector<fennik::ImageFeatures>* moved) const;
  std::vector<fennik::ImageFeatures> feats;
  std::vector<scene::Camera> cams;

 private:
  std::vector<nb::object> pts_, des_;
  std::vector<DtypeKeypoints> read_;
};
std::vector<bool> has_keypoints(nb::handle seq);
nb::object features_to_py(const fennik::ImageFeatures& f);
nb::list features_list_to_py(const std::vector<fennik::ImageFeatures>& feats);

fennik::Pair pair_from_py(nb::handle p);
nb::object pair_to_py(const fennik::Pair& p);
std::vector<fennik::Pair> pairs_from_py(nb::handle seq);
// The same read in one pass, each pair's own object appended to `objects`.
std::vector<fennik::Pair> pairs_from_py(nb::handle seq, std::vector<nb::object>& objects);
nb::list pairs_to_py(const std::vector<fennik::Pair>& pairs);

fennik::MatchIdx match_idx_from_py(nb::handle a);
nb::object match_idx_to_py(const fennik::MatchIdx& m);
// The dictionary's items in order.
fennik::PairMatches matches_from_py(nb::handle d);
nb::dict matches_to_py(const fennik::PairMatches& m);
// The same keyed by the caller's own objects of `pairs` (as pairs_from_py read them) where a
// matched pair is one of them, its own tuple otherwise.
nb::dict matches_to_py(const fennik::PairMatches& m, const std::vector<fennik::Pair>& pairs,
                       const std::vector<nb::object>& objects);

std::vector<fennik::Track> tracks_from_py(nb::handle seq);

// A Python integer (or anything with __index__) as a C++ integer.
inline long long as_index(PyObject* o) {
  PyObject* idx = PyNumber_Index(o);
  if (!idx) throw nb::python_error();
  const long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// A list or tuple borrowed as it is, anything else copied into a list; for reading long
// sequences of small records without a Python call per item.
struct FastSeq {
  PyObject* seq = nullptr;
  FastSeq(PyObject* o, const char* what) {
    seq = PySequence_Fast(o, what);
    if (!seq) throw nb::python_error();
  }
  ~FastSeq() { Py_XDECREF(seq); }
  FastSeq(const FastSeq&) = delete;
  FastSeq& operator=(const FastSeq&) = delete;
  Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(seq); }
  PyObject* operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(seq, i); }
};
nb::list tracks_to_py(const std::vector<fennik::Track>& tracks);

// As arguments (glue/convert/args.hpp): features and keypoint views with the arrays they
// read in place, tracks, pairs and matches.
struct FeaturesArg {
  std::vector<nb::object> keep;
  std::vector<fennik::ImageFeatures> list;
};
struct KeypointsArg {
  std::vector<nb::object> keep;
  fennik::Keypoints views;
};
// Keypoints only, as float64 copies (keypoints_from_py).
struct KeypointList {
  std::vector<fennik::ImageFeatures> list;
};
template <>
inline constexpr auto arg_from<FeaturesArg> = [](nb::handle a) {
  FeaturesArg f;
  f.list = features_list_from_py(a, f.keep);
  return f;
};
template <>
inline constexpr auto arg_from<KeypointsArg> = [](nb::handle a) {
  KeypointsArg k;
  k.views = keypoint_views(a, k.keep);
  return k;
};
template <>
inline constexpr auto arg_from<KeypointList> =
    [](nb::handle a) { return KeypointList{keypoints_from_py(a)}; };
template <>
inline constexpr auto arg_from<std::vector<fennik::Track>> = &tracks_from_py;
template <>
inline constexpr auto arg_from<std::vector<fennik::Pair>> =
    [](nb::handle a) { return pairs_from_py(a); };
template <>
inline constexpr auto arg_from<fennik::PairMatches> = &matches_from_py;

}  // namespace velmora::glue
