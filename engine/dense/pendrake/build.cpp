/*
 * Turns a surface grid into a coloured mesh with normals by running a table of replaceable steps.
 * with_engine_steps fills the empty entries, and build then calls the table in a fixed order,
 * since colours and normals need the finished mesh. build_inputs tells a host which request values
 * the remaining engine steps will read.
 */
#include "dense/pendrake/build.hpp"

#include <chrono>

#include "base/pyformat.hpp"
#include "dense/pendrake/coverage.hpp"

namespace velmora::pendrake {

namespace {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

BuildServices with_engine_steps(BuildServices svc, const Settings& s, const RimDefaults& rim, int k_top) {
  if (!svc.coverage_fn)
    svc.coverage_fn = [](const Views& views, long long min_cover) -> KeepFn {
      std::vector<Cam> cams;
      cams.reserve(views.size());
      for (const auto& [id, v] : views) cams.push_back(v.cam);
      // The closure owns its copy of the cameras, so the test outlives the views it was made from
      // and holds none of their images.
      return [cams = std::move(cams), min_cover](const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) {
        return coverage_mask(cams, min_cover, X, Y, Z);
      };
    };
  if (!svc.grid_mesh)
    svc.grid_mesh = [s, rim](const Dsm& dsm, double target_res, const KeepFn& keep) {
      return grid_mesh(dsm, target_res, keep, rim.rim_m, rim.rim_slope, s.MIN_BLOCK_SUPPORT);
    };
  if (!svc.best_views)
    svc.best_views = [k_top](const meshing::VertsRef& V, const meshing::FacesRef& F, const Views& views,
                             const Progress& progress) { return best_views(V, F, views, k_top, progress); };
  // Must come after best_views is filled: rank is a copy taken here, and an empty one would throw
  // when called.
  if (!svc.vertex_colors)
    svc.vertex_colors = [rank = svc.best_views](const meshing::VertsRef& V, const meshing::FacesRef& F,
                                                const Views& views, const Progress& progress) {
      const BestViews best = [&](const meshing::VertsRef& v, const meshing::FacesRef& f, const Progress& p) {
        return rank(v, f, views, p);
      };
      return vertex_colors(V, F, views, best, progress);
    };
  if (!svc.vertex_normals)
    svc.vertex_normals = [](const meshing::VertsRef& V, const meshing::FacesRef& F) {
      return meshing::vertex_normals(V, F);
    };
  return svc;
}

BuildServices engine_build_services(const Settings& s, const RimDefaults& rim, int k_top) {
  return with_engine_steps({}, s, rim, k_top);
}

BuildInputs build_inputs(const BuildServices& replaced, bool cover) {
  BuildInputs in;
  in.dsm = !replaced.grid_mesh;
  // The least cover is read by the engine's coverage_fn and matters only if the engine's grid mesh
  // applies the test, so replacing either step drops it.
  in.min_cover = cover && !replaced.coverage_fn && !replaced.grid_mesh;
  in.bgr = !replaced.vertex_colors;
  in.views = in.bgr || in.min_cover;
  return in;
}

std::string mesh_line(double target_res, long long vertices, long long faces) {
  return "  Lưới 2,5D từ DSM: ô " + py_format(target_res, "g") + " m, " + py_format(vertices, ",") +
         " đỉnh, " + py_format(faces, ",") + " tam giác";
}

Built build(const BuildRequest& q, const BuildServices& svc, const Progress& progress) {
  const double t0 = wall_clock();
  KeepFn keep;
  // svc must already hold the steps called here; coverage_fn may stay empty while q.cover is off.
  // best_views is not called directly, only through the engine's colours.
  if (q.cover) keep = svc.coverage_fn(q.views, q.min_cover);
  Built b;
  b.mesh = svc.grid_mesh(q.dsm, q.target_res, keep);
  b.mesh.vsup.clear();
  progress(mesh_line(q.target_res, b.mesh.V.rows(), b.mesh.F.rows()));
  // The colours hand this sink on to the ranking, so its messages are dropped as well.
  const Progress silent = [](const std::string&) {};
  b.colors = svc.vertex_colors(b.mesh.V, b.mesh.F, q.views, silent);
  b.normals = svc.vertex_normals(b.mesh.V, b.mesh.F);
  b.seconds = wall_clock() - t0;
  return b;
}

}  // namespace velmora::pendrake
