/*
 * Carries a raw mesh through the last stages of a scan and supplies the default table of steps
 * that do the work. The run cuts fragments, optionally fills holes, writes the mesh and then
 * textures it, each stage taking the mesh the previous one left. Per-face patched flags link the
 * stages: they drive the marked copy, the patch count and the texture patch, and they fit only the
 * exact face list that hole filling returned. Texturing may switch to a simplified copy, while the
 * written mesh and the reported triangle count stay those of the full one.
 */
#include "dense/tolvane/finish.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "dense/texturing/writers.hpp"
#include "dense/tolvane/views.hpp"

namespace velmora::tolvane {

// Fractional seconds since the system clock's epoch. The run's t0 has to come from the same clock,
// because finish subtracts it to get the elapsed time.
double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Collects the vertices first and blends afterwards, so a vertex shared by several patched faces
// is mixed only once. White gives 127.5, 127.5 and 227.5, which truncate to (127, 127, 227).
meshing::Colors marked_colours(const meshing::Colors& rgb, const meshing::Faces& F,
                               const std::vector<std::uint8_t>& patched) {
  if ((Eigen::Index)patched.size() != F.rows())
    throw ValueError("patched holds " + std::to_string(patched.size()) + " entries for " +
                     std::to_string(F.rows()) + " faces");
  std::vector<std::uint8_t> hit((size_t)rgb.rows(), 0);
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    if (patched[(size_t)f])
      for (int k = 0; k < 3; ++k) {
        const std::int32_t v = F(f, k);
        if (v < 0 || v >= rgb.rows()) throw IndexError("face vertex without a colour");
        hit[(size_t)v] = 1;
      }
  meshing::Colors out = rgb;
  const double mark[3] = {255.0, 0.0, 200.0};
  for (Eigen::Index i = 0; i < out.rows(); ++i)
    if (hit[(size_t)i])
      for (int k = 0; k < 3; ++k)
        out(i, k) = (std::uint8_t)std::trunc(0.5 * (double)rgb(i, k) + 0.5 * mark[k]);
  return out;
}

namespace {

// Edges a simplified copy may grow to, as multiples of the mesh's median edge.
constexpr double kMedianEdges = 8.0;

// The longest edge the copy for the texture may get: the longest of the mesh, or
// kMedianEdges of its median edge when that is longer (a mesh of even edges still
// simplifies). The texturing labels a face by its centre, and a face much wider than the
// mesh's own has corners behind the cameras that see that centre.
double texture_edge_cap(const meshing::Verts& V, const meshing::Faces& F) {
  // For a unit cube gridded 16 x 16 per side, the median edge is 1/16 and the longest, a diagonal,
  // about 0.088, so the cap is 8/16 = 0.5. One edge longer than 8 medians would raise the cap to
  // its own length.
  std::vector<double> len = meshing::edge_lengths(V, F);
  if (len.empty()) return 0.0;
  const double longest = *std::max_element(len.begin(), len.end());
  // Only the middle element has to be in place, so a full sort is not needed. With an even number
  // of edges this picks the upper of the two middle lengths.
  std::nth_element(len.begin(), len.begin() + (std::ptrdiff_t)(len.size() / 2), len.end());
  return std::max(longest, kMedianEdges * len[len.size() / 2]);
}

// Per face the rounded float32 mean of its vertices' colours.
std::vector<std::uint8_t> face_colours(const meshing::Colors& rgb, const meshing::Faces& F) {
  std::vector<std::uint8_t> out((size_t)F.rows() * 3);
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int k = 0; k < 3; ++k) {
      float s = 0.0f;
      for (int j = 0; j < 3; ++j) {
        const std::int32_t v = F(f, j);
        if (v < 0 || v >= rgb.rows()) throw IndexError("face vertex without a colour");
        s += (float)rgb(v, k);
      }
      // A whole sum divided by 3 never ends in one half, so the rounding has no ties to settle:
      // 10, 20 and 25 give 18.33 and store 18. The three channels of a face lie next to each other
      // in the result.
      out[(size_t)f * 3 + k] = (std::uint8_t)std::nearbyint(s / 3.0f);
    }
  return out;
}

}  // namespace

// The lambdas hold their own copies of the settings, so the table stays usable after both
// arguments are gone.
FinishServices engine_finish_services(const texturing::Settings& ts, const tosmire::Settings& hs) {
  FinishServices sv;
  sv.drop_fragments = [](const ObjectMesh& m, const Progress& p) { return drop_fragments(m, p); };
  sv.fill_holes = [hs](const ObjectMesh& m, const Progress& p) {
    // The hole filler works on 64-bit indices and double colours, so both are converted on the way
    // in and its colours are brought back to bytes on the way out.
    const tosmire::Faces F = m.F.cast<std::int64_t>();
    const tosmire::Colours C = m.rgb.cast<double>();
    tosmire::Result r = tosmire::fill_holes(m.V, F, C, hs, p);
    HoleFill out;
    out.filled = r.filled;
    // The result's mesh stays empty here; the caller must look at filled before taking it, as
    // finish does.
    if (!r.filled) return out;
    out.mesh.V = std::move(r.V);
    out.mesh.F = std::move(r.F);
    out.mesh.rgb.resize(r.rgb.rows(), 3);
    // Rounded and clamped before the cast, since a double outside 0 to 255 has no defined value as
    // a byte.
    for (Eigen::Index i = 0; i < r.rgb.rows(); ++i)
      for (int k = 0; k < 3; ++k)
        out.mesh.rgb(i, k) = (std::uint8_t)std::clamp(std::nearbyint(r.rgb(i, k)), 0.0, 255.0);
    out.mesh.normals = std::move(r.normals);
    out.patched = std::move(r.patched);
    return out;
  };
  sv.write_ply = [](const std::string& path, const meshing::Verts& V, const meshing::Faces& F,
                    const meshing::Colors& rgb, const meshing::Normals& normals) {
    meshing::write_ply(path, V, F, rgb, normals);
  };
  sv.simplify = [](const meshing::Verts& V, const meshing::Faces& F, long long target, const Progress&) {
    return meshing::simplify(V, F, target, texture_edge_cap(V, F));
  };
  sv.vertex_normals = [](const meshing::Verts& V, const meshing::Faces& F) {
    return meshing::vertex_normals(V, F);
  };
  sv.vertex_colors = [](const meshing::Verts& V, const Points3& xyz, const meshing::Colors& rgb) {
    return meshing::vertex_colors(V, xyz, rgb);
  };
  sv.texture_mesh = [ts](const meshing::Verts& V, const meshing::Faces& F, const TextureCall& c) {
    texturing::TextureOptions opt(ts);
    opt.cell = c.cell;
    opt.tol = c.tol;
    opt.hires_scale = c.hires_scale;
    texturing::TextureHost th;
    th.progress = c.progress;
    th.cancel = c.cancel;
    th.hires = c.hires;
    // Has to live until texture_mesh returns, because the call receives a pointer to it.
    std::optional<texturing::Vertices> vrgb;
    if (c.vertex_rgb) vrgb = c.vertex_rgb->cast<double>();
    return texturing::texture_mesh(V, F, *c.views, *c.dmaps, vrgb ? &*vrgb : nullptr, opt, th, nullptr,
                                   c.patch, (int)ts.K_TOP);
  };
  sv.write_obj = [](const std::string& folder, const texturing::TextureResult& t) {
    texturing::write_obj(folder, t, Eigen::Vector3d::Zero());
  };
  sv.viewer_pack = [ts](const std::string& folder, const texturing::TextureResult& t) {
    texturing::viewer_pack(folder, t, "luoi_view", ts);
  };
  sv.decode = [](const ObjectRecord& rec, int i, long long side) { return decode(rec, i, side); };
  return sv;
}

ScanResult finish(FinishRequest req, const FinishServices& sv, const Host& host) {
  ObjectMesh mesh = std::move(req.mesh);
  // 1. Fragments.
  if (std::optional<ObjectMesh> d = sv.drop_fragments(mesh, host.progress)) mesh = std::move(*d);
  // Stays unset unless holes were really filled, which is how the later steps tell "no filling"
  // from "filling done".
  std::optional<std::vector<std::uint8_t>> patched;
  // 2. Holes.
  if (req.va_lo) {
    HoleFill h = sv.fill_holes(mesh, host.progress);
    if (h.filled) {
      mesh = std::move(h.mesh);
      patched = std::move(h.patched);
    }
  }
  // 3. The mesh file.
  const std::string ply = texturing::path_join(req.out, "luoi.ply");
  sv.write_ply(ply, mesh.V, mesh.F, mesh.rgb, mesh.normals);
  host.say("Lưới: " + py_format((long long)mesh.F.rows(), ",") + " tam giác -> " + ply);
  // 4. The marked copy.
  if (patched)
    sv.write_ply(texturing::path_join(req.out, "luoi_danh_dau_va.ply"), mesh.V, mesh.F,
                 marked_colours(mesh.rgb, mesh.F, *patched), mesh.normals);
  // 5. The result.
  ScanResult r;
  r.info = std::move(req.info);
  r.ply = ply;
  r.tris = (long long)mesh.F.rows();
  if (patched)
    for (std::uint8_t b : *patched) r.patched_faces += b != 0;
  r.seconds = wall_time() - req.t0;
  // 6. The texture.
  if (req.texture) {
    host.say("Dán kết cấu ảnh lên lưới…");
    // Mask and colours are both indexed by the faces of the full mesh, with each face's colour
    // averaged from its vertices.
    std::optional<texturing::TexturePatch> patch;
    if (patched) {
      patch.emplace();
      patch->mask = *patched;
      patch->rgb = face_colours(mesh.rgb, mesh.F);
    }
    const meshing::Verts* Vt = &mesh.V;
    const meshing::Faces* Ft = &mesh.F;
    const meshing::Colors* Ct = &mesh.rgb;
    // Declared outside the branch because Vt, Ft and Ct may point at them until the texturing call
    // is over.
    meshing::Mesh small;
    meshing::Colors small_rgb;
    // A mesh of exactly kTextureFaces faces is still textured directly; only a larger one is
    // copied.
    if (mesh.F.rows() > kTextureFaces) {
      small = sv.simplify(mesh.V, mesh.F, kTextureFaces, host.progress);
      if (!req.xyz || !req.rgb) throw ValueError("the fused cloud is needed to colour a simplified mesh");
      // The simplified vertices have no colours of their own, so they are taken anew from the
      // fused cloud.
      small_rgb = sv.vertex_colors(small.V, *req.xyz, *req.rgb);
      Vt = &small.V;
      Ft = &small.F;
      Ct = &small_rgb;
      // Simplifying renumbers the faces, so the per-face mask no longer matches and the copy is
      // textured without patch information.
      patch.reset();
    }
    if (!req.views || !req.dmaps) throw ValueError("texturing needs the views and their depth maps");
    TextureCall call;
    call.views = req.views;
    call.dmaps = req.dmaps;
    call.vertex_rgb = Ct;
    call.patch = patch ? &*patch : nullptr;
    call.cell = 6.0;
    call.tol = 0.5;
    // Ratio of the long sides of the texture photographs and the depth views: 3200 / 1600 gives 2.
    call.hires_scale = req.tex_size / req.size;
    if (sv.decode && req.fennik) {
      const ObjectRecord* rec = req.fennik;
      const long long side = (long long)req.tex_size;
      // The loader captures copies of the function, the record pointer and the side length; the
      // record itself is not copied and must outlive the call.
      auto decode = sv.decode;
      call.hires = [rec, side, decode](long long i) { return decode(*rec, (int)i, side); };
    }
    call.progress = host.progress;
    call.cancel = host.cancel;
    const texturing::TextureResult tex = sv.texture_mesh(*Vt, *Ft, call);
    const std::string folder = texturing::path_join(req.out, "luoi_kc");
    sv.write_obj(folder, tex);
    sv.viewer_pack(folder, tex);
    r.texture_dir = folder;
    std::string line = "Kết cấu: " + std::to_string(tex.pages.size()) + " trang atlas, " +
                       py_format(tex.n_untextured, ",") + " mặt chưa có ảnh";
    if (tex.n_patched != 0) line += ", " + py_format(tex.n_patched, ",") + " mặt vá lỗ (nội suy)";
    host.say(line + " -> " + folder);
  }
  // 7. The end.
  r.seconds = wall_time() - req.t0;
  host.say("Xong sau " + py_format(r.seconds, ".0f") + "s");
  return r;
}

}  // namespace velmora::tolvane
