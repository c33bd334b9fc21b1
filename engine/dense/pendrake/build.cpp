#include "dense/pendrake/build.hpp"

#include <map>

#include "base/pyformat.hpp"
#include "dense/pendrake/colors.hpp"
#include "dense/pendrake/coverage.hpp"
#include "dense/texturing/scoring.hpp"

namespace velmora::pendrake {

Cam cam_of(const sorvil::View& v) {
  Cam c;
  c.fx = v.fx();
  c.fy = v.fy();
  c.cx = v.cx();
  c.cy = v.cy();
  c.Rcw = v.Rcw();
  c.C = v.C();
  c.w = v.w;
  c.h = v.h;
  return c;
}

std::vector<std::int32_t> best_views(const meshing::VertsRef& V, const meshing::FacesRef& F,
                                     const ViewList& views, int k_top) {
  texturing::ViewSet set;
  texturing::MapSet depth;
  std::map<std::pair<int, int>, cv::Mat> zero;
  std::vector<long long> ids;
  for (const auto& [id, v] : views) {
    set.add(id, v);
    auto [it, fresh] = zero.try_emplace({v->h, v->w});
    if (fresh) it->second = cv::Mat::zeros(v->h, v->w, CV_32F);
    depth.add(id, it->second);
    ids.push_back(id);
  }
  texturing::ScoreOptions opt;
  opt.k_top = k_top;
  const texturing::MapSet valid = texturing::valid_masks(set);
  const texturing::Candidates c = texturing::score_views(V, F, set, depth, ids, opt, Progress(), &valid);
  std::vector<std::int32_t> best((size_t)c.m);
  for (long long i = 0; i < c.m; ++i) best[(size_t)i] = c.k > 0 ? c.l[(size_t)(i * c.k)] : -1;
  return best;
}

BuiltMesh build(const Dsm& dsm, const ViewList& views, double target_res, long long min_cover,
                const Settings& s, int k_top, const Progress& progress) {
  KeepFn keep;
  if (min_cover != 0) {
    std::vector<Cam> cams;
    for (const auto& [id, v] : views) cams.push_back(cam_of(*v));
    keep = [cams, min_cover](const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) {
      return coverage_mask(cams, min_cover, X, Y, Z);
    };
  }
  GridMesh g = grid_mesh(dsm, target_res, keep, s.RIM_M, s.RIM_SLOPE, s.MIN_BLOCK_SUPPORT);
  report(progress, "  Lưới 2,5D từ DSM: ô " + py_format(target_res, "g") + " m, " +
                       py_format((long long)g.V.rows(), ",") + " đỉnh, " + py_format((long long)g.F.rows(), ",") +
                       " tam giác");
  BuiltMesh out;
  const std::vector<std::int32_t> best = best_views(g.V, g.F, views, k_top);
  std::map<long long, ColorView> cvs;
  std::map<long long, const sorvil::View*> by_id;
  for (const auto& [id, v] : views) by_id.emplace(id, v);
  for (std::int32_t id : best) {
    if (id < 0 || cvs.count(id)) continue;
    const sorvil::View* v = by_id.at(id);
    if (v->bgr.channels() != 3) throw ValueError("a view's bgr must be (h, w, 3)");
    cvs.emplace(id, ColorView{cam_of(*v), v->bgr});
  }
  VertexColors vc = colors_from_best(g.V, g.F, cvs, best);
  out.rgb = std::move(vc.rgb);
  out.textured_faces = vc.textured;
  out.normals = meshing::vertex_normals(g.V, g.F);
  out.V = std::move(g.V);
  out.F = std::move(g.F);
  return out;
}

}  // namespace velmora::pendrake
