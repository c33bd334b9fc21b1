#include "photo/lumarch/ortho_convert.hpp"

#include <nanobind/stl/string.h>

#include "glue/convert/numpy.hpp"
#include "glue/host.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/cressin/settings_table.hpp"
#include "photo/radiometry/settings_table.hpp"
#include "photo/seams/settings_table.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

nb::object mod(const char* name) { return nb::getattr(module(), name); }

// Keeps a numpy array alive as long as a cv::Mat refers to its buffer.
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

// A module's constants read by name with the interpreter's int() or float(), each
// member of its table; the other modules' constants the orthophoto reads this way.
template <class S, class T>
void read_fields(nb::handle m, S& s, std::initializer_list<std::pair<const char*, T S::*>> fields,
                 T (*conv)(nb::handle, const char*)) {
  for (const auto& [name, member] : fields) s.*member = conv(nb::getattr(m, name), name);
}
long long int_of(nb::handle v, const char*) { return py_int(v); }

// velmora.photo.reliability's constants as they stand now (checked where the rating runs).
reliability::Settings reliability_settings() {
  using R = reliability::Settings;
  R s;
  read_fields<R, double>(nb::module_::import_("velmora.photo.reliability"), s,
                         {{"CELL_M", &R::CELL_M},
                          {"LOW", &R::LOW},
                          {"HIGH", &R::HIGH},
                          {"SMOOTH_M", &R::SMOOTH_M}},
                         glue::settings_float);
  return s;
}

// velmora.core.gpu's constants as they stand now, a missing or None one at its default;
// the defaults when the module cannot be loaded (the sweep then finds no device).
gpu::Settings gpu_settings() {
  gpu::Settings s;
  nb::object m;
  try {
    m = nb::module_::import_("velmora.core.gpu");
  } catch (nb::python_error&) {
    return s;
  }
  auto get = [&](const char* name) { return nb::getattr(m, name, nb::none()); };
  if (nb::object b = get("MEM_BUDGET"); !b.is_none())
    s.MEM_BUDGET = glue::settings_int(b, "MEM_BUDGET");
  if (nb::object f = get("FAULT"); !f.is_none()) s.FAULT = py_str(f);
  if (nb::object d = get("DEVICE_FP64"); !d.is_none()) s.DEVICE_FP64 = glue::py_truth(d);
  return s;
}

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
      if (!img.is_none()) d.img = held_view(contiguous(img, "uint8"));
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

cv::Mat owned(nb::handle a, const char* dtype) {
  nb::object c = contiguous(glue::asarray(a), dtype);
  return glue::mat_view(c).clone();
}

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

nb::object opt_mat(const cv::Mat& m, bool vector) {
  if (m.empty()) return nb::none();
  nb::object a = glue::mat_to_numpy(m.clone());
  return vector ? glue::ravel(a) : a;
}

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
  r.sup = owned(glue::astype(glue::asarray(g["sup"]), "uint8"), "uint8");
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
    for (nb::handle row : glue::asarray(st["boxes"]).attr("tolist")()) {
      nb::list r = nb::borrow<nb::list>(row);
      p.boxes.push_back({py_int(r[0]), py_int(r[1]), py_int(r[2]), py_int(r[3])});
    }
  }
  p.sigma = py_float(st["sigma"]);
  auto m2 = [](nb::handle a, int cols) {
    if (a.is_none()) return cv::Mat();
    return owned(glue::asarray(a, "float64").attr("reshape")(-1, cols), "float64");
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
    for (int thr : cressin::THRESHOLDS) {
      nb::object g = get(thr);
      if (!g.is_none() && j < 3) tot.sum[j] = owned(g, "float32");
      ++j;
    }
    tot.n = owned(two[1], "float32");
    t.cov = tot;
  }
  return t;
}

PrepArgs prep_args(const lm::OrthoServices::PrepSave& ps) {
  PrepArgs a;
  a.seam_saved = nb::none();
  a.seam_f = ps.seam_f ? nb::object(nb::int_(*ps.seam_f)) : nb::none();
  if (ps.lab) {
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
  a.gain3 = opt_mat(c.gain3);
  a.plane3 = opt_mat(c.plane3);
  a.gamma3 = opt_mat(c.gamma3, true);
  return a;
}

lm::Lowtex lowtex_of(nb::handle r, nb::handle fl) {
  lm::Lowtex out;
  out.dsm = dsm_of(r[0], "dsm");
  out.regions = py_int(r[1]);
  out.frac = py_float(r[2]);
  out.mask = owned(glue::astype(glue::asarray(r[3]), "uint8"), "uint8");
  glue::PyRef water(nb::getattr(fl, "last_water", nb::none()));
  out.record_water = [water] {
    nb::gil_scoped_acquire gil;
    mod("INFO")["water"] = water.get();
  };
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

std::optional<lm::Extended> extended_of(nb::handle r) {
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
}

std::shared_ptr<lm::ImageSource> image_source(nb::object cache) {
  return std::make_shared<PyImages>(cache);
}

lm::OrthoRecord ortho_record(nb::handle fennik) {
  auto field = [&](const char* name) { return nb::getattr(fennik, name); };
  lm::OrthoRecord rec;
  rec.cams = glue::cameras_from_record(fennik);
  rec.X = points3(field("X"));
  {
    std::vector<double> o = doubles(field("origin"));
    if (o.size() < 2) throw ValueError("the record's origin needs two values");
    rec.e0 = o[0];
    rec.n0 = o[1];
  }
  rec.epsg = py_int(field("epsg"));
  nb::object os = nb::module_::import_("os");
  nb::object basename = os.attr("path").attr("basename"), fspath = os.attr("fspath");
  for (nb::handle p : field("paths")) {
    rec.paths.push_back(fs_path(p));
    rec.names.push_back(py_str(basename(fspath(p))));
  }
  if (rec.X.rows() == 0) throw ValueError("the record has no 3D points");
  nb::object k = field("k");
  if (!k.is_none()) rec.k = std::array<double, 2>{py_float(k[0]), py_float(k[1])};
  // The sizes the record holds (read from the files and kept on it when it has none).
  rec.wh = record_sizes(fennik);
  return rec;
}

std::shared_ptr<lm::OccluderMap> occluders_of(nb::handle d) {
  nb::dict occ = nb::borrow<nb::dict>(d);
  // Every depth grid the renderer may read: a 2-D float32 grid and a positive scale.
  for (auto [k, v] : occ) {
    nb::list pair = as_list(v);
    if (nb::len(pair) != 2) throw ValueError("occluders: each entry is (depth grid, scale)");
    if (!glue::is_grid(glue::asarray(pair[0]), "float32"))
      throw ValueError("occluders: the depth grid of photograph " + py_str(k) +
                       " must be a 2-D float32 array");
    if (!(py_float(pair[1]) > 0))
      throw ValueError("occluders: the scale of photograph " + py_str(k) + " must be > 0");
  }
  auto map = std::make_shared<lm::OccluderMap>();
  for (auto [k, v] : occ) {
    nb::list pair = as_list(v);
    lm::Occluder o;
    o.D = owned(pair[0], "float32");
    o.so = py_float(pair[1]);
    (*map)[(int)py_int(k)] = o;
  }
  return map;
}

lm::OrthoSettings ortho_settings() {
  lm::OrthoSettings S;
  S.lumarch = settings();
  S.lumarch.Check();
  using B = brasken::Settings;
  read_fields<B, long long>(mod("g"), S.brasken,
                            {{"SEAM_BUDGET_BYTES", &B::SEAM_BUDGET_BYTES},
                             {"SEAM_IMG_PX", &B::SEAM_IMG_PX},
                             {"SEAM_MAX_GRID", &B::SEAM_MAX_GRID}},
                            int_of);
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
  nb::object n = nb::module_::import_("os").attr("cpu_count")();
  S.cpu_count = n.is_none() ? 0 : py_int(n);
  return S;
}

}  // namespace velmora::lumarch_py
