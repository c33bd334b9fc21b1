#include "dense/pendrake/colors.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "dense/sorvil/view.hpp"
#include "dense/texturing/scoring.hpp"

namespace velmora::pendrake {

VertexColors colors_from_best(const meshing::VertsRef& V, const meshing::FacesRef& F,
                              const std::map<long long, ColorView>& views,
                              const std::vector<std::int32_t>& best) {
  meshing::check_faces(F, V.rows());
  const Eigen::Index n = V.rows(), m = F.rows();
  if ((Eigen::Index)best.size() != m) throw ValueError("one best view per face is needed");

  // Face colours: the best view's pixel at the face centre, stored red, green, blue.
  // Every id is looked up in face order first, so that a missing one is reported at its
  // first face; then the faces are coloured on the workers, each on its own.
  std::vector<const ColorView*> src((size_t)m, nullptr);
  long long textured = 0;
  {
    long long last = -1;
    const ColorView* last_view = nullptr;
    for (Eigen::Index f = 0; f < m; ++f) {
      const long long id = best[(size_t)f];
      if (id < 0) continue;
      if (id != last) {
        auto it = views.find(id);
        if (it == views.end()) throw KeyError(std::to_string(id));
        last = id;
        last_view = &it->second;
      }
      src[(size_t)f] = last_view;
      ++textured;
    }
  }
  std::vector<float> fc((size_t)m * 3, 0.f);
  std::vector<char> has((size_t)m, 0);
  const size_t chunk = 1 << 14;
  const int workers = std::min(8, usable_cpus());
  parallel_for(((size_t)m + chunk - 1) / chunk, m >= (1 << 18) ? workers : 1, [&](size_t b) {
    for (Eigen::Index f = (Eigen::Index)(b * chunk); f < std::min(m, (Eigen::Index)((b + 1) * chunk)); ++f) {
      const ColorView* cvp = src[(size_t)f];
      if (!cvp) continue;
      const ColorView& cv = *cvp;
      const Cam& c = cv.cam;
      const Eigen::RowVector3d q = (V.row(F(f, 0)) + V.row(F(f, 1)) + V.row(F(f, 2))) / 3.0;
      const Eigen::RowVector3d d = q - c.C.transpose();
      const Eigen::RowVector3d x = d * c.Rcw;
      double u = std::nearbyint(c.fx * x[0] / x[2] + c.cx);
      double v = std::nearbyint(c.fy * x[1] / x[2] + c.cy);
      // A NaN stays out of the clip's reach in numpy too; it cannot index a pixel here.
      if (std::isnan(u)) u = 0;
      if (std::isnan(v)) v = 0;
      const int col = (int)std::clamp(u, 0.0, (double)(cv.bgr.cols - 1));
      const int row = (int)std::clamp(v, 0.0, (double)(cv.bgr.rows - 1));
      const cv::Vec3b p = cv.bgr.at<cv::Vec3b>(row, col);
      fc[3 * f + 0] = p[2];
      fc[3 * f + 1] = p[1];
      fc[3 * f + 2] = p[0];
      has[(size_t)f] = 1;
    }
  });

  VertexColors out;
  out.textured = textured;
  if (textured == 0) {
    // No coloured face: every vertex stays uncoloured and no neighbour can fill it.
    out.rgb.setConstant(n, 3, 128);
    return out;
  }

  // Vertex means over the coloured faces (a corner listed twice counts twice).
  std::vector<double> acc((size_t)n * 3, 0.0), cnt((size_t)n, 0.0), col((size_t)n * 3, 0.0);
  for (Eigen::Index f = 0; f < m; ++f) {
    if (!has[(size_t)f]) continue;
    for (int j = 0; j < 3; ++j) {
      const size_t v = (size_t)F(f, j);
      for (int d = 0; d < 3; ++d) acc[3 * v + d] += fc[3 * f + d];
      cnt[v] += 1.0;
    }
  }
  std::vector<char> miss((size_t)n);
  bool any_miss = false;
  for (size_t v = 0; v < (size_t)n; ++v) {
    const double w = std::max(cnt[v], 1e-9);
    for (int d = 0; d < 3; ++d) col[3 * v + d] = acc[3 * v + d] / w;
    miss[v] = cnt[v] == 0;
    any_miss |= (bool)miss[v];
  }

  // Fill from neighbours: each pass is fed only by colours from before it. Only the sums
  // of uncoloured vertices are read, so a pass walks the faces about them (in face order,
  // as every sum is taken) and clears only their sums.
  static constexpr int kPairs[6][2] = {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 0}, {0, 2}};
  std::vector<double> ns, nc;
  std::vector<size_t> missing;
  std::vector<Eigen::Index> about;
  if (any_miss) {
    ns.resize((size_t)n * 3), nc.resize((size_t)n);
    for (size_t v = 0; v < (size_t)n; ++v)
      if (miss[v]) missing.push_back(v);
    for (Eigen::Index f = 0; f < m; ++f)
      if (miss[(size_t)F(f, 0)] || miss[(size_t)F(f, 1)] || miss[(size_t)F(f, 2)]) about.push_back(f);
  }
  for (int pass = 0; pass < 20 && any_miss; ++pass) {
    for (size_t v : missing) {
      ns[3 * v] = ns[3 * v + 1] = ns[3 * v + 2] = 0.0;
      nc[v] = 0.0;
    }
    for (Eigen::Index f : about)
      for (const auto& pq : kPairs) {
        const size_t p = (size_t)F(f, pq[0]), q = (size_t)F(f, pq[1]);
        if (!miss[p] || miss[q]) continue;
        for (int d = 0; d < 3; ++d) ns[3 * p + d] += col[3 * q + d];
        nc[p] += 1.0;
      }
    any_miss = false;
    bool filled = false;
    size_t kept = 0;
    for (size_t v : missing) {
      if (nc[v] > 0) {
        for (int d = 0; d < 3; ++d) col[3 * v + d] = ns[3 * v + d] / nc[v];
        miss[v] = 0;
        filled = true;
      } else {
        any_miss = true;
        missing[kept++] = v;
      }
    }
    missing.resize(kept);
    // A pass that filled nothing leaves the next ones nothing to do either.
    if (!filled) break;
    size_t still = 0;
    for (Eigen::Index f : about)
      if (miss[(size_t)F(f, 0)] || miss[(size_t)F(f, 1)] || miss[(size_t)F(f, 2)]) about[still++] = f;
    about.resize(still);
  }

  out.rgb.resize(n, 3);
  for (size_t v = 0; v < (size_t)n; ++v)
    for (int d = 0; d < 3; ++d) {
      const double c = miss[v] ? 128.0 : col[3 * v + d];
      out.rgb((Eigen::Index)v, d) = (std::uint8_t)std::clamp(c, 0.0, 255.0);
    }
  return out;
}

std::vector<std::int32_t> best_views(const meshing::VertsRef& V, const meshing::FacesRef& F,
                                     const Views& views, int k_top, const Progress& progress) {
  if (views.empty()) {
    // No view to rank: the faces' indices are read as the ranking reads them, and no
    // face has a best view.
    const long long nv = V.rows();
    bool inside = true;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
      for (int j = 0; j < 3; ++j) inside &= F(f, j) >= 0 && F(f, j) < nv;
    if (!inside)
      for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int j = 0; j < 3; ++j) texturing::vertex_index(F(f, j), nv);
    return std::vector<std::int32_t>((size_t)F.rows(), -1);
  }
  std::deque<sorvil::View> store;
  texturing::ViewSet set;
  texturing::MapSet depth;
  std::map<std::pair<int, int>, cv::Mat> zero;
  std::vector<long long> ids;
  for (const auto& [id, v] : views) {
    sorvil::View& e = store.emplace_back();
    const Cam& c = v.cam;
    e.set_camera((int)c.w, (int)c.h, c.fx, c.fy, c.cx, c.cy, c.Rcw, c.C);
    e.i = (int)id;
    e.bgr = v.bgr;
    set.add(id, &e);
    auto [it, fresh] = zero.try_emplace({e.h, e.w});
    if (fresh) it->second = cv::Mat::zeros(e.h, e.w, CV_32F);
    depth.add(id, it->second);
    ids.push_back(id);
  }
  texturing::ScoreOptions opt;
  opt.k_top = k_top;
  const texturing::MapSet valid = texturing::valid_masks(set);
  const texturing::Candidates c = texturing::score_views(V, F, set, depth, ids, opt, progress, &valid);
  std::vector<std::int32_t> best((size_t)c.m);
  for (long long i = 0; i < c.m; ++i) best[(size_t)i] = c.k > 0 ? c.l[(size_t)(i * c.k)] : -1;
  return best;
}

VertexColors vertex_colors(const meshing::VertsRef& V, const meshing::FacesRef& F,
                           const Views& views, const BestViews& best, const Progress& progress) {
  const std::vector<std::int32_t> lab = best(V, F, progress);
  std::map<long long, const ColorView*> by_id;
  for (const auto& [id, v] : views) by_id[id] = &v;
  std::map<long long, ColorView> used;
  for (std::int32_t id : lab) {
    if (id < 0 || used.count(id)) continue;
    auto it = by_id.find(id);
    if (it == by_id.end()) throw KeyError(std::to_string(id));
    if (it->second->bgr.channels() != 3) throw ValueError("a view's bgr must be (h, w, 3)");
    used.emplace(id, *it->second);
  }
  return colors_from_best(V, F, used, lab);
}

}  // namespace velmora::pendrake
