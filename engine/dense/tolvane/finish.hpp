#pragma once
// The tail of an object scan: small disconnected fragments removed from the raw mesh,
// holes filled on request, the mesh files, the texture and the scan's result; and the
// fused cloud's point file.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "base/host.hpp"
#include "dense/texturing/settings.hpp"
#include "dense/texturing/texture.hpp"
#include "dense/texturing/types.hpp"
#include "dense/tolvane/geometry.hpp"
#include "dense/tolvane/record.hpp"
#include "platform/meshing/mesh.hpp"
#include "platform/tosmire/tosmire.hpp"

namespace velmora::tolvane {

// A mesh as the meshers hand it over: V (n x 3), F (m x 3), rgb (R, G, B per vertex) and
// normals (per vertex; another row count is carried along as it is).
struct ObjectMesh {
  meshing::Verts V;
  meshing::Faces F;
  meshing::Colors rgb;
  meshing::Normals normals;
};

// ---------------------------------------------------------------- fragments

// What fragment removal keeps. Fragments are the connected components of the vertex
// graph of the faces' sides, labelled in the order of their lowest vertex; a face takes
// the label of its first vertex.
struct FragmentCut {
  std::vector<std::uint8_t> keep;         // per face
  std::vector<std::int64_t> vertices;     // surviving old vertex indices, ascending
  std::vector<std::int64_t> new_index;    // per old vertex: its new index, -1 when dropped
  long long fragments = 0, faces = 0;     // fragments and faces removed
};

// The fragments kept: those with at least e^thr faces (thr the Otsu split of the log face
// counts; every one when it is not finite), at least 5 % of all faces, or the most faces
// (the lowest label among equals). Nothing when nothing goes (no face, one fragment with
// faces, or every fragment kept); otherwise one line "  Bỏ ..." to `progress`.
// `F` holds 3m vertex indices; ValueError for one outside [0, n).
std::optional<FragmentCut> fragment_cut(long long n, std::span<const std::int64_t> F,
                                        const Progress& progress);

// The mesh without its small fragments, vertices re-indexed in ascending old order; V,
// rgb and normals that hold one row per vertex shrink with them, other row counts stay.
// Nothing: the mesh stays as it is.
std::optional<ObjectMesh> drop_fragments(const ObjectMesh& mesh, const Progress& progress);

// ---------------------------------------------------------------- the point file

// The fused cloud as a binary little-endian PLY of x, y, z (float32) and red, green, blue
// (uchar) per point, no faces: a header of 174 bytes plus the digits of N, then 15 bytes
// per point. Written to a temporary name beside `path` and renamed over it. ValueError
// for rows that differ (nothing is touched); OSError naming the file.
void write_points_ply(const std::string& path, const Eigen::Ref<const Points3>& xyz,
                      const Eigen::Ref<const meshing::Colors>& rgb);
// The file's bytes.
std::string points_ply_bytes(const Eigen::Ref<const Points3>& xyz,
                             const Eigen::Ref<const meshing::Colors>& rgb);

// ---------------------------------------------------------------- finishing

struct HoleFill {
  bool filled = false;
  ObjectMesh mesh;                    // the filled mesh when `filled`
  std::vector<std::uint8_t> patched;  // per face of the filled mesh: made by the filling
};

// The marking colours of the vertices of patched faces: 0.5 x own + 0.5 x (255, 0, 200),
// truncated toward zero; other vertices keep theirs.
meshing::Colors marked_colours(const meshing::Colors& rgb, const meshing::Faces& F,
                               const std::vector<std::uint8_t>& patched);

// Faces above which the texture is made on a simplified copy.
inline constexpr long long kTextureFaces = 2000000;

// What the texturing step gets besides the mesh.
struct TextureCall {
  const texturing::ViewSet* views = nullptr;
  const texturing::MapSet* dmaps = nullptr;
  const meshing::Colors* vertex_rgb = nullptr;
  const texturing::TexturePatch* patch = nullptr;  // null: none
  double cell = 6.0, tol = 0.5, hires_scale = 1.0;
  texturing::Hires hires;  // the photograph at the texture size
  Progress progress;
  Cancel cancel;
};

// The steps a host may replace, each defaulting to the engine's own.
struct FinishServices {
  std::function<std::optional<ObjectMesh>(const ObjectMesh&, const Progress&)> drop_fragments;
  std::function<HoleFill(const ObjectMesh&, const Progress&)> fill_holes;
  std::function<void(const std::string& path, const meshing::Verts& V, const meshing::Faces& F,
                     const meshing::Colors& rgb, const meshing::Normals& normals)>
      write_ply;
  std::function<meshing::Mesh(const meshing::Verts& V, const meshing::Faces& F, long long target,
                              const Progress&)>
      simplify;
  std::function<meshing::Normals(const meshing::Verts& V, const meshing::Faces& F)> vertex_normals;
  std::function<meshing::Colors(const meshing::Verts& V, const Points3& xyz,
                                const meshing::Colors& rgb)>
      vertex_colors;
  std::function<texturing::TextureResult(const meshing::Verts& V, const meshing::Faces& F,
                                         const TextureCall& call)>
      texture_mesh;
  std::function<void(const std::string& folder, const texturing::TextureResult&)> write_obj;
  std::function<void(const std::string& folder, const texturing::TextureResult&)> viewer_pack;
  // The photograph i of the record, its long side at most `long_side`, undistorted;
  // empty when unreadable.
  std::function<cv::Mat(const ObjectRecord& rec, int i, long long long_side)> decode;
};

// The engine's own steps, with the settings of the modules they belong to.
FinishServices engine_finish_services(const texturing::Settings& tex, const tosmire::Settings& holes);

struct FinishRequest {
  ObjectMesh mesh;                             // the raw mesh (moved in)
  std::string out;                             // the scan's folder (exists)
  const texturing::ViewSet* views = nullptr;   // the depth set's views
  const texturing::MapSet* dmaps = nullptr;    // depth per view, 0 where cut
  const ObjectRecord* fennik = nullptr;        // for the photograph loader only
  double size = 1600, tex_size = 3200;         // long sides: depth views, texture photographs
  bool texture = true;
  const Points3* xyz = nullptr;                // the fused cloud, to recolour a simplified mesh
  const meshing::Colors* rgb = nullptr;
  bool va_lo = false;                          // fill holes
  Fact info = Fact::object();                  // the run's facts that open the result
  double t0 = 0;                               // wall-clock start of the run, seconds
};

// The scan's result: `info`'s entries, then ply, tris, seconds, texture_dir and
// patched_faces (an added name already in `info` takes its place there).
struct ScanResult {
  Fact info = Fact::object();
  std::string ply;
  long long tris = 0;
  double seconds = 0;
  std::optional<std::string> texture_dir;
  long long patched_faces = 0;
};

// Wall-clock seconds (time.time()).
double wall_time();

// Fragments dropped, holes filled with `va_lo`, "luoi.ply" (and "luoi_danh_dau_va.ply"
// when holes were filled), the texture into "luoi_kc" with `texture` (on a copy simplified
// to kTextureFaces when larger), progress lines as it goes. `host.cancel` reaches the
// texturing only. Errors of any step end it; files written stay.
ScanResult finish(FinishRequest req, const FinishServices& sv, const Host& host);

}  // namespace velmora::tolvane
