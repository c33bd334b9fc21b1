/*
 * Turns a depth set into a coloured point cloud, writes it as LAS, and prepares the depth and
 * weight grids for meshing. dense_cloud takes the set from its services, lets flat water replace
 * depth, cost and mask inside its result, fuses the kept pixels and, on request, adds filled
 * pixels far from the trusted points. mesh_grids then reads that same result, so it sees both the
 * water step and the fill. Views, maps and masks are lists joined by view id. Coordinates stay
 * local in the result; the origin is added to a copy for the file.
 */
#include "dense/sorvil/cloud_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "base/errors.hpp"
#include "base/kdtree.hpp"
#include "base/pyformat.hpp"
#include "platform/ombrel/ombrel.hpp"

namespace velmora::sorvil {

// Leaves have_device and depth empty. dense_cloud calls both, and an empty std::function throws
// std::bad_function_call, so the caller must set them first.
CloudServices engine_cloud_services() {
  CloudServices sv;
  sv.write_las = [](const std::vector<double>& P, const std::vector<std::uint8_t>& rgb, long long epsg,
                    const std::string& path) { ombrel::write_las_points(P, rgb, epsg, path); };
  return sv;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

const View& view_at(const std::vector<std::pair<int, View>>& views, int r) {
  for (const auto& [k, v] : views)
    if (k == r) return v;
  throw KeyError(std::to_string(r));
}

const cv::Mat& mask_at(const std::vector<std::pair<int, cv::Mat>>& m, int r) {
  for (const auto& [k, v] : m)
    if (k == r) return v;
  throw KeyError(std::to_string(r));
}

// A depth map without a mask is left out, while a mask without a depth map or view throws
// KeyError. The inputs hold pointers into views, so that list must stay in place until fuse
// returns.
FusedCloud fuse_of(const std::vector<std::pair<int, cv::Mat>>& depth,
                   const std::vector<std::pair<int, cv::Mat>>& masks,
                   const std::vector<std::pair<int, View>>& views, double voxel) {
  // Fusion walks the masks in their order and takes each reference's depth and view.
  std::map<int, const cv::Mat*> dm;
  for (const auto& [k, d] : depth) dm[k] = &d;
  std::vector<FuseInput> in;
  for (const auto& [r, mk] : masks) {
    auto it = dm.find(r);
    if (it == dm.end()) throw KeyError(std::to_string(r));
    const View& v = view_at(views, r);
    FuseInput f;
    f.depth = *it->second;
    f.mask = mk;
    f.bgr = v.bgr;
    f.view = &v;
    if (f.bgr.channels() != 3 || f.bgr.size() != f.mask.size() || f.depth.size() != f.mask.size())
      throw ValueError("view " + std::to_string(r) + ": mask, depth and colour image must share one size");
    in.push_back(f);
  }
  return fuse(in, voxel, 8);
}

}  // namespace

// The lists are copied, but their cv::Mat headers share pixels with r: writing pixels through D
// would change r too, whereas assigning a new matrix to an entry, as the water step does, leaves r
// alone.
CloudDepth cloud_depth_of(const DepthResult& r) {
  CloudDepth D;
  D.views = r.views;
  D.refs = r.refs;
  D.maps = r.maps;
  D.masks = r.masks;
  D.lidar = r.lidar;
  D.devices = Fact::array();
  for (const std::string& d : r.devices) D.devices.push_back(d);
  D.res_m = r.res_m;
  D.seconds = r.seconds;
  D.zg = r.fennik_zg;
  return D;
}

CloudResult dense_cloud(const CloudRequest& req, const CloudServices& sv, const Settings& s,
                        const Host& host) {
  CloudResult out;
  out.t0 = wall_seconds();
  // 2. Devices, also with a depth set handed in.
  if (!sv.have_device()) throw RuntimeError(kNoDevice);
  // 3. The depth set.
  bool computed = false;
  out.depth = sv.depth(computed);
  // A handed-in set counts as if computed in this run: 120 s for its depth plus 30 s here is
  // reported as 150.
  if (!computed) out.t0 -= out.depth.seconds;
  CloudDepth& D = out.depth;
  // 4. Flat water surfaces.
  long long n_water = 0;
  if (req.water) {
    const std::vector<float> levels = water_levels(req.water->L);
    if (!levels.empty()) {
      for (auto& [r, ent] : D.maps) {
        const View& v = view_at(D.views, r);
        const cv::Mat cost = from_half(ent.cost);
        auto mask_of = [&]() -> cv::Mat { return mask_at(D.masks, r); };
        WaterResult w = water_surface(ent.depth, cost, v, *req.water, levels, mask_of, s.WATER_UNDER_M);
        if (!w.changed) continue;
        n_water += w.n;
        ent.depth = w.depth;
        ent.cost = to_half(w.cost);
        // Fusion, gap fill and mesh_grids read the mask from D, so it has to be replaced along
        // with the depth.
        for (auto& [k, m] : D.masks)
          if (k == r) m = w.mask;
        out.water_changed = true;
      }
    }
    host.say("  Mặt nước: đặt " + py_format(n_water, ",") +
             " điểm ảnh lên mặt nước phẳng (chỗ trống và ảnh phản chiếu)");
  }
  // 5., 6. Fusion of the kept pixels.
  host.say("Hợp nhất thành đám mây điểm…");
  std::vector<std::pair<int, cv::Mat>> depth;
  for (const auto& [r, ent] : D.maps) depth.emplace_back(r, ent.depth);
  FusedCloud fc = fuse_of(depth, D.masks, D.views, req.voxel);
  out.xyz = std::move(fc.xyz);
  out.rgb = std::move(fc.rgb);
  if (out.xyz.empty())
    throw RuntimeError("Khong co diem nao qua bo loc nhat quan hinh hoc (anh co the khong du chong lap).");
  // 7. Gap fill: filled pixels fused on their own, kept only far from every trusted point.
  if (req.fill_gaps) {
    host.say("Lấp vùng bị lọc bằng nội suy từ điểm tin cậy lân cận…");
    HoleParams hp;
    for (const auto& [r, ent] : D.maps) {
      const cv::Mat& valid = mask_at(D.masks, r);
      if (valid.size() != ent.depth.size()) throw ValueError("mask and depth map must share one shape");
      if (cv::countNonZero(valid) == 0 || !any_on_half_grid(valid)) continue;
      const View& v = view_at(D.views, r);
      cv::Mat gm;
      // The guide is used at exactly half the depth map's size, rounded down (101 rows need 50);
      // otherwise gm stays empty.
      if (!v.guide.empty() && v.guide.rows == ent.depth.rows / 2 && v.guide.cols == ent.depth.cols / 2)
        v.guide.convertTo(gm, CV_32F);
      HoleResult h = fill_holes(ent.depth, valid, gm, hp);
      if (!h.processed) continue;
      // The two lists grow together: mesh_grids looks up the new pixels of each filled map it uses
      // and throws if they are absent.
      out.fill_depth.emplace_back(r, h.full);
      out.fill_new.emplace_back(r, h.newm);
    }
    FusedCloud fx = fuse_of(out.fill_depth, out.fill_new, D.views, req.voxel);
    const size_t nf = fx.xyz.size() / 3;
    if (nf > 0) {
      // The tree reads out.xyz through this pointer, so out.xyz must not grow before the last
      // query: push_back could move the points. Filled points are thus measured against trusted
      // ones and not against each other.
      KdPoints<3> c{&out.xyz};
      KdTree<3, uint32_t> tree(3, c, nanoflann::KDTreeSingleIndexAdaptorParams(10));
      tree.buildIndex();
      // With a voxel of 0.4 the bound is 0.48, squared 0.2304: a filled point 0.5 away (0.25) is
      // kept, one 0.4 away (0.16) is dropped.
      const double ub = req.voxel * 1.2;
      const double ub2 = ub * ub;
      const size_t trusted = out.xyz.size() / 3;
      std::vector<size_t> far;
      for (size_t i = 0; i < nf; ++i) {
        unsigned idx = 0;
        double d2 = 0;
        if (tree.knnSearch(&fx.xyz[3 * i], 1, &idx, &d2) == 0) d2 = std::numeric_limits<double>::infinity();
        // A trusted point counts only strictly inside the bound (squared distances compared).
        if (!(d2 < ub2)) far.push_back(i);
      }
      host.say("  Thêm " + py_format((long long)far.size(), ",") + " điểm lấp (đã có " +
               py_format((long long)trusted, ",") + " điểm tin cậy)");
      for (size_t i : far) {
        for (int k = 0; k < 3; ++k) out.xyz.push_back(fx.xyz[3 * i + (size_t)k]);
        for (int k = 0; k < 3; ++k) out.rgb.push_back(fx.rgb[3 * i + (size_t)k]);
      }
    }
  }
  // 8. LAS in world coordinates.
  std::vector<double> P = out.xyz;
  for (size_t i = 0; i < P.size(); i += 3) {
    P[i] += req.origin_e;
    P[i + 1] += req.origin_n;
    // This addition has an effect: -0.0 + 0.0 is +0.0, so a negative zero height is written as
    // plain zero.
    P[i + 2] += 0.0;
  }
  sv.write_las(P, out.rgb, req.epsg, req.out_las);
  struct stat st;
  if (::stat(req.out_las.c_str(), &st) != 0) throw OSError(errno, req.out_las);
  // 9. Statistics.
  Fact& info = out.info;
  info["points"] = (long long)(out.xyz.size() / 3);
  info["bytes"] = (long long)st.st_size;
  info["images"] = (long long)D.refs.size();
  info["seconds"] = wall_seconds() - out.t0;
  info["devices"] = D.devices;
  info["res_m"] = D.res_m;
  info["voxel"] = req.voxel_fact.is_null() ? Fact(req.voxel) : req.voxel_fact;
  info["water_px"] = n_water;
  return out;
}

void mesh_grids(const CloudResult& c, double fill_weight,
                std::vector<std::pair<int, cv::Mat>>& dmaps,
                std::optional<std::vector<std::pair<int, cv::Mat>>>& wmaps) {
  const CloudDepth& D = c.depth;
  std::map<int, const cv::Mat*> fm, fk;
  for (const auto& [r, m] : c.fill_depth) fm[r] = &m;
  for (const auto& [r, m] : c.fill_new) fk[r] = &m;
  auto kept = [&](int r, const cv::Mat& d) {
    cv::Mat g = cv::Mat::zeros(d.size(), CV_32F);
    d.copyTo(g, mask_at(D.masks, r));
    return g;
  };
  dmaps.clear();
  if (c.fill_depth.empty() && c.fill_new.empty()) {
    for (const auto& [r, ent] : D.maps) dmaps.emplace_back(r, kept(r, ent.depth));
  } else {
    // Filled maps come first and the rest follow, so the order can differ from D.maps: ids 1, 2, 3
    // with a fill for 2 alone give 2, 1, 3.
    std::map<int, bool> have;
    for (const auto& [r, ent] : D.maps) {
      auto it = fm.find(r);
      if (it == fm.end()) continue;
      // Trusted and newly filled pixels both take their depth from the filled map; the rest stay
      // 0.
      cv::Mat sel = mask_at(D.masks, r) | *fk.at(r);
      cv::Mat g = cv::Mat::zeros(ent.depth.size(), CV_32F);
      it->second->copyTo(g, sel);
      dmaps.emplace_back(r, g);
      have[r] = true;
    }
    for (const auto& [r, ent] : D.maps)
      if (!have.count(r)) dmaps.emplace_back(r, kept(r, ent.depth));
  }
  wmaps.reset();
  if (!c.fill_depth.empty() || !c.fill_new.empty()) {
    std::vector<std::pair<int, cv::Mat>> w;
    for (const auto& [r, m] : c.fill_depth) {
      // The fill weight is laid down everywhere, then 1 is set on the trusted pixels. Pixels of
      // neither kind keep the fill weight, but their depth in dmaps is 0.
      cv::Mat g(m.size(), CV_32F, cv::Scalar((float)fill_weight));
      g.setTo(1.0f, mask_at(D.masks, r));
      w.emplace_back(r, g);
    }
    wmaps = std::move(w);
  }
  if (!D.lidar.empty()) {
    std::vector<std::pair<int, cv::Mat>> w = wmaps ? *wmaps : std::vector<std::pair<int, cv::Mat>>{};
    for (const auto& [r, m_] : D.lidar) {
      bool in_maps = false;
      cv::Size sz;
      for (const auto& [k, ent] : D.maps)
        if (k == r) {
          in_maps = true;
          sz = ent.depth.size();
        }
      if (!in_maps) continue;
      // Points into w, and stays valid because w grows just in the branch where no entry was
      // found.
      cv::Mat* cur = nullptr;
      for (auto& [k, g] : w)
        if (k == r) cur = &g;
      const cv::Mat base = cur ? *cur : cv::Mat(sz, CV_32F, cv::Scalar(1.0f));
      cv::Mat capped;
      // A view without fill weights starts from 1. With a fill weight of 0.3, LiDAR pixels at 1
      // drop to 0.3 and those already at 0.3 stay; the cast to float makes the cap equal to the
      // value stored in the grids.
      cv::min(base, (double)(float)fill_weight, capped);
      cv::Mat g = base.clone();
      capped.copyTo(g, m_);
      if (cur)
        *cur = g;
      else
        w.emplace_back(r, g);
    }
    // A view with neither fill nor LiDAR has a grid in dmaps but none here. Without a fill, and
    // with no LiDAR id matching a map, the list is present yet empty.
    wmaps = std::move(w);
  }
}

}  // namespace velmora::sorvil
