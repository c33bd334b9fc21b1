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

BuildServices engine_build_services(const Settings& s, const RimDefaults& rim, int k_top) {
  BuildServices svc;
  svc.coverage_fn = [](const Views& views, long long min_cover) -> KeepFn {
    std::vector<Cam> cams;
    cams.reserve(views.size());
    for (const auto& [id, v] : views) cams.push_back(v.cam);
    return [cams = std::move(cams), min_cover](const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) {
      return coverage_mask(cams, min_cover, X, Y, Z);
    };
  };
  svc.grid_mesh = [s, rim](const Dsm& dsm, double target_res, const KeepFn& keep) {
    return grid_mesh(dsm, target_res, keep, rim.rim_m, rim.rim_slope, s.MIN_BLOCK_SUPPORT);
  };
  svc.vertex_colors = [k_top](const meshing::VertsRef& V, const meshing::FacesRef& F, const Views& views,
                              const Progress& progress) {
    const BestViews best = [&](const meshing::VertsRef& v, const meshing::FacesRef& f, const Progress& p) {
      return best_views(v, f, views, k_top, p);
    };
    return vertex_colors(V, F, views, best, progress);
  };
  svc.vertex_normals = [](const meshing::VertsRef& V, const meshing::FacesRef& F) {
    return meshing::vertex_normals(V, F);
  };
  return svc;
}

std::string mesh_line(double target_res, long long vertices, long long faces) {
  return "  Lưới 2,5D từ DSM: ô " + py_format(target_res, "g") + " m, " + py_format(vertices, ",") +
         " đỉnh, " + py_format(faces, ",") + " tam giác";
}

Built build(const BuildRequest& q, const BuildServices& svc, const Progress& progress) {
  const double t0 = wall_clock();
  KeepFn keep;
  if (q.cover) keep = svc.coverage_fn(q.views, q.min_cover);
  Built b;
  b.mesh = svc.grid_mesh(q.dsm, q.target_res, keep);
  b.mesh.vsup.clear();
  progress(mesh_line(q.target_res, b.mesh.V.rows(), b.mesh.F.rows()));
  const Progress silent = [](const std::string&) {};
  b.colors = svc.vertex_colors(b.mesh.V, b.mesh.F, q.views, silent);
  b.normals = svc.vertex_normals(b.mesh.V, b.mesh.F);
  b.seconds = wall_clock() - t0;
  return b;
}

}  // namespace velmora::pendrake
