#include "dense/sorvil/cloud_mesh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "dense/pendrake/build.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/sorvil/mesh_fallback.hpp"
#include "dense/texturing/layout.hpp"
#include "dense/texturing/writers.hpp"
#include "platform/meshing/build.hpp"

namespace velmora::sorvil {

namespace {

using RowsD = Eigen::Map<const meshing::Verts>;
using RowsC = Eigen::Map<const meshing::Colors>;

RowsD cloud_points(const CloudResult& c) {
  return RowsD(c.xyz.empty() ? nullptr : c.xyz.data(), (Eigen::Index)(c.xyz.size() / 3), 3);
}
RowsC cloud_colours(const CloudResult& c) {
  return RowsC(c.rgb.empty() ? nullptr : c.rgb.data(), (Eigen::Index)(c.rgb.size() / 3), 3);
}

const View& view_of(const CloudDepth& D, int r) {
  for (const auto& [k, v] : D.views)
    if (k == r) return v;
  throw KeyError(std::to_string(r));
}

const cv::Mat* grid_of(const Grids& g, int r) {
  for (const auto& [k, m] : g)
    if (k == r) return &m;
  return nullptr;
}

// A failed smoothing build that a plain build may answer, with its text as the host
// gives it (a stop's text is empty).
bool ordinary_failure(const std::exception_ptr& e, std::string& message, const Host& host) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::optional<std::string> t = host.describe ? host.describe(ex) : std::nullopt;
    if (t) {
      message = *t;
    } else if (dynamic_cast<const Cancelled*>(&ex) || dynamic_cast<const std::bad_alloc*>(&ex)) {
      message.clear();
    } else {
      message = ex.what();
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

texturing::Hires photo_hires(lumarch::PhotoSet ps, double res) {
  auto cache = std::make_shared<lumarch::ImageCache>(std::move(ps), res, 1);
  return [cache](long long i) { return cache->decode((int)i).img; };
}

double native_gsd(const std::vector<double>& cam_z, const std::vector<double>& f, double zg) {
  std::vector<double> g;
  for (size_t i = 0; i < cam_z.size() && i < f.size(); ++i) g.push_back((cam_z[i] - zg) / f[i]);
  if (g.empty()) return std::numeric_limits<double>::quiet_NaN();
  for (double x : g)
    if (std::isnan(x)) return x;
  std::sort(g.begin(), g.end());
  const size_t n = g.size();
  return n % 2 ? g[n / 2] : (g[n / 2 - 1] + g[n / 2]) / 2.0;
}

long long folder_bytes(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw OSError(ec.value(), dir);
  long long total = 0;
  for (const auto& e : it) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0) throw OSError(errno, e.path().string());
    total += (long long)st.st_size;
  }
  return total;
}

MeshServices engine_mesh_services(const MeshEngine& e) {
  MeshServices sv;
  sv.water_dsm = [](const MeshDsm& d, const WaterGrid& g) {
    if (d.support_u8.size() != d.Z.size()) throw ValueError("Z and support must share one shape");
    MeshDsm out = d;
    cv::Mat So;
    water_dsm(d.x0, d.y1, d.res, d.Z, d.support_u8, g, out.Z, So);
    out.support_u8 = So;
    out.support = So != 0;
    out.support /= 255;
    return out;
  };
  const pendrake::Settings ps = e.pendrake;
  const int k_top = (int)e.texturing.K_TOP;
  sv.mesh_25d = [ps, k_top](const MeshDsm& d, const std::vector<std::pair<int, View>>& views, const Host& host) {
    pendrake::BuildRequest q;
    q.dsm.x0 = d.x0;
    q.dsm.y1 = d.y1;
    q.dsm.res = d.res;
    q.dsm.Z = d.Z;
    if (d.support.size() != d.Z.size()) throw ValueError("the support mask must have the heights' shape");
    d.support.convertTo(q.dsm.support, CV_32F);
    q.target_res = ps.TARGET_RES_M;
    q.cover = ps.MIN_COVER != 0;
    q.min_cover = ps.MIN_COVER;
    for (const auto& [id, v] : views) q.views.emplace_back(id, pendrake::ColorView{pendrake::camera_of(v), v.bgr});
    const pendrake::BuildServices steps =
        pendrake::engine_build_services(ps, pendrake::RimDefaults{ps.RIM_M, ps.RIM_SLOPE}, k_top);
    pendrake::Built b = pendrake::build(q, steps, host.progress);
    MeshChoice out;
    out.mesh.V = std::move(b.mesh.V);
    out.mesh.F = std::move(b.mesh.F);
    out.mesh.rgb = std::move(b.colors.rgb);
    out.mesh.normals = std::move(b.normals);
    out.mesh.seconds = b.seconds;
    return out;
  };
  const meshing::Settings ms = e.meshing;
  auto memory = e.device_memory;
  sv.mesh_3d = [ms, memory](const Mesh3dCall& call) -> MeshChoice {
    const CloudResult& c = *call.cloud;
    MeshChoice out;
    if (!(call.voxel > 0) || !std::isfinite(call.voxel))
      throw ValueError("vox must be a positive number of metres, not " + py_repr(call.voxel));
    const double t0 = wall_seconds();
    std::vector<meshing::DepthView> dv;
    for (const auto& [r, d] : *call.dmaps) {
      meshing::DepthView x = depth_view(view_of(c.depth, r), d);
      if (*call.wmaps)
        if (const cv::Mat* w = grid_of(**call.wmaps, r)) {
          if (w->size() != d.size())
            throw ValueError("the weight map of view " + std::to_string(r) +
                             " has another shape than its depth map");
          x.weight = *w;
        }
      dv.push_back(std::move(x));
    }
    std::optional<meshing::DsmGrid> grid;
    if (call.dsm) {
      meshing::DsmGrid g;
      g.x0 = call.dsm->x0;
      g.y1 = call.dsm->y1;
      g.res = call.dsm->res;
      g.Z = call.dsm->Z;
      g.support = call.dsm->support;
      if (g.support.size() != g.Z.size()) throw ValueError("the DSM's support must have the heights' shape");
      grid = std::move(g);
    }
    const RowsD xyz = cloud_points(c);
    const RowsC rgb = cloud_colours(c);
    const Host& host = *call.host;
    MeshBuilder ops;
    ops.smooth_fits = [&] { return meshing::smooth_fits(memory ? memory() : std::vector<unsigned long long>{}, ms); };
    ops.smooth_gpu_bytes = [&] { return ms.SMOOTH_GPU_BYTES; };
    meshing::BuiltMesh built;
    ops.build = [&](bool sm, bool with_dsm) {
      static const std::optional<meshing::DsmGrid> none;
      built = meshing::build_mesh(dv, xyz, rgb, call.voxel, sm, with_dsm ? grid : none, ms, host.progress,
                                  host.cancel);
    };
    ops.ordinary = [&](const std::exception_ptr& ep, std::string& m) { return ordinary_failure(ep, m, host); };
    const MeshOutcome r = mesh_with_fallback(call.smooth, ops, host.progress, host.cancel);
    out.mesh.V = std::move(built.V);
    out.mesh.F = std::move(built.F);
    out.mesh.rgb = std::move(built.rgb);
    out.mesh.normals = std::move(built.normals);
    out.mesh.seconds = wall_seconds() - t0;
    out.smooth = Fact(r.reason ? false : call.smooth_given);
    out.skipped = r.reason ? Fact(*r.reason) : Fact(nullptr);
    return out;
  };
  sv.write_ply = [](const std::string& path, const meshing::Verts& world, const CloudMesh& m) {
    return meshing::write_ply(path, world, m.F, m.rgb, m.normals);
  };
  sv.boundary_length = [](const CloudMesh& m) { return Fact(meshing::boundary_length(m.V, m.F)); };
  sv.simplify = [](const CloudMesh& m, long long n) {
    if (n >= (long long)m.F.rows()) return meshing::Mesh{m.V, m.F};
    return meshing::simplify(m.V, m.F, n);
  };
  sv.vertex_colors = [](const meshing::Verts& V, const CloudResult& c) {
    return meshing::vertex_colors(V, cloud_points(c), cloud_colours(c));
  };
  sv.hires = e.photos;
  sv.occluder_depth = [](const CloudDepth& D) {
    Grids out;
    for (const auto& [r, ent] : D.maps) {
      const cv::Mat* mk = grid_of(D.masks, r);
      if (!mk) throw KeyError(std::to_string(r));
      const cv::Mat cost = from_half(ent.cost);
      if (cost.size() != ent.depth.size() || mk->size() != ent.depth.size())
        throw ValueError("depth, cost and mask must share one shape");
      out.emplace_back(r, occluder_depth(ent.depth, cost, *mk, 0.5));
    }
    return out;
  };
  const texturing::Settings ts = e.texturing;
  auto free_bytes = e.free_bytes;
  sv.atlas_max_px = [ts, free_bytes] { return texturing::atlas_max_px(free_bytes(), ts); };
  sv.texture_mesh = [ts](const TextureCall& call) {
    texturing::ViewSet views;
    texturing::MapSet dm, om;
    std::vector<long long> ids;
    for (const auto& [r, d] : *call.dmaps) {
      views.add(r, &view_of(*call.depth, r));
      dm.add(r, d);
      ids.push_back(r);
    }
    if (call.occluders)
      for (const auto& [r, o] : *call.occluders)
        if (dm.contains(r)) om.add(r, o);
    const texturing::Vertices rgb = call.rgb->cast<double>();
    texturing::TextureOptions opt(ts);
    opt.hires_scale = call.hires_scale;
    opt.max_atlas_px = call.max_atlas_px;
    texturing::TextureHost th;
    th.progress = call.host->progress;
    th.cancel = call.host->cancel;
    th.hires = call.hires;
    return texturing::texture_mesh(*call.V, *call.F, views, dm, &rgb, opt, th,
                                   call.occluders ? &om : nullptr, nullptr, (int)ts.K_TOP);
  };
  sv.write_obj = [](const std::string& dir, const texturing::TextureResult& t, const Eigen::Vector3d& o) {
    texturing::write_obj(dir, t, o);
  };
  sv.viewer_pack = [ts](const std::string& dir, const texturing::TextureResult& t) {
    texturing::viewer_pack(dir, t, "luoi_view", ts);
  };
  return sv;
}

void mesh_stages(CloudResult& c, const CloudRequest& creq, const MeshRequest& req,
                 const MeshServices& sv, const Settings& s, const Host& host) {
  std::optional<MeshDsm> dsm = req.dsm;
  if (creq.water && dsm) dsm = sv.water_dsm(*dsm, *creq.water);
  if (!req.mesh) return;

  // ---- the mesh
  host.say("Dựng lưới 3D từ bản đồ độ sâu…");
  Grids dm;
  std::optional<Grids> wm;
  mesh_grids(c, s.FILL_WEIGHT, dm, wm);
  const bool is25 = req.mode_25d && dsm;
  MeshChoice built;
  if (is25) {
    built = sv.mesh_25d(*dsm, req.views_25d.empty() ? c.depth.views : req.views_25d, host);
    built.smooth = false;
    built.skipped = nullptr;
  } else {
    Mesh3dCall call;
    call.cloud = &c;
    call.host = &host;
    call.dmaps = &dm;
    call.wmaps = &wm;
    call.voxel = req.mesh_voxel;
    call.smooth = req.smooth;
    call.smooth_given = req.smooth;
    call.dsm = creq.fill_gaps && dsm ? &*dsm : nullptr;
    built = sv.mesh_3d(call);
  }
  Fact& info = c.info;
  info["mesh_smooth"] = built.smooth;
  info["mesh_smooth_skipped"] = built.skipped;
  info["mesh_mode"] = is25 ? "25d" : "3d";
  CloudMesh& mesh = built.mesh;
  meshing::Verts world = mesh.V;
  for (Eigen::Index i = 0; i < world.rows(); ++i) {
    world(i, 0) += creq.origin_e;
    world(i, 1) += creq.origin_n;
    world(i, 2) += 0.0;
  }
  const long long nbytes = sv.write_ply(req.mesh_path, world, mesh);
  world = meshing::Verts();
  info["mesh_tris"] = (long long)mesh.F.rows();
  info["mesh_verts"] = (long long)mesh.V.rows();
  info["mesh_bytes"] = nbytes;
  info["mesh_voxel"] = req.mesh_voxel;
  info["mesh_seconds"] = mesh.seconds;
  info["seconds"] = wall_seconds() - c.t0;
  if (req.dev) info["mesh_boundary_m"] = sv.boundary_length(mesh);
  if (!req.texture_dir) return;

  // ---- the texture
  host.say("Dán kết cấu ảnh lên lưới 3D…");
  meshing::Mesh small = sv.simplify(mesh, req.texture_tris);
  host.say("  Giảm lưới còn " + py_format((long long)small.F.rows(), ",") + " tam giác để dán kết cấu");
  meshing::Colors rgbt = small.F.rows() >= mesh.F.rows() ? std::move(mesh.rgb) : sv.vertex_colors(small.V, c);
  mesh = CloudMesh();
  texturing::Hires hires;
  double scale = 1.0;
  const double res = c.depth.res_m;
  double tres = res;
  if (!req.texture_res || *req.texture_res > 0) {
    const double native = native_gsd(req.cam_z, req.f, c.depth.zg);
    tres = std::max(native, req.texture_res ? *req.texture_res : 0.0);
    if (tres < 0.9 * res) {
      hires = sv.hires(tres);
      scale = res / tres;
    } else {
      tres = res;
    }
  }
  // Occluders: the meshing depth where it exists, the occluder depth elsewhere.
  Grids occ;
  for (auto& [r, od] : sv.occluder_depth(c.depth)) {
    const cv::Mat* d = grid_of(dm, r);
    if (!d) continue;
    cv::Mat o = od.clone();
    d->copyTo(o, *d > 0);
    occ.emplace_back(r, o);
  }
  TextureCall call;
  call.depth = &c.depth;
  call.host = &host;
  call.V = &small.V;
  call.F = &small.F;
  call.rgb = &rgbt;
  call.dmaps = &dm;
  call.occluders = &occ;
  call.hires = hires;
  call.hires_scale = scale;
  call.max_atlas_px = req.texture_max_px ? *req.texture_max_px : sv.atlas_max_px();
  const texturing::TextureResult tex = sv.texture_mesh(call);
  const double sc = tex.scale;
  tres = res / sc;
  host.say("  Kết cấu: " + py_format(tres * 100.0, ".1f") + " cm/điểm ảnh" + (sc > 1 ? " (từ ảnh gốc)" : ""));
  const std::string& tdir = *req.texture_dir;
  sv.write_obj(tdir, tex, Eigen::Vector3d(creq.origin_e, creq.origin_n, 0.0));
  sv.viewer_pack(tdir, tex);
  info["texture_dir"] = tdir;
  info["texture_pages"] = (long long)tex.pages.size();
  info["texture_untextured"] = tex.n_untextured;
  info["texture_bytes"] = folder_bytes(tdir);
  info["texture_res"] = tres;
  info["seconds"] = wall_seconds() - c.t0;
}

}  // namespace velmora::sorvil
