#pragma once
// The cloud's mesh and texture stages: the 3D mesh of the meshing grids (or the 2.5D mesh
// of a DSM), its PLY file in world coordinates, and on request the texture of a
// simplified copy with the photographs at the texture's own resolution, each step one
// entry of a table whose defaults are the engine's own modules.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/cloud_run.hpp"
#include "dense/pendrake/settings.hpp"
#include "dense/sorvil/settings.hpp"
#include "dense/texturing/settings.hpp"
#include "dense/texturing/texture.hpp"
#include "platform/meshing/mesh.hpp"
#include "photo/lumarch/image_cache.hpp"
#include "platform/meshing/settings.hpp"

namespace velmora::sorvil {

using Grids = std::vector<std::pair<int, cv::Mat>>;

// A DSM as the meshers read it: heights (CV_32F) and the support twice, as "> 0" and as
// its values cast to bytes (the water step reads the latter).
struct MeshDsm {
  double x0 = 0, y1 = 0, res = 0;
  cv::Mat Z, support, support_u8;  // CV_32F, CV_8U 0/1, CV_8U
};

// A built mesh: local vertices, faces, vertex colours and normals, and the builder's time.
struct CloudMesh {
  meshing::Verts V;
  meshing::Faces F;
  meshing::Colors rgb;
  meshing::Normals normals;
  Fact seconds;
};

// What a mesher reports besides the mesh: the smoothing in effect and why it was skipped
// (none: it was not).
struct MeshChoice {
  CloudMesh mesh;
  Fact smooth, skipped;
};

// The 3D mesher's inputs.
struct Mesh3dCall {
  const CloudResult* cloud = nullptr;
  const Host* host = nullptr;
  const Grids* dmaps = nullptr;
  const std::optional<Grids>* wmaps = nullptr;
  double voxel = 0.5;
  bool smooth = true;
  bool smooth_given = true;  // the request's flag, reported when nothing was skipped
  const MeshDsm* dsm = nullptr;  // null: none
};

// The texturer's inputs.
struct TextureCall {
  const CloudDepth* depth = nullptr;  // the views
  const Host* host = nullptr;
  const meshing::Verts* V = nullptr;
  const meshing::Faces* F = nullptr;
  const meshing::Colors* rgb = nullptr;
  const Grids* dmaps = nullptr;
  const Grids* occluders = nullptr;
  texturing::Hires hires;  // empty: none
  double hires_scale = 1.0;
  double max_atlas_px = 0;
};

// The replaceable steps, in the order the stages take them.
struct MeshServices {
  // The DSM with the water level in its wet cells.
  std::function<MeshDsm(const MeshDsm&, const WaterGrid&)> water_dsm;
  // The 2.5D mesh of the DSM seen from the depth set's views (pendrake's build).
  std::function<MeshChoice(const MeshDsm&, const std::vector<std::pair<int, View>>& views, const Host&)>
      mesh_25d;
  // The 3D mesh with smoothing where a device fits it (mesh_with_fallback).
  std::function<MeshChoice(const Mesh3dCall&)> mesh_3d;
  // The PLY file of the mesh with `world` vertices; its size in bytes.
  std::function<long long(const std::string& path, const meshing::Verts& world, const CloudMesh&)>
      write_ply;
  std::function<Fact(const CloudMesh&)> boundary_length;
  // At most `n` triangles (the mesh as it is when it has no more).
  std::function<meshing::Mesh(const CloudMesh&, long long n)> simplify;
  std::function<meshing::Colors(const meshing::Verts&, const CloudResult&)> vertex_colors;
  // The photographs at `res` metres a pixel.
  std::function<texturing::Hires(double res)> hires;
  // The occluder depth of each map of the depth set.
  std::function<Grids(const CloudDepth&)> occluder_depth;
  std::function<double()> atlas_max_px;
  std::function<texturing::TextureResult(const TextureCall&)> texture_mesh;
  std::function<void(const std::string& dir, const texturing::TextureResult&, const Eigen::Vector3d& origin)>
      write_obj;
  std::function<void(const std::string& dir, const texturing::TextureResult&)> viewer_pack;
};

struct MeshRequest {
  std::optional<MeshDsm> dsm;  // the DSM handed in
  bool mesh = false;           // build a mesh at all
  std::string mesh_path;
  bool mode_25d = false;  // mesh_mode "25d" (with a DSM: the 2.5D mesh)
  double mesh_voxel = 0.5;
  bool smooth = true;
  bool dev = false;  // report the open boundary
  std::optional<std::string> texture_dir;
  long long texture_tris = 2000000;
  std::optional<double> texture_res;     // none: the photographs' own
  std::optional<double> texture_max_px;  // none: the machine's
  // Every view of the depth set, in its order, for the 2.5D mesh (empty: the cloud's).
  std::vector<std::pair<int, View>> views_25d;
  // Camera heights and focal lengths of the record (the photographs' ground resolution).
  std::vector<double> cam_z, f;
};

// The machine-independent defaults: meshing's, texturing's and sorvil's own modules.
// `device_memory` lists the devices' memory sizes for the smoothing test; `free_bytes`
// the free memory the atlas may take; `photos` the photograph source at a resolution.
struct MeshEngine {
  meshing::Settings meshing;
  pendrake::Settings pendrake;
  texturing::Settings texturing;
  std::function<std::vector<unsigned long long>()> device_memory;
  std::function<double()> free_bytes;
  std::function<texturing::Hires(double res)> photos;
};
MeshServices engine_mesh_services(const MeshEngine& e);

// The photographs of `ps` decoded for a `res` metre cell, undistorted, one at a time and
// none kept (a cache of one byte), as the texture reads them.
texturing::Hires photo_hires(lumarch::PhotoSet ps, double res);

// The median ground sample distance of the photographs (camera height over the ground
// level `zg`, over the focal length), numpy's median (NaN without photographs).
double native_gsd(const std::vector<double>& cam_z, const std::vector<double>& f, double zg);

// The sizes of a folder's entries (os.scandir's, following links), in bytes.
long long folder_bytes(const std::string& dir);

// After the cloud: the DSM's water step (with a DSM and a water grid), then, with
// req.mesh, the mesh stage and, with a texture folder, the texture stage; their
// statistics appended to c.info, progress lines as they go.
void mesh_stages(CloudResult& c, const CloudRequest& creq, const MeshRequest& req,
                 const MeshServices& sv, const Settings& s, const Host& host);

}  // namespace velmora::sorvil
