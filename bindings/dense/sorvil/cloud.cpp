// dense_cloud: the engine's cloud (device check, depth maps, water, fusion, gap fill, LAS)
// without the interpreter, the GPU module's list and the LAS writer called directly unless
// the host replaced them; then the mesh and texture stages through the modules that build
// them (the mesh module, pendrake, the 3D mesher, texturing, lumarch's image cache),
// each bound when its stage runs.
#include <nanobind/stl/string.h>

#include <map>
#include <string>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "binding.hpp"
#include "dense/sorvil/cloud_run.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"
#include "platform/gpu/device.hpp"
#include "platform/ombrel/ombrel.hpp"

namespace velmora::sorvil_binding {

using namespace nb::literals;

namespace {

nb::object np() { return nb::module_::import_("numpy"); }

using glue::owned_mat;

// A view read through its attributes (camera, colour image, guide when set).
sv::View attr_view(nb::handle v, int key) {
  sv::View c = glue::attr_camera(v);
  c.i = key;
  c.bgr = owned_mat(v.attr("bgr"), "uint8");
  nb::object g = nb::getattr(v, "guide", nb::none());
  if (!g.is_none()) c.guide = owned_mat(g, "uint8");
  return c;
}

sv::CloudDepth cloud_depth(nb::handle ds) {
  sv::CloudDepth D;
  nb::object views = ds.attr("views"), maps = ds.attr("maps"), masks = ds.attr("masks");
  for (nb::handle r : ds.attr("refs")) D.refs.push_back((int)glue::py_index(r));
  std::map<int, bool> need;
  for (nb::handle kv : maps.attr("items")()) {
    const int r = (int)glue::py_index(kv[0]);
    std::vector<nb::object> t = unpack_n(kv[1], 3);
    sv::DepthMapsEntry e;
    e.depth = owned_mat(t[0], "float32");
    e.cost = glue::cost_bits(t[2]);
    D.maps.emplace_back(r, std::move(e));
    need[r] = true;
  }
  for (nb::handle kv : masks.attr("items")()) {
    const int r = (int)glue::py_index(kv[0]);
    D.masks.emplace_back(r, glue::owned_u8(kv[1]));
    need[r] = true;
  }
  for (const auto& [r, _] : need) D.views.emplace_back(r, attr_view(views[nb::int_(r)], r));
  nb::object lf = nb::getattr(ds, "lidar", nb::none());
  if (!lf.is_none() && glue::py_truth(lf))
    for (nb::handle kv : lf.attr("items")())
      D.lidar.emplace_back((int)glue::py_index(kv[0]), glue::owned_u8(kv[1]));
  D.devices = glue::py_fact(ds.attr("devices"));
  D.res_m = glue::py_float(ds.attr("res_m"));
  D.seconds = glue::py_float(ds.attr("seconds"));
  D.zg = glue::py_float(ds.attr("fennik_zg"));
  return D;
}

sv::CloudDepth cloud_of(const sv::DepthResult& r) {
  sv::CloudDepth D;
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

nb::dict grids(const std::vector<std::pair<int, cv::Mat>>& g) {
  nb::dict d;
  for (const auto& [r, m] : g) d[nb::int_(r)] = glue::mat_to_numpy(m);
  return d;
}

bool given(nb::handle x) { return !x.is_none() && glue::py_truth(x); }

std::string text(nb::handle x) { return nb::cast<std::string>(nb::str(x)); }

long long dir_bytes(const std::string& dir) {
  nb::object os = nb::module_::import_("os");
  long long tb = 0;
  for (nb::handle e : os.attr("scandir")(dir)) tb += nb::cast<long long>(e.attr("stat")().attr("st_size"));
  return tb;
}

}  // namespace

void bind_cloud(nb::module_& m) {
  m.def(
      "dense_cloud",
      [](nb::object fennik, nb::handle out_las, nb::handle res_m, nb::handle voxel, nb::handle iters,
         nb::handle progress, nb::handle cancel, nb::handle max_gb, nb::handle mesh_path,
         nb::handle mesh_voxel, nb::handle texture_dir, nb::handle mesh_smooth, nb::handle texture_tris,
         nb::handle texture_res, nb::handle texture_max_px, nb::handle depth, nb::handle mesh_mode,
         nb::handle dsm25_in, nb::handle fill_gaps, nb::handle water) -> nb::object {
        nb::object gpu = nb::module_::import_("velmora.core.gpu");
        nb::object ombrel = nb::module_::import_("velmora.products.ombrel");
        nb::object S = nb::borrow(settings().module());
        // Every module the arguments will need is bound now, so that a missing one fails the
        // call before any file is written.
        nb::object meshing, pendrake, dovrel, tx, lumarch;
        if (given(mesh_path)) {
          meshing = nb::module_::import_("velmora.dense.meshing");
          dovrel = nb::module_::import_("velmora.core.dovrel");
          if (nb::isinstance<nb::str>(mesh_mode) && text(mesh_mode) == "25d" && !dsm25_in.is_none())
            pendrake = nb::module_::import_("velmora.dense.pendrake");
          if (given(texture_dir)) {
            tx = nb::module_::import_("velmora.dense.texturing");
            if (texture_res.is_none() || glue::py_float(texture_res) > 0)
              lumarch = nb::module_::import_("velmora.photo.lumarch");
          }
        }
        const sv::Settings s = settings().read();

        glue::PyHost ph(progress, cancel, nb::none(), nb::none(), nb::none());
        Host host;
        ph.fill(host);
        host.describe = glue::host_error_text;

        // The devices, listed once: tested here, handed on to the 3D mesher.
        nb::object avail = gpu.attr("available");
        const bool own_gpu = glue::is_own_function(avail, "velmora.core.gpu", "available");
        std::vector<gpu::Device> own_devs;
        glue::PyRef py_devs;
        sv::CloudServices svc;
        svc.have_device = [&]() -> bool {
          if (own_gpu) {
            own_devs = gpu::available();
            return !own_devs.empty();
          }
          nb::gil_scoped_acquire gil;
          nb::object l = glue::py_call(avail);
          py_devs = glue::PyRef(l);
          return nb::len(l) > 0;
        };

        std::optional<sv::DepthResult> computed;
        svc.depth = [&](bool& was_computed) -> sv::CloudDepth {
          if (depth.is_none()) {
            was_computed = true;
            sv::DepthServices ds;
            sv::DepthRequest req;
            {
              nb::gil_scoped_acquire gil;
              ds = depth_services(fennik, s, gpu, nb::none(), nb::none(), nb::none(), nb::none(), nb::none());
              if (own_gpu) {
                std::vector<gpu::Device> devs = own_devs;
                ds.available = [devs, s] {
                  std::vector<sv::DepthDevice> out;
                  for (const gpu::Device& d : devs) out.push_back(sv::engine_device(d, s));
                  return out;
                };
              }
              req.X = glue::doubles(fennik.attr("X"));
              req.n_photos = (long long)nb::len(nb::object(fennik.attr("C")));
              req.res_m = glue::py_float(res_m);
              req.iters = glue::py_index(iters);
              if (!max_gb.is_none()) req.max_gb = glue::py_float(max_gb);
            }
            computed = sv::compute_depth(req, ds, s, host);
            return cloud_of(*computed);
          }
          nb::gil_scoped_acquire gil;
          return cloud_depth(depth);
        };

        nb::object wl = ombrel.attr("write_las_points");
        if (glue::is_own_function(wl, "velmora.products.ombrel", "write_las_points")) {
          svc.write_las = [](const std::vector<double>& P, const std::vector<std::uint8_t>& rgb, long long epsg,
                            const std::string& path) { ombrel::write_las_points(P, rgb, epsg, path); };
        } else {
          glue::PyRef fn(wl);
          svc.write_las = [fn](const std::vector<double>& P, const std::vector<std::uint8_t>& rgb, long long epsg,
                              const std::string& path) {
            nb::gil_scoped_acquire gil;
            const size_t n = P.size() / 3;
            glue::py_call(fn.get(), glue::vec_to_numpy(std::vector<double>(P), {n, 3}),
                          glue::vec_to_numpy(std::vector<std::uint8_t>(rgb), {n, 3}), epsg, nb::str(path.c_str()));
          };
        }

        sv::CloudRequest req;
        nb::object origin = fennik.attr("origin");
        req.origin_e = glue::py_float(origin[nb::int_(0)]);
        req.origin_n = glue::py_float(origin[nb::int_(1)]);
        req.epsg = glue::py_index(fennik.attr("epsg"));
        req.out_las = glue::fs_path(out_las);
        req.voxel = glue::py_float(voxel);
        req.voxel_fact = glue::py_fact(voxel);
        req.fill_gaps = glue::py_truth(fill_gaps);
        std::vector<nb::object> keep;
        if (!water.is_none()) req.water = glue::water_grid_of(water, keep);
        sv::CloudResult c = glue::nogil([&] { return sv::dense_cloud(req, svc, s, host); });
        nb::object dsm25 = nb::borrow(dsm25_in);
        if (!water.is_none() && !dsm25.is_none()) dsm25 = S.attr("water_dsm")(dsm25, water);

        if (!given(mesh_path)) return glue::fact_py(c.info);

        // ---- the mesh
        host.say("Dựng lưới 3D từ bản đồ độ sâu…");
        nb::dict views;
        if (computed) {
          views = publish_views(computed->views, nb::none());
        } else {
          views = nb::borrow<nb::dict>(depth.attr("views"));
        }
        std::vector<std::pair<int, cv::Mat>> dm;
        std::optional<std::vector<std::pair<int, cv::Mat>>> wm;
        sv::mesh_grids(c, s.FILL_WEIGHT, dm, wm);
        nb::dict dmaps = grids(dm);
        nb::object wmaps = wm ? nb::object(grids(*wm)) : nb::none();
        const size_t n = c.xyz.size() / 3;
        nb::object xyz = glue::vec_to_numpy(std::vector<double>(c.xyz), {n, 3});
        nb::object rgb = glue::vec_to_numpy(std::vector<std::uint8_t>(c.rgb), {n, 3});
        nb::object prog = ph.progress_object().is_none() ? nb::module_::import_("builtins").attr("print")
                                                          : nb::borrow(ph.progress_object());
        nb::object canc = nb::borrow(cancel);
        if (canc.is_none()) canc = nb::cpp_function([] { return false; });
        nb::object mesh, smooth, why;
        const bool is25 = nb::isinstance<nb::str>(mesh_mode) && text(mesh_mode) == "25d" && !dsm25.is_none();
        if (is25) {
          mesh = glue::py_call(pendrake.attr("build"), dsm25, views, "progress"_a = prog);
          smooth = nb::bool_(false);
          why = nb::none();
        } else {
          nb::object devs;
          if (own_gpu) {
            nb::list l;
            for (const gpu::Device& d : own_devs) l.append(nb::cast(d));
            devs = l;
          } else {
            devs = nb::borrow(py_devs.get());
          }
          nb::object r = glue::py_call(S.attr("mesh_with_fallback"), views, dmaps, xyz, rgb,
                                       glue::py_float(mesh_voxel), glue::py_truth(mesh_smooth), devs, prog, canc,
                                       wmaps, "dsm"_a = req.fill_gaps ? dsm25 : nb::none());
          std::vector<nb::object> t = unpack_n(r, 3);
          mesh = t[0];
          smooth = t[1];
          why = t[2];
        }
        Fact& info = c.info;
        info["mesh_smooth"] = glue::py_fact(smooth);
        info["mesh_smooth_skipped"] = glue::py_fact(why);
        info["mesh_mode"] = is25 ? "25d" : "3d";
        nb::object V = mesh["V"], F = mesh["F"];
        nb::object off = np().attr("array")(nb::make_tuple(req.origin_e, req.origin_n, 0.0));
        nb::object Pw = np().attr("asarray")(V).attr("__add__")(off);
        nb::object nbytes = glue::py_call(meshing.attr("write_ply"), nb::str(text(mesh_path).c_str()), Pw, F,
                                          mesh["rgb"], mesh["normals"]);
        info["mesh_tris"] = (long long)nb::len(F);
        info["mesh_verts"] = (long long)nb::len(V);
        info["mesh_bytes"] = glue::py_index(nb::int_(nbytes));
        info["mesh_voxel"] = glue::py_float(mesh_voxel);
        info["mesh_seconds"] = glue::py_fact(mesh["seconds"]);
        info["seconds"] = sv::wall_seconds() - c.t0;
        if (glue::py_truth(dovrel.attr("DEV")))
          info["mesh_boundary_m"] = glue::py_fact(glue::py_call(meshing.attr("boundary_length"), V, F));
        if (!given(texture_dir)) return glue::fact_py(info);

        // ---- the texture
        host.say("Dán kết cấu ảnh lên lưới 3D…");
        std::vector<nb::object> st = unpack_n(
            glue::py_call(meshing.attr("simplify"), V, F, texture_tris, "progress"_a = prog), 2);
        nb::object Vt = st[0], Ft = st[1];
        host.say("  Giảm lưới còn " + py_format((long long)nb::len(Ft), ",") + " tam giác để dán kết cấu");
        nb::object rgbt = nb::len(Ft) >= nb::len(F) ? nb::object(mesh["rgb"])
                                                    : glue::py_call(meshing.attr("vertex_colors"), Vt, xyz, rgb);
        mesh = nb::none();
        V = F = nb::none();
        nb::object hires = nb::none();
        double scale = 1.0;
        const double res = c.depth.res_m;
        double tres = res;
        if (texture_res.is_none() || glue::py_float(texture_res) > 0) {
          nb::object L = lumarch;
          const std::vector<double> C = glue::doubles(fennik.attr("C")), f = glue::doubles(fennik.attr("f"));
          std::vector<double> g;
          for (size_t i = 0; i * 3 + 2 < C.size() && i < f.size(); ++i) g.push_back((C[3 * i + 2] - c.depth.zg) / f[i]);
          const double native = glue::py_float(np().attr("median")(glue::vec_to_numpy(std::move(g), {C.size() / 3})));
          tres = std::max(native, texture_res.is_none() ? 0.0 : glue::py_float(texture_res));
          if (tres < 0.9 * res) {
            nb::object tcache = L.attr("ImageCache")(fennik, tres, "budget"_a = 1);
            nb::object dec = tcache.attr("_decode");
            hires = nb::cpp_function([dec](nb::handle i) { return nb::object(dec(i)[nb::int_(0)]); });
            scale = res / tres;
          } else {
            tres = res;
          }
        }
        nb::object tex;
        {
          // Occluders: the meshing depth where it exists, the occluder depth elsewhere.
          nb::dict maps_py, masks_py;
          for (const auto& [r, e] : c.depth.maps)
            maps_py[nb::int_(r)] = nb::make_tuple(glue::mat_to_numpy(e.depth), nb::none(), glue::float16_array(e.cost));
          for (const auto& [r, mk] : c.depth.masks) masks_py[nb::int_(r)] = glue::bool_array(mk);
          nb::object od = S.attr("occluder_depth")(maps_py, masks_py);
          nb::dict occ;
          for (nb::handle kv : od.attr("items")()) {
            if (!nb::cast<bool>(dmaps.attr("__contains__")(kv[0]))) continue;
            nb::object dmr = dmaps[kv[0]];
            occ[kv[0]] = np().attr("where")(np().attr("asarray")(dmr).attr("__gt__")(0), dmr, kv[1]).attr("astype")("float32");
          }
          nb::object mpx = given(texture_max_px) ? nb::object(nb::borrow(texture_max_px))
                                                 : glue::py_call(tx.attr("atlas_max_px"));
          tex = glue::py_call(tx.attr("texture_mesh"), Vt, Ft, views, dmaps, rgbt, "progress"_a = prog,
                              "cancel"_a = canc, "hires"_a = hires, "hires_scale"_a = scale,
                              "max_atlas_px"_a = mpx, "occluders"_a = occ);
        }
        const double sc = glue::py_float(tex["scale"]);
        tres = res / sc;
        host.say("  Kết cấu: " + py_format(tres * 100.0, ".1f") + " cm/điểm ảnh" + (sc > 1 ? " (từ ảnh gốc)" : ""));
        const std::string tdir = text(texture_dir);
        nb::object org = nb::make_tuple(req.origin_e, req.origin_n, 0.0);
        glue::py_call(tx.attr("write_obj"), nb::str(tdir.c_str()), tex, "origin"_a = org);
        glue::py_call(tx.attr("viewer_pack"), nb::str(tdir.c_str()), tex);
        info["texture_dir"] = tdir;
        info["texture_pages"] = (long long)nb::len(nb::object(tex["pages"]));
        info["texture_untextured"] = glue::py_index(nb::int_(tex["n_untextured"]));
        info["texture_bytes"] = dir_bytes(tdir);
        info["texture_res"] = tres;
        info["seconds"] = sv::wall_seconds() - c.t0;
        return glue::fact_py(info);
      },
      "fennik"_a, "out_las"_a, "res_m"_a = 0.2, "voxel"_a = 0.4, "iters"_a = 6, "progress"_a.none() = nb::none(),
      "cancel"_a.none() = nb::none(), "max_gb"_a.none() = nb::none(), "mesh_path"_a.none() = nb::none(),
      "mesh_voxel"_a = 0.5, "texture_dir"_a.none() = nb::none(), "mesh_smooth"_a = true,
      "texture_tris"_a = 2000000, "texture_res"_a.none() = nb::none(), "texture_max_px"_a.none() = nb::none(),
      "depth"_a.none() = nb::none(), "mesh_mode"_a.none() = "3d", "dsm25"_a.none() = nb::none(),
      "fill_gaps"_a.none() = false, "water"_a.none() = nb::none(),
      "Dam may diem day (LAS) tu ban do do sau, tuy chon luoi 3D/2.5D (PLY) va ket cau (OBJ).");
}

}  // namespace velmora::sorvil_binding
