// Mesh finishing: drop_fragments, write_points_ply and _finish. _finish runs the engine's
// steps without the interpreter; a step the host replaced on its module (tolvane's
// drop_fragments and decode, meshing's write_ply, simplify and vertex_colors, tosmire's
// fill_holes, texturing's texture_mesh, write_obj and viewer_pack) is called through it.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <deque>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/texturing/settings_table.hpp"
#include "dense/tosmire_settings.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

// (n, 3) rows of `dtype` copied into an Eigen matrix; an empty array-like gives none.
template <class M>
M rows_of(nb::handle a, const char* dtype, const char* what) {
  using T = typename M::Scalar;
  nb::object c = glue::contiguous(np().attr("asarray")(a), dtype);
  nb::tuple shape = nb::cast<nb::tuple>(c.attr("shape"));
  const size_t size = nb::cast<size_t>(c.attr("size"));
  if (size == 0) return M(0, 3);
  if (shape.size() != 2 || nb::cast<long long>(shape[1]) != 3)
    throw ValueError(std::string(what) + " must have shape (n, 3), not " +
                     nb::cast<std::string>(nb::repr(shape)));
  auto arr = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig>>(c);
  M out((Eigen::Index)arr.shape(0), 3);
  std::copy(arr.data(), arr.data() + out.size(), out.data());
  return out;
}

bool has_key(nb::handle d, const char* k) { return nb::cast<bool>(d.attr("__contains__")(k)); }

// Faces as int32 rows: ValueError for an index beyond int32.
meshing::Faces faces_of(nb::handle F) {
  nb::object a = np().attr("asarray")(F);
  if (nb::cast<size_t>(a.attr("size")) == 0) return meshing::Faces(0, 3);
  const std::vector<std::int64_t> v = glue::int64s(a);
  if (v.size() % 3 != 0) throw ValueError("F must have shape (m, 3)");
  meshing::Faces out((Eigen::Index)(v.size() / 3), 3);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] < INT32_MIN || v[i] > INT32_MAX) throw ValueError("a face index beyond int32");
    out.data()[i] = (std::int32_t)v[i];
  }
  return out;
}

tv::ObjectMesh mesh_of(nb::handle mesh, bool need_normals) {
  tv::ObjectMesh m;
  m.V = rows_of<meshing::Verts>(mesh["V"], "float64", "V");
  m.F = faces_of(mesh["F"]);
  nb::object rgb = mesh["rgb"];
  if (!rgb.is_none()) m.rgb = rows_of<meshing::Colors>(rgb, "uint8", "rgb");
  if (need_normals || has_key(mesh, "normals")) {
    nb::object nr = mesh["normals"];
    if (!nr.is_none()) m.normals = rows_of<meshing::Normals>(nr, "float32", "normals");
  }
  return m;
}

nb::object text_path(const std::string& p) { return glue::fs_decode(p); }

// ---------------------------------------------------------------- texture results

nb::object tex_py(const texturing::TextureResult& r) {
  const size_t m = r.page_of_face.size();
  nb::dict d;
  d["pos"] = matrix_py(r.pos);
  std::vector<float> uv = r.uv;
  d["uv"] = glue::vec_to_numpy(std::move(uv), {3 * m, 2});
  std::vector<std::int32_t> pf = r.page_of_face;
  d["page_of_face"] = glue::vec_to_numpy(std::move(pf), {m});
  nb::list pages;
  for (const cv::Mat& p : r.pages) pages.append(glue::mat_to_numpy(p));
  d["pages"] = pages;
  d["n_untextured"] = r.n_untextured;
  d["n_patched"] = r.n_patched;
  d["seconds"] = r.seconds;
  d["labels_used"] = r.labels_used;
  std::vector<std::int64_t> fo = r.face_order;
  d["face_order"] = glue::vec_to_numpy(std::move(fo), {m});
  d["scale"] = r.scale;
  return d;
}

texturing::TextureResult tex_of(nb::handle t) {
  texturing::TextureResult r;
  r.pos = rows_of<texturing::Vertices>(t["pos"], "float64", "pos");
  nb::object uv = glue::contiguous(np().attr("asarray")(t["uv"]), "float32").attr("ravel")();
  auto ua = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig>>(uv);
  r.uv.assign(ua.data(), ua.data() + ua.shape(0));
  for (std::int64_t x : glue::int64s(t["page_of_face"])) r.page_of_face.push_back((std::int32_t)x);
  for (nb::handle p : t["pages"]) r.pages.push_back(glue::mat_view(glue::contiguous(p, "uint8")).clone());
  nb::object get = t.attr("get");
  r.n_untextured = glue::py_index(get("n_untextured", 0));
  nb::object np_ = get("n_patched", 0);
  r.n_patched = np_.is_none() ? 0 : glue::py_index(np_);
  nb::object fo = get("face_order", nb::none());
  if (!fo.is_none()) r.face_order = glue::int64s(fo);
  nb::object sc = get("scale", 1.0);
  r.scale = sc.is_none() ? 1.0 : glue::py_float(sc);
  return r;
}

// ---------------------------------------------------------------- one call's objects

using FinishObjects = FinishPy;

FinishObjects*& current_ptr() {
  thread_local FinishObjects* p = nullptr;
  return p;
}

// The current run's objects; a caller that set none gets an empty set (everything is
// then converted from the engine's values, progress printed, cancel never).
FinishObjects* current() {
  FinishObjects* p = current_ptr();
  if (p) return p;
  thread_local FinishObjects none;
  return &none;
}

nb::object or_none(const nb::object& o) { return o.is_valid() ? o : nb::none(); }

nb::object hires_py() {
  FinishObjects& o = *current();
  if (!o.fennik.is_valid()) return nb::none();
  nb::object fen = o.fennik;
  const double side = o.tex_size;
  return nb::cpp_function([fen, side](nb::handle i) {
    return glue::py_call(module().attr("decode"), fen, i, nb::int_((long long)side));
  });
}

nb::object patch_py(const texturing::TexturePatch* p) {
  if (!p) return nb::none();
  nb::dict d;
  std::vector<std::uint8_t> mk = p->mask, c = p->rgb;
  const size_t m = mk.size();
  d["mask"] = glue::vec_to_numpy(std::move(mk), {m}).attr("view")("bool");
  d["rgb"] = glue::vec_to_numpy(std::move(c), {m, 3});
  return d;
}

template <class S>
using Entries = std::vector<typename glue::Services<S>::Entry>;

using Table = glue::Services<tv::FinishServices>;

// An outside module's replaceable functions. The module is imported again at each call
// (a host may have put a stand-in into sys.modules): the module seen at import compares
// its functions with their originals; any other module object has every one wrapped.
struct Outside {
  const char* name;
  std::vector<Table::Entry> entries;
  glue::PyRef module;        // as imported with tolvane (unset when that import failed)
  Table* table = nullptr;

  Outside(const char* n, std::vector<Table::Entry> e) : name(n), entries(std::move(e)) {
    try {
      nb::object m = nb::module_::import_(name);
      module = glue::PyRef(m);
      table = new Table(m, entries);
    } catch (nb::python_error&) {
      table = nullptr;
    }
  }
  void apply(tv::FinishServices& sv) const {
    nb::object now = nb::module_::import_(name);
    if (table && now.is(module.get())) {
      table->apply(sv);
      return;
    }
    for (const Table::Entry& e : entries) {
      if (nb::hasattr(now, e.name)) {
        e.wrap(sv, nb::object(now.attr(e.name)));
        continue;
      }
      // A stand-in without the function fails only when the step that needs it runs.
      nb::object mod = now;
      std::string attr = e.name;
      e.wrap(sv, nb::cpp_function([mod, attr](nb::args, nb::kwargs) -> nb::object {
               return mod.attr(attr.c_str());
             }));
    }
  }
};

Table* g_own = nullptr;  // tolvane's decode and drop_fragments
Outside* g_meshing = nullptr;
Outside* g_tosmire = nullptr;
Outside* g_texturing = nullptr;

void make_services(nb::module_& m) {
  using S = tv::FinishServices;
  using glue::PyRef;
  g_own = new glue::Services<S>(
      m, {{"decode",
           [](S& t, nb::handle fn) {
             t.decode = [f = PyRef(fn)](const tv::ObjectRecord&, int i, long long side) -> cv::Mat {
               glue::count_service_call();
               nb::gil_scoped_acquire gil;
               nb::object r = f.get()(or_none(current()->fennik), i, side);
               if (r.is_none()) return cv::Mat();
               return glue::mat_view(glue::contiguous(r, "uint8")).clone();
             };
           }},
          {"drop_fragments",
           [](S& t, nb::handle fn) {
             t.drop_fragments = [f = PyRef(fn)](const tv::ObjectMesh& mesh,
                                                const Progress&) -> std::optional<tv::ObjectMesh> {
               glue::count_service_call();
               nb::gil_scoped_acquire gil;
               FinishObjects& o = *current();
               nb::object in = o.mesh.is_valid() ? o.mesh : nb::object(mesh_py(mesh));
               nb::object r = f.get()(in, or_none(o.progress));
               if (r.is(in)) return std::nullopt;
               return mesh_of(r, false);
             };
           }}});
  g_meshing = new Outside(
      "velmora.dense.meshing",
      {{"write_ply",
        [](S& t, nb::handle fn) {
          t.write_ply = [f = PyRef(fn)](const std::string& path, const meshing::Verts& V,
                                        const meshing::Faces& F, const meshing::Colors& rgb,
                                        const meshing::Normals& nr) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            f.get()(text_path(path), matrix_py(V), matrix_py(F), matrix_py(rgb), matrix_py(nr));
          };
        }},
       {"simplify",
        [](S& t, nb::handle fn) {
          t.simplify = [f = PyRef(fn)](const meshing::Verts& V, const meshing::Faces& F, long long target,
                                       const Progress&) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            nb::object r = f.get()(matrix_py(V), matrix_py(F), target, "progress"_a = or_none(current()->progress));
            std::vector<nb::object> t2;
            for (nb::handle x : r) t2.push_back(nb::borrow(x));
            if (t2.size() != 2) throw ValueError("simplify returns (vertices, faces)");
            meshing::Mesh out;
            out.V = rows_of<meshing::Verts>(t2[0], "float64", "V");
            out.F = faces_of(t2[1]);
            return out;
          };
        }},
       {"vertex_colors", [](S& t, nb::handle fn) {
          t.vertex_colors = [f = PyRef(fn)](const meshing::Verts& V, const tv::Points3& xyz,
                                            const meshing::Colors& rgb) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            FinishObjects& o = *current();
            nb::object x = o.xyz.is_valid() ? o.xyz : matrix_py(xyz);
            nb::object c = o.rgb.is_valid() ? o.rgb : matrix_py(rgb);
            return rows_of<meshing::Colors>(f.get()(matrix_py(V), x, c), "uint8", "vertex colours");
          };
        }}});
  g_tosmire = new Outside(
      "velmora.dense.tosmire",
      {{"fill_holes", [](S& t, nb::handle fn) {
          t.fill_holes = [f = PyRef(fn)](const tv::ObjectMesh& m, const Progress&) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            nb::object nr = m.normals.rows() ? matrix_py(m.normals) : nb::none();
            nb::object r = f.get()(matrix_py(m.V), matrix_py(m.F), matrix_py(m.rgb), nr,
                                   "progress"_a = or_none(current()->progress));
            tv::HoleFill h;
            h.filled = glue::py_truth(r["filled"]);
            if (!h.filled) return h;
            h.mesh = mesh_of(r, true);
            h.patched = glue::truths(r["patched"]);
            return h;
          };
        }}});
  g_texturing = new Outside(
      "velmora.dense.texturing",
      {{"texture_mesh",
        [](S& t, nb::handle fn) {
          t.texture_mesh = [f = PyRef(fn)](const meshing::Verts& V, const meshing::Faces& F,
                                           const tv::TextureCall& c) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            FinishObjects& o = *current();
            nb::object vr = c.vertex_rgb ? matrix_py(*c.vertex_rgb) : nb::none();
            nb::object views = o.views, dmaps = o.dmaps;
            if (!views.is_valid() || !dmaps.is_valid()) {
              nb::dict vd, md;
              for (const auto& [id, v] : *c.views) vd[nb::int_(id)] = view_py(*v);
              for (const auto& [id, mp] : *c.dmaps) md[nb::int_(id)] = glue::mat_to_numpy(mp.clone());
              views = vd;
              dmaps = md;
            }
            nb::object t = f.get()(matrix_py(V), matrix_py(F), views, dmaps, vr, "progress"_a = or_none(o.progress),
                            "cancel"_a = or_none(o.cancel), "cell"_a = c.cell, "tol"_a = c.tol,
                            "hires"_a = hires_py(), "hires_scale"_a = c.hires_scale,
                            "patch"_a = patch_py(c.patch));
            if (current_ptr()) o.tex = t;  // for a replaced writer of this run
            return tex_of(t);
          };
        }},
       {"write_obj",
        [](S& t, nb::handle fn) {
          t.write_obj = [f = PyRef(fn)](const std::string& folder, const texturing::TextureResult& r) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            FinishObjects& o = *current();
            nb::object t = current_ptr() && o.tex.is_valid() ? o.tex : tex_py(r);
            if (current_ptr()) o.tex = t;
            f.get()(text_path(folder), t, "origin"_a = nb::make_tuple(0.0, 0.0, 0.0));
          };
        }},
       {"viewer_pack", [](S& t, nb::handle fn) {
          t.viewer_pack = [f = PyRef(fn)](const std::string& folder, const texturing::TextureResult& r) {
            glue::count_service_call();
            nb::gil_scoped_acquire gil;
            FinishObjects& o = *current();
            nb::object t = current_ptr() && o.tex.is_valid() ? o.tex : tex_py(r);
            if (current_ptr()) o.tex = t;
            f.get()(text_path(folder), t);
          };
        }}});
}

// ---------------------------------------------------------------- views and maps

struct EngineViews {
  std::deque<sorvil::View> store;
  texturing::ViewSet set;
  texturing::MapSet maps;
};

// The views of dmaps' keys (in dmaps' order) and their depth maps; the arrays stay alive
// in `keep`.
void views_and_maps(nb::handle views, nb::handle dmaps, EngineViews& out, std::vector<nb::object>& keep) {
  nb::object items = nb::module_::import_("builtins").attr("dict")(dmaps).attr("items")();
  for (nb::handle kv : items) {
    const long long id = glue::py_index(kv[0]);
    nb::object d = glue::contiguous(np().attr("asarray")(kv[1]), "float32");
    keep.push_back(d);
    out.maps.add(id, glue::mat_view(d));
    nb::object v = views[kv[0]];
    sorvil::View sv;
    sv.i = (int)id;
    sv.set_camera((int)glue::py_index(v.attr("w")), (int)glue::py_index(v.attr("h")),
                  glue::py_float(v.attr("fx")), glue::py_float(v.attr("fy")), glue::py_float(v.attr("cx")),
                  glue::py_float(v.attr("cy")), mat3_of(v.attr("Rcw")), vec3_of(v.attr("C")));
    nb::object bgr = glue::contiguous(v.attr("bgr"), "uint8");
    keep.push_back(bgr);
    sv.bgr = glue::mat_view(bgr);
    out.store.push_back(std::move(sv));
    out.set.add(id, &out.store.back());
  }
}

nb::object finish_py(nb::handle mesh, nb::handle out, nb::handle views, nb::handle dmaps, nb::handle fennik,
                     nb::handle size, nb::handle tex_size, nb::handle texture, nb::handle xyz, nb::handle rgb,
                     nb::handle va_lo, nb::handle info, nb::handle progress, nb::handle cancel, nb::handle t0) {
  FinishObjects objs;
  objs.mesh = nb::borrow(mesh);
  objs.views = nb::borrow(views);
  objs.dmaps = nb::borrow(dmaps);
  objs.fennik = nb::borrow(fennik);
  objs.xyz = nb::borrow(xyz);
  objs.rgb = nb::borrow(rgb);
  objs.progress = progress.is_none() ? print_fn() : nb::borrow(progress);
  objs.cancel = nb::borrow(cancel);

  tv::FinishRequest req;
  const bool fill = glue::py_truth(va_lo);
  // Without hole filling the mesh file needs the normals.
  req.mesh = mesh_of(mesh, !fill);
  std::string folder = glue::fs_path(module().attr("Path")(out));
  if (folder == ".") folder.clear();
  req.out = folder;
  req.size = glue::py_float(size);
  req.tex_size = glue::py_float(tex_size);
  objs.tex_size = req.tex_size;
  req.texture = glue::py_truth(texture);
  req.va_lo = fill;
  req.t0 = glue::py_float(t0);
  tv::Points3 cloud;
  meshing::Colors colours;
  EngineViews ev;
  if (req.texture) {
    views_and_maps(views, dmaps, ev, objs.keep);
    req.views = &ev.set;
    req.dmaps = &ev.maps;
    if (!xyz.is_none()) cloud = rows_of<tv::Points3>(xyz, "float64", "xyz");
    if (!rgb.is_none()) colours = rows_of<meshing::Colors>(rgb, "uint8", "rgb");
    req.xyz = &cloud;
    req.rgb = &colours;
  }
  const tv::ObjectRecord no_record;  // the photographs are read through `decode` by name
  req.fennik = &no_record;

  const tv::FinishServices sv = finish_services(req.va_lo, req.texture);
  glue::PyHost py(objs.progress, cancel, nb::none(), nb::none(), nb::none());
  Host host;
  py.fill(host);
  FinishScope scope(objs);
  tv::ScanResult r = glue::nogil([&] { return tv::finish(std::move(req), sv, host); });
  return scan_result_py(r, info);
}

}  // namespace

nb::dict mesh_py(const tv::ObjectMesh& m) {
  nb::dict d;
  d["V"] = matrix_py(m.V);
  d["F"] = matrix_py(m.F);
  d["rgb"] = matrix_py(m.rgb);
  d["normals"] = matrix_py(m.normals);
  return d;
}

namespace {

// A run fact as plain Python: dictionaries in order, lists (nested lists stay lists, as
// the region's axes are reported), numbers, texts, None.
nb::object plain_py(const Fact& f) {
  switch (f.type()) {
    case Fact::value_t::array: {
      nb::list l;
      for (const auto& x : f) l.append(plain_py(x));
      return l;
    }
    case Fact::value_t::object: {
      nb::dict d;
      for (auto it = f.begin(); it != f.end(); ++it) d[nb::str(it.key().c_str(), it.key().size())] = plain_py(it.value());
      return d;
    }
    default:
      return glue::fact_py(f);
  }
}

}  // namespace

FinishScope::FinishScope(FinishPy& o) : outer_(current_ptr()) { current_ptr() = &o; }
FinishScope::~FinishScope() { current_ptr() = outer_; }

tv::FinishServices finish_services(bool holes, bool texture) {
  // Constants of a module the call does not load are never read.
  tv::FinishServices sv = tv::engine_finish_services(
      texture ? texturing_py::settings_from_py() : texturing::Settings{},
      holes ? tosmire_binding::settings_from_py() : tosmire::Settings{});
  // The photographs of the host's record, converted when the texture first asks for one
  // (without a Python record: the engine's record handed in).
  sv.decode = [](const tv::ObjectRecord& rec, int i, long long side) -> cv::Mat {
    FinishObjects& o = *current();
    if (!o.fennik.is_valid()) return tv::decode(rec, i, side);
    if (!o.record) {
      nb::gil_scoped_acquire gil;
      o.record = std::make_shared<tv::ObjectRecord>(record_of(o.fennik));
    }
    return tv::decode(*o.record, i, side);
  };
  g_own->apply(sv);
  g_meshing->apply(sv);
  if (holes) g_tosmire->apply(sv);
  if (texture) g_texturing->apply(sv);
  return sv;
}

nb::object scan_result_py(const tv::ScanResult& r, nb::handle info) {
  nb::dict out = info.is_valid() && !info.is_none()
                     ? nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(info))
                     : nb::borrow<nb::dict>(plain_py(r.info));
  out["ply"] = text_path(r.ply);
  out["tris"] = r.tris;
  out["seconds"] = r.seconds;
  out["texture_dir"] = r.texture_dir ? text_path(*r.texture_dir) : nb::none();
  out["patched_faces"] = r.patched_faces;
  return out;
}

void bind_finish(nb::module_& m) {
  m.def(
      "drop_fragments",
      [](nb::handle mesh, nb::handle progress) -> nb::object {
        nb::object V = mesh["V"];
        nb::object F = np().attr("asarray")(mesh["F"]);
        if (nb::len(F) == 0) return nb::borrow(mesh);
        const long long n = (long long)nb::len(V);
        const std::vector<std::int64_t> f = glue::int64s(F);
        const Progress pr = glue::progress_fn(progress);
        std::optional<tv::FragmentCut> cut = glue::nogil([&] { return tv::fragment_cut(n, f, pr); });
        if (!cut) return nb::borrow(mesh);
        nb::dict out = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(mesh));
        const size_t m = cut->keep.size(), nk = cut->vertices.size();
        nb::object keep = glue::vec_to_numpy(std::move(cut->keep), {m}).attr("view")("bool");
        nb::object lut = glue::vec_to_numpy(std::move(cut->new_index), {(size_t)n});
        nb::object kept = F.attr("__getitem__")(keep);
        out["F"] = lut.attr("__getitem__")(kept).attr("astype")(F.attr("dtype"));
        nb::object idx = glue::vec_to_numpy(std::move(cut->vertices), {nk});
        for (const char* k : {"V", "rgb", "normals"}) {
          if (!has_key(mesh, k)) continue;
          nb::object a = mesh[k];
          if (a.is_none()) continue;
          nb::object arr = np().attr("asarray")(a);
          if (nb::cast<long long>(arr.attr("ndim")) == 0 || (long long)nb::len(arr) != n) continue;
          out[k] = arr.attr("__getitem__")(idx);
        }
        return out;
      },
      "mesh"_a, "progress"_a.none() = print_fn());
  m.def(
      "write_points_ply",
      [](nb::handle path, nb::handle xyz, nb::handle rgb) {
        const std::string p = glue::fs_path(path);
        const tv::Points3 P = rows_of<tv::Points3>(xyz, "float64", "xyz");
        nb::object c = np().attr("asarray")(rgb);
        if (nb::cast<std::string>(c.attr("dtype").attr("kind")) != "u" ||
            nb::cast<long long>(c.attr("itemsize")) != 1)
          c = c.attr("astype")("uint8");
        const meshing::Colors C = rows_of<meshing::Colors>(c, "uint8", "rgb");
        glue::nogil([&] { tv::write_points_ply(p, P, C); });
      },
      "path"_a, "xyz"_a, "rgb"_a);
  m.def("_finish", &finish_py, "mesh"_a, "out"_a, "views"_a, "dmaps"_a, "fennik"_a, "size"_a, "tex_size"_a,
        "texture"_a, "xyz"_a, "rgb"_a, "va_lo"_a, "info"_a, "progress"_a.none(), "cancel"_a.none(), "t0"_a);
  // The replaceable steps as they stand at import, once tolvane's own are defined.
  make_services(m);
}

}  // namespace velmora::tolvane_py
