#pragma once
// The reconstruction as it leaves the driver, and its archive "fennik.npz": 27 entries in
// a fixed order with fixed element types, read by the orthophoto, control-point and
// dense steps.
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/facts.hpp"
#include "base/npz.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/types.hpp"
#include "scene/reconstruction.hpp"

namespace velmora::fennik {

using PointRows = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// A retained resection of the weak-camera rescue: matched points and their median error.
struct PnpFigure {
  int cam = 0;
  long long n = 0;
  double e = 0.0;
};

// What the last solve with control points left: per point shift, and the shared height
// offset when the summary carries one.
struct ControlFit {
  std::vector<double> shift;
  std::optional<double> dz;
};

// The driver's state at the end of a run.
struct ResultInput {
  std::vector<scene::Camera> cams;
  CamParams cam;  // n x 6: rotation vector (rad), centre correction (m)
  double sf = 0.0;
  std::vector<double> k;
  PointRows pts;                      // final points, local frame
  std::vector<long long> track_lens;  // length of each final track
  std::vector<double> err;            // per observation of the last solve, px
  std::vector<long long> oc;          // camera of each observation
  std::vector<PnpFigure> pnp;         // in the order the rescue kept them
  long long reg_min_obs = 30;
  std::optional<std::vector<std::string>> prep_names;  // control points in the solve
  std::optional<ControlFit> gba;
  std::string lidar_json;  // empty: no height-control report
  double zshift = 0.0;     // height shift from the height-control report
  long long n_ba = 0;
  std::optional<double> thr_a;
  bool uncal = false;
  Eigen::Vector2d origin = Eigen::Vector2d::Zero();
  long long epsg = 0;
};

// What a run leaves: the reconstruction (final poses with the height shift, f = K(0,0)
// (1 + sf), the shared distortion on every camera, the points, the frame, the cameras
// positioned by at least the registration count) and the adjustment's figures. dC and
// dw are flat n x 3 in C order.
struct Result {
  scene::Reconstruction scene;
  std::vector<long long> nobs;
  std::vector<double> err_cam;
  double sf = 0.0;
  std::vector<double> dC, dw, err;
  // The distortion terms as the solve left them (also on each camera).
  std::vector<double> k;
  bool uncalibrated = false;
  long long n_tracks_ba = 0, n_points = 0;
  double thr_adaptive = 0.0;
  std::vector<std::int16_t> pt_views;
  double err_rms = 0.0, err_med = 0.0;
  std::vector<std::string> drimble_ba_names;
  std::vector<double> drimble_ba_shift;
  double drimble_ba_dz = 0.0;
  std::string lidar_ctl_json;

  size_t n_cams() const { return scene.size(); }
};

// Final poses, per-camera figures and statistics; the height shift raises X and C but
// not dC. ValueError when the parts disagree in size.
Result build_result(const ResultInput& in);

// The entry names in their fixed order.
extern const std::array<const char*, 27> kResultKeys;

// The element type each entry is stored with ('U' entries: any width).
const char* result_dtype(size_t entry);

// The archive of a result, entries in order.
NpzArchive result_archive(const Result& r);

// What a result dictionary holds beyond the archive, in order: "epsg", "paths" (the
// cameras' paths), "sf", "uncalibrated", "n_tracks_ba", "n_points", "thr_adaptive",
// "err_rms", "err_med" and "drimble_ba_dz".
Facts result_figures(const Result& r);

// How a host's value becomes entry `entry` of an archive: texts as they are (an empty
// array of any kind as text of width 1), numbers cast to the entry's element type within
// their kind (a float never becomes an integer silently).
struct EntryConversion {
  enum How { AsIs, EmptyText, Cast } how = AsIs;
  std::string dtype;  // EmptyText and Cast: the element type to give the value
};
// `kind` is the value's element kind (numpy's letters: b i u f U O ...), `size` its element
// count, `objects` whether it holds objects of the host. ValueError for objects, TypeError
// for values other than text in a text entry.
EntryConversion result_entry_conversion(size_t entry, char kind, size_t size, bool objects);
// The same with numpy's "same_kind" rule decided here: a number is cast only to its own
// kind or one above it (bool, unsigned, signed, float), anything else is a TypeError in
// numpy's words; `name` is the value's element type as numpy names it ("float64", "<U3"),
// `scalar` whether it has no dimensions. A Cast to the value's own element type is no cast
// (AsIs).
EntryConversion result_entry_conversion(size_t entry, char kind, const std::string& name,
                                        size_t size, bool objects, bool scalar = false);

// ValueError unless a reconstruction handed over holds the 27 entries.
void check_result_size(size_t n);

// ValueError unless the archive holds exactly the 27 entries in order, each with its
// element type and a shape that fits the camera and point counts.
void check_result_archive(const NpzArchive& a);

// The file an archive named `out` is written to: ".npz" is appended unless `out`
// already ends with it (numpy's rule).
std::string archive_target(const std::string& out);

// Checks the archive, writes it under a temporary name beside the target and renames it
// over the target. Returns the path written.
std::string write_result_archive(const std::string& out, const NpzArchive& a);

}  // namespace velmora::fennik
