// Mesh finishing: drop_fragments, write_points_ply and _finish. _finish runs the engine's
// steps without the interpreter; a step the host replaced on its module (tolvane's
// drop_fragments and decode, meshing's write_ply, simplify, vertex_normals and
// vertex_colors, tosmire's fill_holes, texturing's texture_mesh, write_obj and
// viewer_pack) is called through it. The visual hull uses the same steps of the other
// modules, with its own arguments (FinishPy::hull).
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
#include "glue/outside.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

// ---------------------------------------------------------------- one call's objects

using FinishObjects = FinishPy;

// Tells a real run from the empty set that cur() falls back to. tex_obj and the texture_mesh step
// ask this before they store a result, which would otherwise stay in the fallback for later calls
// on the same thread.
bool in_call() { return Finishing::get() != nullptr; }

// The current run's objects; a caller that set none gets an empty set (everything is
// then converted from the engine's values, progress printed, cancel never).
FinishObjects& cur() {
  if (FinishObjects* p = Finishing::get()) return *p;
  // One empty set per thread. It has to stay empty, because the steps take a valid member for an
  // object of the current run.
  thread_local FinishObjects none;
  return none;
}

nb::object or_none(const nb::object& o) { return o.is_valid() ? o : nb::none(); }

// Builds the photograph callable that a replaced texture_mesh gets in a normal run. It looks
// `decode` up on the module at each call, so a replacement there is used too. Record and size are
// captured by value, so the callable does not depend on cur(). The size is cut to a whole number:
// 3200.7 asks for 3200.
nb::object hires_py() {
  FinishObjects& o = cur();
  if (!o.fennik.is_valid()) return nb::none();
  nb::object fen = o.fennik;
  const double side = o.tex_size;
  return nb::cpp_function([fen, side](nb::handle i) {
    return glue::py_call(module().attr("decode"), fen, i, nb::int_((long long)side));
  });
}

// The engine's photograph source as a callable for a replaced texture_mesh; it answers
// only while `src` is held (the texture call), and decodes without the interpreter.
nb::object own_hires_py(const std::shared_ptr<texturing::Hires>& src) {
  // The callable holds a weak reference, so a host that stores it cannot prolong the source's
  // life. The lock below keeps the source alive for the length of one decode.
  return nb::cpp_function([w = std::weak_ptr<texturing::Hires>(src)](nb::handle i) -> nb::object {
    const std::shared_ptr<texturing::Hires> h = w.lock();
    if (!h) throw RuntimeError("the photograph source serves only while the texture is made");
    const long long k = glue::py_index(i);
    cv::Mat m = glue::nogil([&] { return (*h)(k); });
    if (m.empty()) return nb::none();
    return glue::mat_to_numpy(std::move(m));
  });
}

// The texture result as Python for a replaced writer: the run's object once there is one
// (kept for the run's later writers), else `r` converted. The hull's object gets the
// corners the engine moved into the floor frame.
nb::object tex_obj(const texturing::TextureResult& r) {
  FinishObjects& o = cur();
  // `o.tex` may come from a replaced texture_mesh or from an earlier writer's conversion. Replaced
  // write_obj and viewer_pack of one run thus share one object, and a change the first makes to it
  // reaches the second.
  const bool kept = in_call() && o.tex.is_valid();
  nb::object t = kept ? o.tex : tex_py(r);
  if (kept && o.hull) t["pos"] = nb::cast(texturing::Vertices(r.pos));
  if (in_call()) o.tex = t;
  return t;
}

using S = tv::FinishServices;
using Table = glue::Services<S>;
using Outside = glue::Outside<S>;
using glue::step;

// Filled by make_services and dereferenced unchecked in finish_services and apply_outside_steps,
// so bind_finish must have run before either is called.
Table* g_own = nullptr;  // tolvane's decode and drop_fragments
Outside* g_meshing = nullptr;
Outside* g_tosmire = nullptr;
Outside* g_texturing = nullptr;

// Pairs each engine service with its Python name and an adapter that converts the arguments, calls
// the host's function `f` and converts the answer back. Where the current run holds the host's own
// object for an argument, the adapter passes that one.
void make_services(nb::module_& m) {
  g_own = new Table(
      m, {step<&S::decode>("decode",
                           [](nb::handle f, const tv::ObjectRecord&, int i, long long side) -> cv::Mat {
                             // The engine's record is ignored and the replacement gets the run's
                             // Python record, or None. This is why finish_py can hand the engine
                             // an empty ObjectRecord.
                             nb::object r = f(or_none(cur().fennik), i, side);
                             if (r.is_none()) return cv::Mat();
                             // The clone gives the image its own pixels, since the array behind
                             // the view may be freed with `r` at the return.
                             return glue::mat_view(glue::contiguous(r, "uint8")).clone();
                           }),
          step<&S::drop_fragments>(
              "drop_fragments", [](nb::handle f, const tv::ObjectMesh& mesh, const Progress&) -> std::optional<tv::ObjectMesh> {
                FinishObjects& o = cur();
                nb::object in = o.mesh.is_valid() ? o.mesh : nb::object(mesh_py(mesh));
                nb::object r = f(in, or_none(o.progress));
                // A replacement says that nothing was dropped by returning the very object it was
                // given. An equal copy counts as a new mesh and is converted.
                if (r.is(in)) return std::nullopt;
                return mesh_of(r, false);
              })});
  g_meshing = new Outside(
      "velmora.dense.meshing",
      {step<&S::write_ply>("write_ply",
                           [](nb::handle f, const std::string& path, const meshing::Verts& V, const meshing::Faces& F,
                              const meshing::Colors& rgb, const meshing::Normals& nr) {
                             f(glue::fs_decode(path), glue::verts_py(V), glue::faces_py(F), glue::colours_py(rgb),
                               glue::normals_py(nr));
                           }),
       step<&S::simplify>("simplify",
                          [](nb::handle f, const meshing::Verts& V, const meshing::Faces& F, long long target,
                             const Progress&) {
                            // The hull passes three arguments and no `progress`, so a replacement
                            // that serves both kinds of run has to accept both forms.
                            nb::object r = cur().hull ? f(glue::verts_py(V), glue::faces_py(F), target)
                                                      : f(glue::verts_py(V), glue::faces_py(F), target,
                                                          "progress"_a = or_none(cur().progress));
                            // Collecting by iteration accepts a list or another iterable as well
                            // as a tuple; one item or three raise ValueError.
                            std::vector<nb::object> t2;
                            for (nb::handle x : r) t2.push_back(nb::borrow(x));
                            if (t2.size() != 2) throw ValueError("simplify returns (vertices, faces)");
                            meshing::Mesh out;
                            out.V = typed_rows<meshing::Verts>(t2[0], "float64", "V");
                            out.F = faces32_of(t2[1]);
                            return out;
                          }),
       step<&S::vertex_normals>("vertex_normals",
                                [](nb::handle f, const meshing::Verts& V, const meshing::Faces& F) {
                                  return typed_rows<meshing::Normals>(f(glue::verts_py(V), glue::faces_py(F)),
                                                                      "float32", "normals");
                                }),
       step<&S::vertex_colors>("vertex_colors",
                               [](nb::handle f, const meshing::Verts& V, const tv::Points3& xyz,
                                  const meshing::Colors& rgb) {
                                 FinishObjects& o = cur();
                                 // Each of the two is converted from the engine's values only when
                                 // the run has not set it. The hull sets neither.
                                 nb::object x = o.xyz.is_valid() ? o.xyz : glue::verts_py(xyz);
                                 nb::object c = o.rgb.is_valid() ? o.rgb : glue::colours_py(rgb);
                                 return typed_rows<meshing::Colors>(f(glue::verts_py(V), x, c), "uint8",
                                                                    "vertex colours");
                               })});
  g_tosmire = new Outside(
      "velmora.dense.tosmire",
      {step<&S::fill_holes>("fill_holes", [](nb::handle f, const tv::ObjectMesh& m, const Progress&) {
        nb::object nr = m.normals.rows() ? glue::normals_py(m.normals) : nb::none();
        nb::object r = f(glue::verts_py(m.V), glue::faces_py(m.F), glue::colours_py(m.rgb), nr,
                         "progress"_a = or_none(cur().progress));
        tv::HoleFill h;
        h.filled = glue::py_truth(r["filled"]);
        // With `filled` false the mesh and `patched` are not read, so a replacement may leave them
        // out.
        if (!h.filled) return h;
        h.mesh = mesh_of(r, true);
        h.patched = glue::truths(r["patched"]);
        return h;
      })});
  g_texturing = new Outside(
      "velmora.dense.texturing",
      {step<&S::texture_mesh>(
           "texture_mesh",
           [](nb::handle f, const meshing::Verts& V, const meshing::Faces& F, const tv::TextureCall& c) {
             FinishObjects& o = cur();
             nb::object vr = c.vertex_rgb ? glue::colours_py(*c.vertex_rgb) : nb::none();
             nb::object views = o.views, dmaps = o.dmaps;
             // The host's dicts are used only when both are set. If one is missing, both are
             // rebuilt from the engine's, keyed by integer view id, so the pair comes from one
             // source. The depth maps are cloned, so writes to the arrays do not reach the
             // engine's.
             if (!views.is_valid() || !dmaps.is_valid()) {
               nb::dict vd, md;
               for (const auto& [id, v] : *c.views) vd[nb::int_(id)] = view_py(*v);
               for (const auto& [id, mp] : *c.dmaps) md[nb::int_(id)] = glue::mat_to_numpy(mp.clone());
               views = vd;
               dmaps = md;
             }
             nb::object t;
             if (o.hull) {
               // `own` lives to the end of this branch, past the call to `f`; after that the
               // callable from own_hires_py raises. The hull's call passes neither `cancel` nor
               // `patch`.
               const auto own = c.hires ? std::make_shared<texturing::Hires>(c.hires) : nullptr;
               t = f(glue::verts_py(V), glue::faces_py(F), views, dmaps, vr, "progress"_a = or_none(o.progress),
                     "cell"_a = c.cell, "tol"_a = c.tol, "hires"_a = own ? own_hires_py(own) : nb::none(),
                     "hires_scale"_a = c.hires_scale);
             } else {
               // Here the photographs come through the module's `decode` (hires_py) and not from
               // `c.hires`.
               t = f(glue::verts_py(V), glue::faces_py(F), views, dmaps, vr, "progress"_a = or_none(o.progress),
                     "cancel"_a = or_none(o.cancel), "cell"_a = c.cell, "tol"_a = c.tol, "hires"_a = hires_py(),
                     "hires_scale"_a = c.hires_scale, "patch"_a = patch_py(c.patch));
             }
             if (in_call()) o.tex = t;  // for a replaced writer of this run
             return tex_of(t);
           }),
       step<&S::write_obj>("write_obj",
                           [](nb::handle f, const std::string& folder, const texturing::TextureResult& r) {
                             if (cur().hull)
                               f(glue::fs_decode(folder), tex_obj(r));
                             else
                               f(glue::fs_decode(folder), tex_obj(r), "origin"_a = nb::make_tuple(0.0, 0.0, 0.0));
                           }),
       step<&S::viewer_pack>("viewer_pack", [](nb::handle f, const std::string& folder,
                                               const texturing::TextureResult& r) { f(glue::fs_decode(folder), tex_obj(r)); })});
}

// Converts the engine's input while the interpreter lock is held, then runs tv::finish without it.
// `objs` keeps the host's original objects for the replaced steps, while `req` carries the
// engine's values.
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
  // Path turns both "" and "." into ".", so either one gives the engine an empty folder name.
  std::string folder = glue::fs_path(module().attr("Path")(out));
  if (folder == ".") folder.clear();
  req.out = folder;
  req.size = glue::py_float(size);
  req.tex_size = glue::py_float(tex_size);
  objs.tex_size = req.tex_size;
  req.texture = glue::py_truth(texture);
  req.va_lo = fill;
  req.t0 = glue::py_float(t0);
  // `req` receives pointers to these three locals, so they must stay in scope until tv::finish
  // returns. Moving `req` into the call moves only the pointers.
  tv::Points3 cloud;
  meshing::Colors colours;
  FinishViews ev;
  // Without texture the views, depth maps and cloud are not converted at all. With it, a None
  // cloud or None colours leave an empty set that `req` still points to.
  if (req.texture) {
    finish_views_of(views, dmaps, ev, objs.keep);
    req.views = &ev.set;
    req.dmaps = &ev.maps;
    if (!xyz.is_none()) cloud = typed_rows<tv::Points3>(xyz, "float64", "xyz");
    if (!rgb.is_none()) colours = typed_rows<meshing::Colors>(rgb, "uint8", "rgb");
    req.xyz = &cloud;
    req.rgb = &colours;
  }
  const tv::ObjectRecord no_record;  // the photographs are read through `decode` by name
  req.fennik = &no_record;

  const tv::FinishServices sv = finish_services(req.va_lo, req.texture);
  glue::PyHost py(objs.progress, cancel, nb::none(), nb::none(), nb::none());
  Host host;
  py.fill(host);
  // From here cur() returns `objs`. This is declared after `objs` and so destroyed before it,
  // which keeps the current run from outliving its set.
  Finishing::In in(objs);
  tv::ScanResult r = glue::nogil([&] { return tv::finish(std::move(req), sv, host); });
  return scan_result_py(r, info);
}

}  // namespace

// Fills the table in layers: the engine's steps, the decode that reads the host's record, then the
// host's replacements. A later layer overwrites an earlier one, so assigning sv.decode after
// g_own->apply would lose a replaced `decode`. The caller must hold the interpreter lock, as the
// settings are read from Python.
tv::FinishServices finish_services(bool holes, bool texture) {
  // Constants of a module the call does not load are never read.
  tv::FinishServices sv = tv::engine_finish_services(
      texture ? texturing_py::settings_from_py() : texturing::Settings{},
      holes ? tosmire_py::settings_from_py() : tosmire::Settings{});
  // The photographs of the host's record, converted when the texture first asks for one
  // (without a Python record: the engine's record handed in).
  sv.decode = [](const tv::ObjectRecord& rec, int i, long long side) -> cv::Mat {
    FinishObjects& o = cur();
    if (!o.fennik.is_valid()) return tv::decode(rec, i, side);
    // The first photograph fills `o.record` and later ones reuse it. The interpreter lock is taken
    // because tv::finish runs without it, and it is given back before the decode starts.
    if (!o.record) {
      nb::gil_scoped_acquire gil;
      o.record = std::make_shared<tv::ObjectRecord>(record_of(o.fennik));
    }
    return tv::decode(*o.record, i, side);
  };
  g_own->apply(sv);
  apply_outside_steps(sv, holes, texture);
  return sv;
}

// run_hull uses this too, with `holes` false and `texture` true. For a module that is switched off
// the table keeps the engine's steps, whatever the host replaced there.
void apply_outside_steps(tv::FinishServices& sv, bool holes, bool texture) {
  g_meshing->apply(sv);
  if (holes) g_tosmire->apply(sv);
  if (texture) g_texturing->apply(sv);
}

void bind_finish(nb::module_& m) {
  m.def(
      "drop_fragments",
      [](nb::handle mesh, nb::handle progress) -> nb::object {
        nb::object V = mesh["V"];
        nb::object F = numpy().attr("asarray")(mesh["F"]);
        if (nb::len(F) == 0) return nb::borrow(mesh);
        const long long n = (long long)nb::len(V);
        const std::vector<std::int64_t> f = glue::int64s(F);
        const Progress pr = glue::progress_fn(progress);
        std::optional<tv::FragmentCut> cut = glue::nogil([&] { return tv::fragment_cut(n, f, pr); });
        // With nothing to cut, the caller's own mesh object is returned and not a copy. A
        // replacement that wraps this function passes that identity on, and the drop_fragments
        // step reads it as unchanged.
        if (!cut) return nb::borrow(mesh);
        return mesh_cut_py(mesh, F, std::move(*cut), n);
      },
      "mesh"_a, "progress"_a.none() = print_fn());
  m.def(
      "write_points_ply",
      [](nb::handle path, nb::handle xyz, nb::handle rgb) {
        // The three arguments become engine values before the interpreter lock is released, so the
        // writer touches no Python object.
        const std::string p = glue::fs_path(path);
        const tv::Points3 P = typed_rows<tv::Points3>(xyz, "float64", "xyz");
        const meshing::Colors C = typed_rows<meshing::Colors>(bytes_py(rgb), "uint8", "rgb");
        glue::nogil([&] { tv::write_points_ply(p, P, C); });
      },
      "path"_a, "xyz"_a, "rgb"_a);
  m.def("_finish", &finish_py, "mesh"_a, "out"_a, "views"_a, "dmaps"_a, "fennik"_a, "size"_a, "tex_size"_a,
        "texture"_a, "xyz"_a, "rgb"_a, "va_lo"_a, "info"_a, "progress"_a.none(), "cancel"_a.none(), "t0"_a);
  // The replaceable steps as they stand at import, once tolvane's own are defined.
  make_services(m);
}

}  // namespace velmora::tolvane_py
