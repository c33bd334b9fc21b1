/*
 * Converts between the Python objects the host passes or stores and the C++ structures the
 * orthophoto engine works on, in both directions. Surfaces are the common piece: the saved
 * preparation state, the low-texture result and the extended surface all go through `dsm_of`, and
 * `dsm_py` is its counterpart. Grids are cloned or held by reference so that they outlive the
 * conversion call. Callbacks that run later hold their Python values in PyRef and take the
 * interpreter lock themselves, because the engine runs without it.
 */
#include "photo/lumarch/ortho_convert.hpp"

#include <nanobind/stl/string.h>

#include "glue/convert/numpy.hpp"
#include "glue/convert/mat.hpp"
#include "glue/host.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

// Looks the attribute up on every call, so a name rebound on the module is seen the next time it
// is used.
nb::object mod(const char* name) { return nb::getattr(module(), name); }

// Lets the engine read photographs through the host's Python cache object. It keeps no images or
// counters of its own; each call is forwarded to the cache.
class PyImages final : public lm::ImageSource {
 public:
  explicit PyImages(nb::handle cache) : cache_(cache) {}
  lm::Decoded get(int i) override {
    return glue::hosted([&] {
      nb::object pair = cache_.get().attr("get")(i);
      nb::list two = as_list(pair);
      lm::Decoded d;
      d.k = (int)py_int(two[1]);
      nb::object img = two[0];
      // A None image leaves `d.img` empty while `d.k` is still set, so a caller must test the
      // matrix before using it.
      if (!img.is_none()) d.img = glue::held_view(contiguous(img, "uint8"));
      return d;
    });
  }
  void prefetch(const std::vector<int>& ids) override {
    glue::hosted([&] {
      nb::list l;
      for (int i : ids) l.append(i);
      cache_.get().attr("prefetch")(l);
    });
  }
  long long budget() const override {
    nb::gil_scoped_acquire gil;
    return py_int(cache_.get().attr("budget"));
  }
  long long bytes() const override {
    nb::gil_scoped_acquire gil;
    return py_int(cache_.get().attr("bytes"));
  }

 private:
  glue::PyRef cache_;
};

}  // namespace

// The label also selects the strictness. Any label but "dsm" marks a tuple from the host and gets
// the explicit type and shape checks; "dsm" goes straight to `dsm_parts`, which converts other
// types. Both ways end in `check_surface`.
lm::Dsm dsm_of(nb::handle t, const std::string& what) {
  if (what != "dsm") {
    // The host's tuple: five parts, a 2-D float32 height grid and a support grid of its
    // shape, checked before anything reads them.
    nb::list items = as_list(t);
    if (nb::len(items) != 5)
      throw ValueError(what + ": a surface has five parts (x0, y1, Z, res, support)");
    nb::object Z = glue::asarray(items[2]), S = glue::asarray(items[4]);
    if (!glue::is_grid(Z, "float32"))
      throw ValueError(what + ": the heights must be a 2-D float32 array");
    if (!glue::same_shape(Z, S))
      throw ValueError(what + ": the support must have the heights' shape");
  }
  DsmParts p = dsm_parts(t);
  lm::Dsm d = p.dsm;
  // The matrices still point into arrays owned by `p`, which is destroyed on return, so the result
  // needs its own copies.
  d.Z = d.Z.clone();
  d.support = d.support.clone();
  lm::check_surface(d, what);
  return d;
}

// The order x0, y1, Z, res, support is the one `dsm_parts` unpacks, so the two must change
// together. Cloning keeps a Python hook that edits the arrays from changing the engine's surface.
nb::object dsm_py(const lm::Dsm& d) {
  return nb::make_tuple(nb::float_(d.x0), nb::float_(d.y1), glue::mat_to_numpy(d.Z.clone()),
                        nb::float_(d.res), glue::mat_to_numpy(d.support.clone()));
}

// Inverse of `rel_py`, with the same five keys. The support is bool on the Python side and uint8
// here, hence the cast each way.
lm::RelGrid rel_of(nb::handle g) {
  lm::RelGrid r;
  r.x0 = py_float(g["x0"]);
  r.y1 = py_float(g["y1"]);
  r.cell = py_float(g["cell"]);
  r.r = glue::owned_mat(g["r"], "float32");
  r.sup = glue::owned_mat(glue::astype(glue::asarray(g["sup"]), "uint8"), "uint8");
  if (r.r.size() != r.sup.size()) throw ValueError("reliability grid and support differ in shape");
  return r;
}

nb::object rel_py(const lm::RelGrid& r) {
  nb::dict d;
  d["x0"] = nb::float_(r.x0);
  d["y1"] = nb::float_(r.y1);
  d["cell"] = nb::float_(r.cell);
  d["r"] = glue::mat_to_numpy(r.r.clone());
  d["sup"] = glue::astype(glue::mat_to_numpy(r.sup.clone()), "bool");
  return d;
}

// None means there is nothing to resume and gives an empty optional. Otherwise most keys are
// required, and a missing one raises KeyError from the lookup.
std::optional<lm::PrepState> prep_state(nb::object st) {
  if (st.is_none()) return std::nullopt;
  lm::PrepState p;
  p.dsm = dsm_of(st["dsm"], "dsm");
  if (!nb::object(st["rel"]).is_none()) p.rel = rel_of(st["rel"]);
  p.rim = str_text(st["rim"]);
  // Held by references that are released under the lock: the state outlives this call
  // inside the engine.
  glue::PyRef stored(st["info"]), water(st["water"]);
  // INFO is left alone until the engine calls this. The water entry is written after the update so
  // that it replaces one in the stored facts; when it is None, whatever the update left stays.
  p.restore_info = [stored, water] {
    nb::gil_scoped_acquire gil;
    nb::object inf = mod("INFO");
    inf.attr("update")(stored.get());
    if (!water.get().is_none()) inf["water"] = water.get();
  };
  nb::object sf = st["seam_f"];
  if (!sf.is_none()) p.seam_f = py_int(sf);
  // Read with `get`, so a state without this key is accepted. The boxes are looked up only when
  // labels are present.
  nb::object lab = st.attr("get")("lab");
  if (!lab.is_none()) {
    p.lab = glue::owned_mat(lab, "int32");
    for (nb::handle row : glue::asarray(st["boxes"]).attr("tolist")()) {
      nb::list r = nb::borrow<nb::list>(row);
      p.boxes.push_back({py_int(r[0]), py_int(r[1]), py_int(r[2]), py_int(r[3])});
    }
  }
  p.sigma = py_float(st["sigma"]);
  // None becomes an empty matrix. Otherwise the values are regrouped into rows of `cols`: six
  // numbers with cols = 3 give two rows, and a count that does not divide evenly makes reshape
  // raise.
  auto m2 = [](nb::handle a, int cols) {
    if (a.is_none()) return cv::Mat();
    return glue::owned_mat(glue::asarray(a, "float64").attr("reshape")(-1, cols), "float64");
  };
  p.gain3 = m2(st["gain3"], 3);
  p.plane3 = m2(st["plane3"], 2);
  p.gamma3 = m2(st["gamma3"], 1);
  nb::list v = as_list(st["vig"]);
  p.vig = {py_float(v[0]), py_float(v[1])};
  return p;
}

std::optional<lm::TileResume> tile_resume(nb::object r) {
  if (r.is_none()) return std::nullopt;
  lm::TileResume t;
  for (nb::handle k : r["done"]) {
    nb::list ab = as_list(k);
    t.done.insert({py_int(ab[0]), py_int(ab[1])});
  }
  nb::object cov = r["cov"];
  if (!cov.is_none()) {
    nb::list two = as_list(cov);
    nb::object get = nb::borrow<nb::dict>(two[0]).attr("get");
    cressin::Totals tot;
    size_t j = 0;
    // j advances even when a threshold is absent, so each sum stays at its threshold's position:
    // with the second missing, sum[1] is empty and the third still goes to sum[2]. The `j < 3`
    // test keeps the index inside the array.
    for (int thr : cressin::THRESHOLDS) {
      nb::object g = get(thr);
      if (!g.is_none() && j < 3) tot.sum[j] = glue::owned_mat(g, "float32");
      ++j;
    }
    tot.n = glue::owned_mat(two[1], "float32");
    t.cov = tot;
  }
  return t;
}

// `dsm` and `colour` must be set, and `boxes` must be set whenever `lab` is, since they are
// dereferenced without a test. The other parts become None when absent.
PrepArgs prep_args(const lm::OrthoServices::PrepSave& ps) {
  PrepArgs a;
  a.seam_saved = nb::none();
  a.seam_f = ps.seam_f ? nb::object(nb::int_(*ps.seam_f)) : nb::none();
  if (ps.lab) {
    // Boxes are laid end to end and reshaped to four columns: three boxes give twelve numbers and
    // shape (3, 4). The row count comes from `boxes` because `flat` is moved away in the same
    // call.
    std::vector<long long> flat;
    for (const auto& b : *ps.boxes) flat.insert(flat.end(), b.begin(), b.end());
    a.seam_saved = nb::make_tuple(glue::mat_to_numpy(ps.lab->clone()),
                                  glue::vec_to_numpy(std::move(flat), {ps.boxes->size(), 4}),
                                  nb::float_(ps.sigma));
  }
  const lm::ColourSolution& c = *ps.colour;
  a.dsm = dsm_py(*ps.dsm);
  a.rel = ps.rel ? rel_py(*ps.rel) : nb::none();
  a.rim = nb::str(ps.rim.c_str(), ps.rim.size());
  a.vig = nb::make_tuple(c.vig.first, c.vig.second);
  a.gain3 = glue::mat_or_none(c.gain3);
  a.plane3 = glue::mat_or_none(c.plane3);
  a.gamma3 = glue::mat_or_none(c.gamma3, true);
  return a;
}

// Combines the four-part result `r` with what the step left as attributes on `fl`. Those
// attributes are read now; only the write to INFO waits until the engine calls `record_water`,
// which stores None as well.
lm::Lowtex lowtex_of(nb::handle r, nb::handle fl) {
  lm::Lowtex out;
  out.dsm = dsm_of(r[0], "dsm");
  out.regions = py_int(r[1]);
  out.frac = py_float(r[2]);
  out.mask = glue::owned_mat(glue::astype(glue::asarray(r[3]), "uint8"), "uint8");
  glue::PyRef water(nb::getattr(fl, "last_water", nb::none()));
  out.record_water = [water] {
    nb::gil_scoped_acquire gil;
    mod("INFO")["water"] = water.get();
  };
  // Without `last_thresholds` an empty dictionary stands in, so every threshold comes out unset
  // and no error is raised.
  nb::object get = nb::getattr(nb::getattr(fl, "last_thresholds", nb::dict()), "get");
  auto threshold = [&](const char* k) -> std::optional<double> {
    nb::object v = get(k);
    if (v.is_none()) return std::nullopt;
    return py_float(v);
  };
  out.noise = threshold("noise");
  out.sd = threshold("sd");
  out.water_v = threshold("water_v");
  out.dry = py_int(nb::getattr(fl, "last_dry", nb::int_(0)));
  return out;
}

// None passes through as an empty optional. Any other result must have four parts and a box of
// four numbers.
std::optional<lm::Extended> extended_of(nb::handle r) {
  if (r.is_none()) return std::nullopt;
  nb::list four = as_list(r);
  if (nb::len(four) != 4) throw ValueError("extend_dsm gave a result without four parts");
  lm::Extended e;
  e.dsm = dsm_of(four[0], "dsm");
  e.fill = glue::owned_mat(four[1], "float32");
  std::vector<double> box = doubles(four[2]);
  if (box.size() != 4) throw ValueError("extend_dsm gave a box without four numbers");
  e.box = {box[0], box[1], box[2], box[3]};
  e.info = glue::flat_facts(four[3]);
  return e;
}

std::shared_ptr<lm::ImageSource> image_source(nb::object cache) {
  return std::make_shared<PyImages>(cache);
}

lm::ViewGeometry view_geometry(nb::handle boxes, nb::handle oblique) {
  lm::ViewGeometry v;
  const std::vector<double> b = doubles(boxes);
  // Four numbers make one box; the `i + 3` bound leaves out an incomplete last group.
  for (size_t i = 0; i + 3 < b.size(); i += 4) v.vbox.push_back({b[i], b[i + 1], b[i + 2], b[i + 3]});
  nb::list two = as_list(oblique);
  for (nb::handle o : two[0]) v.oblique.push_back(glue::py_truth(o));
  if (!nb::object(two[1]).is_none()) v.max_gsd = py_float(two[1]);
  return v;
}

// The order is swapped on the way out: the second input comes first in the result, and a first
// input of None becomes 0. For example (None, 500) gives {500, 0}.
std::pair<long long, long long> mem_figures(nb::handle status) {
  nb::list two = as_list(status);
  const long long fr = py_int(two[1]);
  const long long tot = nb::object(two[0]).is_none() ? 0 : py_int(two[0]);
  return {fr, tot};
}

}  // namespace velmora::lumarch_py
