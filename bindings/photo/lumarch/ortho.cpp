// orthorectify and the command line. The binding converts the arguments and hooks, reads
// the settings of lumarch and of the modules its engine runs, hands the driver the
// engine's own steps (a module function the host replaced is wrapped instead, and called
// under the interpreter lock) and the run-fact dictionary INFO, and runs the driver
// without the lock.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>

#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/ortho.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/cressin/settings_table.hpp"
#include "photo/lumarch/ortho_services.hpp"
#include "photo/radiometry/settings_table.hpp"
#include "photo/seams/settings_table.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

nb::object mod(const char* name) { return nb::borrow(module()).attr(name); }
nb::object builtins() { return nb::module_::import_("builtins"); }
nb::str pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// A copy the engine may keep: contiguous, of the given type.
cv::Mat owned(nb::handle a, const char* dtype) {
  nb::object c = contiguous(numpy().attr("asarray")(a), dtype);
  return glue::mat_view(c).clone();
}

lm::Dsm dsm_of(nb::handle t, const std::string& what) {
  if (what != "dsm") {
    // The host's tuple: five parts, a 2-D float32 height grid and a support grid of its
    // shape, checked before anything reads them.
    nb::list items = as_list(t);
    if (nb::len(items) != 5)
      throw ValueError(what + ": a surface has five parts (x0, y1, Z, res, support)");
    nb::object Z = numpy().attr("asarray")(items[2]), S = numpy().attr("asarray")(items[4]);
    if (py_int(Z.attr("ndim")) != 2 || py_str(Z.attr("dtype")) != "float32")
      throw ValueError(what + ": the heights must be a 2-D float32 array");
    if (!Z.attr("shape").equal(S.attr("shape")))
      throw ValueError(what + ": the support must have the heights' shape");
  }
  DsmParts p = dsm_parts(t);
  lm::Dsm d = p.dsm;
  d.Z = d.Z.clone();
  d.support = d.support.clone();
  lm::check_surface(d, what);
  return d;
}

nb::object dsm_py(const lm::Dsm& d) {
  return nb::make_tuple(nb::float_(d.x0), nb::float_(d.y1), glue::mat_to_numpy(d.Z.clone()),
                        nb::float_(d.res), glue::mat_to_numpy(d.support.clone()));
}

Facts facts_of(nb::handle d) {
  Facts f;
  for (auto [k, v] : nb::borrow<nb::dict>(d)) {
    const std::string key = py_str(k);
    if (v.is_none())
      f.set(key, std::monostate{});
    else if (PyBool_Check(v.ptr()))
      f.set(key, v.ptr() == Py_True);
    else if (PyLong_Check(v.ptr()))
      f.set(key, py_int(v));
    else if (PyFloat_Check(v.ptr()) || nb::hasattr(v, "__float__"))
      try {
        f.set(key, py_float(v));
      } catch (nb::python_error&) {
        f.set(key, py_str(v));
      }
    else if (PyUnicode_Check(v.ptr()))
      f.set(key, py_str(v));
    else
      f.set(key, py_str(v));
  }
  return f;
}

lm::RelGrid rel_of(nb::handle g) {
  lm::RelGrid r;
  r.x0 = py_float(g["x0"]);
  r.y1 = py_float(g["y1"]);
  r.cell = py_float(g["cell"]);
  r.r = owned(g["r"], "float32");
  nb::object sup = numpy().attr("asarray")(g["sup"]).attr("astype")("uint8");
  r.sup = owned(sup, "uint8");
  if (r.r.size() != r.sup.size()) throw ValueError("reliability grid and support differ in shape");
  return r;
}

nb::object rel_py(const lm::RelGrid& r) {
  nb::dict d;
  d["x0"] = nb::float_(r.x0);
  d["y1"] = nb::float_(r.y1);
  d["cell"] = nb::float_(r.cell);
  d["r"] = glue::mat_to_numpy(r.r.clone());
  d["sup"] = glue::mat_to_numpy(r.sup.clone()).attr("astype")("bool");
  return d;
}

nb::object opt_mat(const cv::Mat& m, bool vector = false) {
  if (m.empty()) return nb::none();
  nb::object a = glue::mat_to_numpy(m.clone());
  return vector ? a.attr("ravel")() : a;
}

// Keeps a numpy array alive as long as a cv::Mat refers to its buffer (the array is
// released under the interpreter lock, from whichever thread drops the last reference).
class PyOwner final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    return nullptr;
  }
  bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    {
      nb::gil_scoped_acquire gil;
      Py_XDECREF((PyObject*)u->userdata);
    }
    delete u;
  }
  static PyOwner& get() {
    static PyOwner a;
    return a;
  }
};

// A view of a C-contiguous array that holds the array.
cv::Mat held_view(nb::object arr) {
  cv::Mat v = glue::mat_view(arr);
  auto* u = new cv::UMatData(&PyOwner::get());
  u->data = u->origdata = v.data;
  u->size = v.total() * v.elemSize();
  u->userdata = arr.release().ptr();
  u->refcount = 1;
  cv::Mat m(v.rows, v.cols, v.type(), v.data, v.step[0]);
  m.allocator = &PyOwner::get();
  m.u = u;
  return m;
}

// The module's ImageCache as the renderer's photograph source: each call takes the
// interpreter lock for the lookup; the cache decodes without it.
class PyImages final : public lm::ImageSource {
 public:
  explicit PyImages(nb::handle cache) : cache_(cache) {}
  lm::Decoded get(int i) override {
    glue::count_service_call();
    nb::gil_scoped_acquire gil;
    nb::object pair = cache_.get().attr("get")(i);
    nb::list two = as_list(pair);
    lm::Decoded d;
    d.k = (int)py_int(two[1]);
    nb::object img = two[0];
    if (!img.is_none()) d.img = held_view(contiguous(img, "uint8"));
    return d;
  }
  void prefetch(const std::vector<int>& ids) override {
    glue::count_service_call();
    nb::gil_scoped_acquire gil;
    nb::list l;
    for (int i : ids) l.append(i);
    cache_.get().attr("prefetch")(l);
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

// The error text a guard reports (str of the error); nothing for a stop.
std::optional<std::string> describe(const std::exception& e) {
  if (auto pe = dynamic_cast<const nb::python_error*>(&e)) {
    nb::gil_scoped_acquire gil;
    nb::python_error& err = const_cast<nb::python_error&>(*pe);
    if (glue::is_cancelled(err)) return std::nullopt;
    if (!err.matches(PyExc_Exception)) return std::nullopt;
    return py_str(err.value());
  }
  if (auto he = dynamic_cast<const glue::HostCancelled*>(&e)) {
    (void)he;
    return std::nullopt;
  }
  return std::string(e.what());
}

// ---------------------------------------------------------------- settings of other modules

// velmora.photo.reliability's constants as they stand now (checked where the rating runs).
reliability::Settings reliability_settings() {
  nb::object m = nb::module_::import_("velmora.photo.reliability");
  reliability::Settings s;
  s.CELL_M = glue::settings_float(m.attr("CELL_M"), "CELL_M");
  s.LOW = glue::settings_float(m.attr("LOW"), "LOW");
  s.HIGH = glue::settings_float(m.attr("HIGH"), "HIGH");
  s.SMOOTH_M = glue::settings_float(m.attr("SMOOTH_M"), "SMOOTH_M");
  return s;
}

// velmora.core.gpu's constants as they stand now; the defaults when it cannot be loaded
// (the sweep then finds no device).
gpu::Settings gpu_settings() {
  gpu::Settings s;
  nb::object m;
  try {
    m = nb::module_::import_("velmora.core.gpu");
  } catch (nb::python_error&) {
    return s;
  }
  nb::object b = nb::getattr(m, "MEM_BUDGET", nb::none());
  if (!b.is_none()) s.MEM_BUDGET = glue::settings_int(b, "MEM_BUDGET");
  nb::object f = nb::getattr(m, "FAULT", nb::none());
  if (!f.is_none()) s.FAULT = py_str(f);
  nb::object d = nb::getattr(m, "DEVICE_FP64", nb::none());
  if (!d.is_none()) s.DEVICE_FP64 = glue::py_truth(d);
  return s;
}

// ---------------------------------------------------------------- the host's steps

// The Python objects of one run, for the steps a host replaced.
struct RunObjects {
  nb::object fen, prog, dem, ck, key, out;
  lm::Settings lumarch;
  nb::object gray = nb::none();  // the grey images a Python prepare_gray made
};

RunObjects*& current_run() {
  thread_local RunObjects* p = nullptr;
  return p;
}
RunObjects& run() { return *current_run(); }

std::optional<lm::PrepState> prep_state(nb::object st) {
  if (st.is_none()) return std::nullopt;
  lm::PrepState p;
  p.dsm = dsm_of(st["dsm"], "dsm");
  if (!nb::object(st["rel"]).is_none()) p.rel = rel_of(st["rel"]);
  p.rim = py_str(st["rim"]);
  // Held by references that are released under the lock: the state outlives this call
  // inside the engine.
  glue::PyRef stored(st["info"]), water(st["water"]);
  p.restore_info = [stored, water] {
    nb::gil_scoped_acquire gil;
    nb::object inf = mod("INFO");
    inf.attr("update")(stored.get());
    if (!water.get().is_none()) inf["water"] = water.get();
  };
  nb::object sf = st["seam_f"];
  if (!sf.is_none()) p.seam_f = py_int(sf);
  nb::object lab = st.attr("get")("lab");
  if (!lab.is_none()) {
    p.lab = owned(lab, "int32");
    for (nb::handle row : numpy().attr("asarray")(st["boxes"]).attr("tolist")()) {
      nb::list r = nb::borrow<nb::list>(row);
      p.boxes.push_back({py_int(r[0]), py_int(r[1]), py_int(r[2]), py_int(r[3])});
    }
  }
  p.sigma = py_float(st["sigma"]);
  auto m2 = [](nb::handle a, int cols) {
    if (a.is_none()) return cv::Mat();
    return owned(numpy().attr("asarray")(a, "dtype"_a = "float64").attr("reshape")(-1, cols),
                 "float64");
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
    cressin::Totals tot;
    size_t j = 0;
    for (int thr : cressin::THRESHOLDS) {
      nb::object g = nb::borrow<nb::dict>(two[0]).attr("get")(thr);
      if (!g.is_none() && j < 3) tot.sum[j] = owned(g, "float32");
      ++j;
    }
    tot.n = owned(two[1], "float32");
    t.cov = tot;
  }
  return t;
}

// The preparation handed to the host's `_save_prep` (`fn`), or to the module's own when
// `fn` is none.
void save_prep_call(nb::handle fn, const lm::OrthoServices::PrepSave& ps) {
  RunObjects& o = run();
  nb::object seam_saved = nb::none(), seam_f = nb::none();
  if (ps.seam_f) seam_f = nb::int_(*ps.seam_f);
  if (ps.lab) {
    std::vector<long long> flat;
    for (const auto& b : *ps.boxes) flat.insert(flat.end(), b.begin(), b.end());
    seam_saved = nb::make_tuple(glue::mat_to_numpy(ps.lab->clone()),
                                glue::vec_to_numpy(std::move(flat), {ps.boxes->size(), 4}),
                                nb::float_(ps.sigma));
  }
  const lm::ColourSolution& c = *ps.colour;
  nb::object dsm = dsm_py(*ps.dsm), rel = ps.rel ? rel_py(*ps.rel) : nb::none();
  nb::object vig = nb::make_tuple(c.vig.first, c.vig.second);
  nb::object gain3 = opt_mat(c.gain3), plane3 = opt_mat(c.plane3), gamma3 = opt_mat(c.gamma3, true);
  if (!fn.is_valid()) {
    save_prep_reported(o.ck, o.key, o.prog, dsm, rel, pystr(ps.rim), seam_f, seam_saved, gain3, vig,
                       plane3, gamma3);
    return;
  }
  glue::py_call(fn, o.ck, o.key, o.prog, "dsm"_a = dsm, "rel"_a = rel, "rim"_a = pystr(ps.rim),
                "seam_f"_a = seam_f, "seam_saved"_a = seam_saved, "gain3"_a = gain3, "vig"_a = vig,
                "plane3"_a = plane3, "gamma3"_a = gamma3);
}

using Table = lm::OrthoServices;

// Each installs the step that calls the module functions as they stand, under the lock.
void py_lower_priority(Table& t) {
  t.lower_priority = [] {
    nb::gil_scoped_acquire gil;
    glue::py_call(mod("g").attr("lower_priority"));
  };
}

void py_dem_prior(Table& t) {
  t.dem_prior = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::object r = glue::py_call(mod("dem_prior"), o.fen, dsm_py(d), o.dem, o.prog);
    nb::list two = as_list(r);
    std::optional<Facts> pinfo;
    if (!nb::object(two[1]).is_none()) pinfo = facts_of(two[1]);
    return std::make_pair(dsm_of(two[0], "dsm"), pinfo);
  };
}

// The grey images and the sweep go together: a host's grey set is the sweep's input.
void py_sweep(Table& t) {
  t.prepare_gray = [] {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::list two = as_list(glue::py_call(mod("prepare_gray"), o.fen, o.lumarch.DSM_RES / 2.0));
    o.gray = two[0];
    return doubles(two[1]);
  };
  t.dense_dsm = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::list two = as_list(glue::py_call(mod("dense_dsm"), o.fen, dsm_py(d), o.prog, o.gray));
    const double share = py_float(numpy().attr("mean")(two[1]));
    o.gray = nb::none();  // the grey images are not needed past the sweep
    return std::make_pair(dsm_of(two[0], "dsm"), share);
  };
}

void py_image_means(Table& t) {
  t.image_means = [] {
    nb::gil_scoped_acquire gil;
    return doubles(glue::py_call(mod("image_means"), run().fen));
  };
}

void py_load_prep(Table& t) {
  t.load_prep = []() -> std::optional<lm::PrepState> {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    return prep_state(glue::py_call(mod("_load_prep"), o.ck, o.key, o.prog));
  };
}

void py_lowtex(Table& t) {
  t.lowtex = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    nb::object fen = run().fen;
    nb::object dt = dsm_py(d);
    nb::list tb = as_list(glue::py_call(mod("texture_map"), fen, dt));
    nb::object pts = fen.attr("X");
    nb::object noise = glue::py_call(mod("fennik_noise"), fen);
    nb::object fl = mod("flatten_lowtex");
    nb::list r =
        as_list(glue::py_call(fl, dt, tb[0], "bright"_a = tb[1], "pts"_a = pts, "noise"_a = noise));
    lm::Lowtex out;
    out.dsm = dsm_of(r[0], "dsm");
    out.regions = py_int(r[1]);
    out.frac = py_float(r[2]);
    out.mask = owned(numpy().attr("asarray")(r[3]).attr("astype")("uint8"), "uint8");
    glue::PyRef water(nb::getattr(fl, "last_water", nb::none()));
    out.record_water = [water] {
      nb::gil_scoped_acquire gil;
      mod("INFO")["water"] = water.get();
    };
    nb::object th = nb::getattr(fl, "last_thresholds", nb::dict());
    auto get = [&](const char* k) -> std::optional<double> {
      nb::object v = th.attr("get")(k);
      if (v.is_none()) return std::nullopt;
      return py_float(v);
    };
    out.noise = get("noise");
    out.sd = get("sd");
    out.water_v = get("water_v");
    out.dry = py_int(nb::getattr(fl, "last_dry", nb::int_(0)));
    return out;
  };
}

nb::object relmod() { return nb::module_::import_("velmora.photo.reliability"); }

void py_reliability(Table& t) {
  t.reliability = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    return rel_of(
        glue::py_call(relmod().attr("compute"), o.fen, dsm_py(d), mod("sample_dsm"), o.prog));
  };
}
void py_rel_low(Table& t) {
  t.rel_low = [](const lm::RelGrid& r) {
    nb::gil_scoped_acquire gil;
    return py_float(glue::py_call(relmod().attr("stats"), rel_py(r))["low"]);
  };
}
void py_regularize(Table& t) {
  t.regularize = [](const lm::Dsm& d, const lm::RelGrid& r) {
    nb::gil_scoped_acquire gil;
    return dsm_of(glue::py_call(relmod().attr("regularize"), dsm_py(d), rel_py(r)), "dsm");
  };
}

void py_extend_dsm(Table& t) {
  t.extend_dsm = [](const lm::Dsm& d, const std::vector<double>& w,
                    const std::vector<double>& h) -> std::optional<lm::Extended> {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::object wa = glue::vec_to_numpy(std::vector<double>(w), {w.size()});
    nb::object ha = glue::vec_to_numpy(std::vector<double>(h), {h.size()});
    nb::object r = glue::py_call(mod("extend_dsm"), o.fen, dsm_py(d), wa, ha, "dem"_a = o.dem,
                                 "progress"_a = o.prog);
    if (r.is_none()) return std::nullopt;
    nb::list four = as_list(r);
    if (nb::len(four) != 4) throw ValueError("extend_dsm gave a result without four parts");
    lm::Extended e;
    e.dsm = dsm_of(four[0], "dsm");
    e.fill = owned(four[1], "float32");
    std::vector<double> box = doubles(four[2]);
    if (box.size() != 4) throw ValueError("extend_dsm gave a box without four numbers");
    e.box = {box[0], box[1], box[2], box[3]};
    e.info = facts_of(four[3]);
    return e;
  };
}

void py_views(Table& t) {
  t.views = [](const std::vector<double>& radius, double zlo, double zhi) {
    nb::gil_scoped_acquire gil;
    nb::object fen = run().fen;
    lm::ViewGeometry v;
    nb::object ra = glue::vec_to_numpy(std::vector<double>(radius), {radius.size()});
    std::vector<double> b = doubles(glue::py_call(mod("_view_boxes"), fen, ra, zlo, zhi));
    for (size_t i = 0; i + 3 < b.size(); i += 4)
      v.vbox.push_back({b[i], b[i + 1], b[i + 2], b[i + 3]});
    nb::list two = as_list(glue::py_call(mod("oblique_info"), fen));
    for (nb::handle o : two[0]) v.oblique.push_back(glue::py_truth(o));
    if (!nb::object(two[1]).is_none()) v.max_gsd = py_float(two[1]);
    return v;
  };
}

void py_load_tiles(Table& t) {
  t.load_tiles = [](const std::string& key, long long W,
                    long long H) -> std::optional<lm::TileResume> {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    return tile_resume(glue::py_call(mod("_load_tiles"), o.ck, pystr(key), o.out, W, H));
  };
}

void py_remove_output(Table& t) {
  t.remove_output = [] {
    nb::gil_scoped_acquire gil;
    glue::py_call(mod("remove_output"), run().out);
  };
}

void py_save_prep(Table& t) {
  t.save_prep = [](const lm::OrthoServices::PrepSave& ps) {
    nb::gil_scoped_acquire gil;
    save_prep_call(mod("_save_prep"), ps);
  };
}

void py_mem_status(Table& t) {
  t.mem_status = [] {
    nb::gil_scoped_acquire gil;
    nb::list two = as_list(glue::py_call(mod("_mem_status")));
    const long long fr = py_int(two[1]);
    const long long tot = nb::object(two[0]).is_none() ? 0 : py_int(two[0]);
    return std::make_pair(fr, tot);
  };
}

void py_image_cache(Table& t) {
  t.image_cache = [](double cell) -> std::shared_ptr<lm::ImageSource> {
    nb::gil_scoped_acquire gil;
    return std::make_shared<PyImages>(glue::py_call(mod("ImageCache"), run().fen, cell));
  };
}

// The module functions a host may replace, each with the steps that reach it by name.
template <class... F>
glue::Services<Table>::Wrap steps(F... f) {
  return [=](Table& t, nb::handle) { (f(t), ...); };
}

glue::Services<Table>* g_services = nullptr;       // lumarch's own and brasken's (g.)
glue::Services<Table>* g_rel_services = nullptr;   // velmora.photo.reliability's
glue::Services<Table>* g_path_services = nullptr;  // velmora.core.paths'
glue::Services<Table>* g_gpu_services = nullptr;   // velmora.core.gpu's
glue::PyRef* g_gpu_module = nullptr;

void make_services(nb::handle m) {
  // Decoding a photograph reads its metadata, the lens maps, the radial terms and the
  // ground height by name, for the grey images and for the photograph cache alike.
  auto decoding = steps(py_sweep, py_image_cache);
  g_services = new glue::Services<Table>(m, {
                                                {"g.lower_priority", steps(py_lower_priority)},
                                                {"dem_prior", steps(py_dem_prior)},
                                                {"prepare_gray", steps(py_sweep)},
                                                {"dense_dsm", steps(py_sweep)},
                                                {"ground_z", decoding},
                                                {"g.read_meta", decoding},
                                                {"g.undist_maps", decoding},
                                                {"radial_undistort", decoding},
                                                {"image_means", steps(py_image_means)},
                                                {"_load_prep", steps(py_load_prep)},
                                                {"texture_map", steps(py_lowtex)},
                                                {"fennik_noise", steps(py_lowtex)},
                                                {"flatten_lowtex", steps(py_lowtex)},
                                                {"_view_boxes", steps(py_lowtex, py_views)},
                                                {"oblique_info", steps(py_views)},
                                                {"sample_dsm", steps(py_reliability)},
                                                {"image_sizes", steps(py_reliability)},
                                                {"extend_dsm", steps(py_extend_dsm)},
                                                {"_load_tiles", steps(py_load_tiles)},
                                                {"remove_output", steps(py_remove_output)},
                                                {"_save_prep", steps(py_save_prep)},
                                                {"_mem_status", steps(py_mem_status)},
                                                {"ImageCache", steps(py_image_cache)},
                                            });
  g_rel_services = new glue::Services<Table>(nb::module_::import_("velmora.photo.reliability"),
                                             {
                                                 {"compute", steps(py_reliability)},
                                                 {"stats", steps(py_rel_low)},
                                                 {"regularize", steps(py_regularize)},
                                             });
  // The memory figures bound the tile workers and the photograph caches' budgets.
  g_path_services =
      new glue::Services<Table>(nb::module_::import_("velmora.core.paths"),
                                {{"total_ram", steps(py_mem_status, py_image_cache)}});
  try {
    nb::object gm = nb::module_::import_("velmora.core.gpu");
    g_gpu_module = new glue::PyRef(gm);
    g_gpu_services = new glue::Services<Table>(gm, {
                                                       {"available", steps(py_sweep)},
                                                       {"DenseGPU", steps(py_sweep)},
                                                   });
  } catch (nb::python_error&) {
    g_gpu_module = nullptr;  // no device module: the sweep asks the module at run time
  }
}

// The table for one run: the engine's steps, the replaced ones wrapped.
void apply_services(Table& t) {
  g_services->apply(t);
  g_rel_services->apply(t);
  g_path_services->apply(t);
  // The sweep's tile engines come from velmora.core.gpu as the host holds it now.
  bool own_gpu = g_gpu_module != nullptr;
  if (own_gpu) {
    try {
      own_gpu = nb::module_::import_("velmora.core.gpu").is(g_gpu_module->get());
    } catch (nb::python_error&) {
      own_gpu = false;
    }
  }
  if (!own_gpu)
    py_sweep(t);
  else
    g_gpu_services->apply(t);
}

nb::object orthorectify(nb::handle fennik, nb::handle out_path, nb::handle res, nb::handle progress,
                        nb::handle cancel, nb::handle dense, nb::handle dsm_path, nb::handle crop,
                        nb::handle seam, nb::handle rim, nb::handle rel_path, nb::handle dsm_in,
                        nb::handle dsm_override, nb::handle dsm_overlay, nb::handle occluders,
                        nb::handle seam_geojson, nb::handle seam_edit, nb::handle dsm_ready,
                        nb::handle dsm_done, nb::handle ck, nb::handle ck_key,
                        nb::handle fill_dem) {
  lm::OrthoSettings S;
  S.lumarch = settings();
  S.lumarch.Check();
  {
    nb::object g = mod("g");
    S.brasken.SEAM_BUDGET_BYTES = py_int(g.attr("SEAM_BUDGET_BYTES"));
    S.brasken.SEAM_IMG_PX = py_int(g.attr("SEAM_IMG_PX"));
    S.brasken.SEAM_MAX_GRID = py_int(g.attr("SEAM_MAX_GRID"));
  }
  S.radiometry = velmora::radiometry_py::settings_from_py();
  S.seams = velmora::seams_py::settings_from_py();
  // The coverage grid and the crops are cressin's: its constants as the host holds them.
  S.cressin = velmora::cressin_py::settings_from_py();
  {
    const brasken::Settings meta = velmora::brasken_py::feature_settings();
    S.brasken.FEATURE_SIDE = meta.FEATURE_SIDE;
    S.brasken.POS_SIGMA_DEFAULT = meta.POS_SIGMA_DEFAULT;
  }
  S.reliability = reliability_settings();
  S.footprint = footprint_switches();
  S.adaptive = adaptive_state(false);
  if (S.adaptive.on && S.adaptive.lowtex) S.adaptive = adaptive_state(true);
  S.gpu = gpu_settings();
  {
    nb::object n = nb::module_::import_("os").attr("cpu_count")();
    S.cpu_count = n.is_none() ? 0 : py_int(n);
  }

  // ---- the arguments
  lm::OrthoInput in;
  in.out_path = fs_path(out_path);
  in.out_text = py_str(out_path);
  in.res = py_float(res);
  if (!(in.res > 0)) throw ValueError("res must be > 0");
  in.dense = glue::py_truth(dense);
  auto path_opt = [](nb::handle p) -> std::optional<std::string> {
    if (p.is_none() || !glue::py_truth(p)) return std::nullopt;
    return fs_path(p);
  };
  in.dsm_path = path_opt(dsm_path);
  in.crop = py_int(crop);
  in.seam = glue::py_truth(seam);
  in.rim = py_str(rim);
  in.rel_path = path_opt(rel_path);
  if (in.rel_path) in.rel_path_text = py_str(rel_path);
  in.dsm_in = path_opt(dsm_in);
  if (!dsm_override.is_none()) in.dsm_override = dsm_of(dsm_override, "dsm_override");
  nb::object overlay = nb::borrow(dsm_overlay), done_hook = nb::borrow(dsm_done);
  if (!overlay.is_none())
    in.dsm_overlay = [overlay](const lm::Dsm& d) {
      nb::gil_scoped_acquire gil;
      return dsm_of(overlay(dsm_py(d)), "dsm_overlay");
    };
  if (!done_hook.is_none())
    in.dsm_done = [done_hook](const lm::Dsm& d, double share) {
      nb::gil_scoped_acquire gil;
      done_hook(dsm_py(d), nb::float_(share));
    };
  if (!occluders.is_none()) {
    // Every depth grid the renderer may read: a 2-D float32 grid and a positive scale.
    for (auto [k, v] : nb::borrow<nb::dict>(occluders)) {
      nb::list pair = as_list(v);
      if (nb::len(pair) != 2) throw ValueError("occluders: each entry is (depth grid, scale)");
      nb::object D = numpy().attr("asarray")(pair[0]);
      if (py_int(D.attr("ndim")) != 2 || py_str(D.attr("dtype")) != "float32")
        throw ValueError("occluders: the depth grid of photograph " + py_str(k) +
                         " must be a 2-D float32 array");
      if (!(py_float(pair[1]) > 0))
        throw ValueError("occluders: the scale of photograph " + py_str(k) + " must be > 0");
    }
    auto map = std::make_shared<lm::OccluderMap>();
    for (auto [k, v] : nb::borrow<nb::dict>(occluders)) {
      nb::list pair = as_list(v);
      lm::Occluder o;
      o.D = owned(pair[0], "float32");
      o.so = py_float(pair[1]);
      (*map)[(int)py_int(k)] = o;
    }
    in.occl = map;
  }
  in.seam_geojson = path_opt(seam_geojson);
  if (in.seam_geojson) in.seam_geojson_text = py_str(seam_geojson);
  in.seam_edit = path_opt(seam_edit);
  if (!dsm_ready.is_none() && in.dense && !in.dsm_override && !in.dsm_in) {
    nb::list two = as_list(dsm_ready);
    if (nb::len(two) != 2)
      throw ValueError(nb::len(two) > 2 ? "too many values to unpack (expected 2)"
                                        : "not enough values to unpack (expected 2)");
    in.dsm_ready = lm::ReadySurface{dsm_of(two[0], "dsm_ready"), py_float(two[1])};
  }
  const bool ck_on = !ck.is_none() && glue::py_truth(nb::getattr(ck, "active", nb::bool_(false)));
  if (!ck_key.is_none() && glue::py_truth(ck_key)) {
    in.ck_key = py_str(ck_key);
    in.ck_key_value = glue::fp_of(ck_key);
  }
  in.fill_dem = !fill_dem.is_none();
  if (in.fill_dem) {
    in.dem = dem_source(fill_dem);
    if (in.dem.given()) {
      try {
        in.dem_frame = dem_frame(fennik);
      } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        in.dem.error = py_str(err.value());
      }
    }
  }

  // ---- the record
  lm::OrthoRecord rec;
  rec.cams = cameras(fennik);
  rec.X = points3(fennik.attr("X"));
  {
    std::vector<double> o = doubles(fennik.attr("origin"));
    if (o.size() < 2) throw ValueError("the record's origin needs two values");
    rec.e0 = o[0];
    rec.n0 = o[1];
  }
  rec.epsg = py_int(fennik.attr("epsg"));
  nb::object os = nb::module_::import_("os");
  for (nb::handle p : fennik.attr("paths")) {
    rec.paths.push_back(fs_path(p));
    rec.names.push_back(py_str(os.attr("path").attr("basename")(os.attr("fspath")(p))));
  }
  if (rec.X.rows() == 0) throw ValueError("the record has no 3D points");
  {
    nb::object k = fennik.attr("k");
    if (!k.is_none()) rec.k = std::array<double, 2>{py_float(k[0]), py_float(k[1])};
    // The sizes the record holds (read from the files and kept on it when it has none).
    const std::vector<double> wh = doubles(image_sizes(fennik));
    for (size_t i = 0; i + 1 < wh.size(); i += 2) rec.wh.push_back({wh[i], wh[i + 1]});
  }

  // ---- the host
  nb::object prog = progress.is_none() ? builtins().attr("print") : nb::borrow(progress);
  nb::object canc = nb::borrow(cancel);
  lm::OrthoHost host;
  host.progress = glue::progress_fn(prog);
  host.cancel = glue::cancel_fn(canc);
  std::optional<glue::PyCheckpoint> store;
  if (!ck.is_none()) store.emplace(ck, nb::module_::import_("velmora.core.resume"));
  host.checkpoint = ck_on && store ? &*store : nullptr;
  glue::PyFacts info(module(), "INFO");
  host.facts = &info;
  host.water = [](const std::optional<lm::WaterGrid>& w) {
    nb::gil_scoped_acquire gil;
    mod("INFO")["water"] =
        w ? nb::object(nb::make_tuple(nb::float_(w->x0), nb::float_(w->y1), nb::float_(w->res),
                                      glue::mat_to_numpy(w->levels.clone())))
          : nb::none();
  };
  host.describe = describe;

  // ---- the host's steps: the engine's own, except where the host replaced a module
  // function (then that step calls the host's under the interpreter lock)
  RunObjects objs;
  objs.fen = nb::borrow(fennik);
  objs.prog = prog;
  objs.dem = nb::borrow(fill_dem);
  objs.ck = nb::borrow(ck);
  objs.key = nb::borrow(ck_key);
  objs.out = nb::borrow(out_path);
  objs.lumarch = S.lumarch;
  lm::OrthoServices svc = lm::engine_services(rec, in, host, S);
  if (!ck.is_none()) {
    // The checkpoint object keeps the preparation (the finished tiles the engine reads
    // through the store itself).
    svc.load_prep = [] {
      nb::gil_scoped_acquire gil;
      RunObjects& o = run();
      return prep_state(load_prep(o.ck, o.key, o.prog));
    };
    svc.save_prep = [](const lm::OrthoServices::PrepSave& ps) {
      nb::gil_scoped_acquire gil;
      save_prep_call(nb::handle(), ps);
    };
  }
  apply_services(svc);
  RunObjects* outer = current_run();
  current_run() = &objs;
  try {
    glue::nogil([&] { lm::orthorectify(rec, in, host, svc, S); });
  } catch (...) {
    current_run() = outer;
    throw;
  }
  current_run() = outer;
  return nb::borrow(out_path);
}

}  // namespace

void bind_ortho(nb::module_& m) {
  nb::object print = builtins().attr("print");
  m.def("orthorectify", &orthorectify, "fennik"_a, "out_path"_a, "res"_a = 0.1,
        "progress"_a.none() = print, "cancel"_a.none() = nb::none(), "dense"_a = true,
        "dsm_path"_a.none() = nb::none(), "crop"_a = 0, "seam"_a = true, "rim"_a = "smooth",
        "rel_path"_a.none() = nb::none(), "dsm_in"_a.none() = nb::none(),
        "dsm_override"_a.none() = nb::none(), "dsm_overlay"_a.none() = nb::none(),
        "occluders"_a.none() = nb::none(), "seam_geojson"_a.none() = nb::none(),
        "seam_edit"_a.none() = nb::none(), "dsm_ready"_a.none() = nb::none(),
        "dsm_done"_a.none() = nb::none(), "ck"_a.none() = nb::none(),
        "ck_key"_a.none() = nb::none(), "fill_dem"_a.none() = nb::none());
  m.def(
      "main",
      [](nb::handle argv) {
        return nb::module_::import_("velmora.photo._lumarch_cli")
            .attr("main")(argv, "module"_a = nb::borrow(module()));
      },
      "argv"_a.none() = nb::none());
  // The replaceable steps as they stand at import, once every one is defined.
  make_services(m);
}

}  // namespace velmora::lumarch_py
