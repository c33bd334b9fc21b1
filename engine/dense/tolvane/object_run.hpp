#pragma once
// The object mode's dense driver: photographs taken all round one object become a fused
// coloured cloud ("dam_may.ply"), a mesh and, on request, a textured mesh in one folder.
// It lists and converts the photographs, reconstructs them in the object frame (or reuses
// an archive), stores the archive, chooses the keep region, computes depth maps, cuts them
// to the region, fuses, meshes and hands everything to the mesh finishing.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/tolvane/driver.hpp"
#include "dense/tolvane/finish.hpp"
#include "dense/tolvane/frame.hpp"
#include "dense/tolvane/record.hpp"
#include "dense/tolvane/regions.hpp"
#include "dense/tolvane/settings.hpp"
#include "dense/tolvane/views.hpp"
#include "platform/gpu/device.hpp"
#include "platform/kelvash/kelvash.hpp"
#include "platform/meshing/settings.hpp"

namespace velmora::tolvane {

inline const char* kTooFewPhotos = "Cần ít nhất 3 ảnh.";
inline const char* kNoDevice = "Đám mây điểm dày cần GPU hỗ trợ OpenCL.";
inline const char* kNoFusedPoint = "Không có điểm nào qua bộ lọc nhất quán hình học.";
inline const char* kOldArchive =
    "  fennik.npz không có số ảnh quan sát từng điểm (bản cũ): dùng vùng elip theo hình dạng";

// Fusion maps and masks of a depth set, by image index in the set's order.
using DepthMaps = std::vector<std::pair<int, sorvil::DepthMapsEntry>>;
using Masks = std::vector<std::pair<int, cv::Mat>>;

// The steps a host may replace, each defaulting to the engine's own (engine_run_services).
struct RunServices {
  std::function<std::vector<std::string>(const std::string& folder)> list_images;
  std::function<std::vector<std::string>(const std::vector<std::string>& files,
                                         const std::string& out_folder, const Host& host)>
      convert_all;
  std::function<ObjectReconstruction(const std::vector<std::string>& files, const Host& host)>
      reconstruct;
  std::function<ObjectFrame(const ObjectReconstruction& r, const std::vector<std::string>& paths)>
      normalize_frame;
  std::function<KeepRegion(double rho)> sphere_region;
  std::function<std::optional<KeepRegion>(const Points3& X, const std::vector<std::int32_t>& nobs,
                                          const std::vector<float>& ang, const Progress& progress)>
      vis_region;
  std::function<std::optional<KeepRegion>(const Points3& X, const Progress& progress)> auto_region;
  // The radius factor (the default 0.3 when the points say nothing).
  std::function<double(const Points3& X, const Progress& progress)> auto_roi;
  // The OpenCL devices (empty: none).
  std::function<std::vector<gpu::Device>()> available;
  std::function<sorvil::DepthResult(const ObjectRecord& rec, const std::vector<int>& reg,
                                    long long size, double rho, long long iters, bool multiscale,
                                    const Host& host)>
      depth_pyramid;
  std::function<std::vector<std::uint8_t>(const Points3& P, const KeepRegion& region)> in_region;
  // Fusion of the maps (depth and cost; the normals are not handed on) under the masks.
  std::function<sorvil::FusedCloud(const DepthMaps& maps, const Masks& masks,
                                   const std::vector<std::pair<int, sorvil::View>>& views,
                                   double voxel)>
      fuse;
  std::function<void(const std::string& path, const Points3& xyz, const meshing::Colors& rgb)>
      write_points_ply;
  std::function<std::string(const KeepRegion& region)> roi_text;
  // The closed mesher.
  std::function<ObjectMesh(const std::vector<std::pair<int, sorvil::View>>& views,
                           const std::vector<std::pair<int, cv::Mat>>& dmaps, const Host& host)>
      build_closed;
  // The measured-surface mesher with its fallback to a plain build.
  std::function<ObjectMesh(const std::vector<std::pair<int, sorvil::View>>& views,
                           const std::vector<std::pair<int, cv::Mat>>& dmaps, const Points3& xyz,
                           const meshing::Colors& rgb, double vox, bool smooth,
                           const std::vector<gpu::Device>& devs, const Host& host)>
      mesh_with_fallback;
  // The mesh finishing (its request filled in by the driver).
  std::function<ScanResult(FinishRequest req, const Host& host)> finish;
};

struct RunRequest {
  std::optional<std::string> folder;  // listed when given
  std::vector<std::string> files;     // the photo list otherwise, used as it is
  std::string out_dir;
  long long size = 1600;
  std::optional<double> roi;
  long long iters = 6;
  bool smooth = true, texture = true;
  long long tex_size = 3200;
  bool multiscale = true;
  std::optional<std::string> fennik_in;  // an archive to reuse
  std::string fennik_in_text;            // its text form, for the progress line
  std::string mesher = "kin";
  std::string roi_shape = "hop";
  bool va_lo = false;
  // The text forms of out_dir joined with "dam_may.ply" and "anh_chuyen_doi".
  std::string cloud_text, convert_dir;
};

// The keep region of step "region" (a manual sphere, or the visibility box, ellipsoid or
// Otsu sphere with their fallbacks) for a record.
KeepRegion choose_region(const ObjectRecord& rec, std::optional<double> roi,
                         const std::string& roi_shape, const RunServices& sv, const Settings& s,
                         const Host& host);

// The object-frame length one working pixel covers at the median camera distance:
// unit_dist / (f0 size / max(wh0)).
double pixel_unit(double unit_dist, double f0, long long size, const std::array<double, 2>& wh0);
// The fusion voxel min(0.75 px_unit, rho / 400) and the mesh cell max(1.5 px_unit,
// 2 rho / 600).
double fusion_voxel(double px_unit, double rho);
double mesh_cell(double px_unit, double rho);

// Narrows every mask to the pixels whose object point (the depth lifted through its view)
// lies inside the region; one point array and one region test per view.
void cut_to_region(sorvil::DepthResult& ds, const KeepRegion& region, const RunServices& sv);

// The closed mesher on the meshing depth maps of the views (ValueError for a map without
// its view).
ObjectMesh closed_mesh(const std::vector<std::pair<int, sorvil::View>>& views,
                       const std::vector<std::pair<int, cv::Mat>>& dmaps, const kelvash::Settings& ks,
                       const Progress& progress);

// The whole run. RuntimeError with the texts above; errors of every step pass through;
// whatever was written stays in the folder.
ScanResult run(const RunRequest& req, const RunServices& sv, const Settings& s, const Host& host);

// The engine's own steps. `accepted` are the photo suffixes of the folder listing;
// the finishing, meshers and depth steps use the given settings of their modules.
struct EngineSettings {
  std::set<std::string> exts;
  sorvil::Settings sorvil;
  kelvash::Settings kelvash;
  meshing::Settings meshing;
  texturing::Settings texturing;
  tosmire::Settings tosmire;
};
RunServices engine_run_services(const EngineSettings& es, const Settings& s);

}  // namespace velmora::tolvane
