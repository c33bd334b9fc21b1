// velmora.dense.valtor: a DSM straight from the depth maps of a depth run. Constants are
// read when an operation runs; CELL_MIN_M takes VELMORA_DSM_CELL at import and gapfill's
// default radii are FILL_STEPS as it stood at import. lumarch is imported by build_dsm
// when it runs; its sparse DSM and sampling run in the engine unless a host has replaced
// them on the module.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "base/errors.hpp"
#include "dense/valtor/dsm.hpp"
#include "dense/valtor/grid.hpp"
#include "dense/valtor/idw.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"

namespace velmora::valtor_py {

namespace nb = nanobind;
namespace vt = velmora::valtor;
namespace lm = velmora::lumarch;
using namespace nb::literals;

glue::Settings<vt::Settings>& settings() {
  static glue::Settings<vt::Settings> table = {
      {"CELL_MIN_M", &vt::Settings::CELL_MIN_M, {"VELMORA_DSM_CELL", glue::EnvRule::Float}},
      {"CELL_PER_DEPTH", &vt::Settings::CELL_PER_DEPTH},
      {"MAX_CELLS", &vt::Settings::MAX_CELLS},
      {"MAX_SIDE", &vt::Settings::MAX_SIDE},
      {"MARGIN_M", &vt::Settings::MARGIN_M},
      {"FILL_STEPS", &vt::Settings::FILL_STEPS},
      {"MEDIAN_M", &vt::Settings::MEDIAN_M},
      {"FLUSH_POINTS", &vt::Settings::FLUSH_POINTS},
      {"OUTLIER_CAP_M", &vt::Settings::OUTLIER_CAP_M},
      {"TOL_PER_M", &vt::Settings::TOL_PER_M},
      {"MIN_NEIGHBOR_POINTS", &vt::Settings::MIN_NEIGHBOR_POINTS},
  };
  return table;
}

// The lumarch constants that its sparse DSM reads, as the loaded lumarch holds them.
glue::Settings<lm::Settings>& lumarch_settings() {
  static glue::Settings<lm::Settings> table = {
      {"DSM_RES", &lm::Settings::DSM_RES},
      {"OUTLIER_M", &lm::Settings::OUTLIER_M},
  };
  return table;
}

namespace {

nb::object np() { return nb::module_::import_("numpy"); }

// The Mat is a view of the converted array, which may be a temporary made by the conversion.
// Pushing it onto keep holds that memory, so keep must outlive each use of the Mat.
cv::Mat as_mat(nb::handle a, const char* dtype, std::vector<nb::object>& keep) {
  nb::object c = glue::contiguous(a, dtype);
  keep.push_back(c);
  return glue::mat_view(c);
}

// The pointer is borrowed from the array a, and the caller has to hold a for as long as it reads
// through it. T must match the array's dtype, or the cast throws.
template <class T>
const T* data_of(nb::handle a) {
  return nb::cast<nb::ndarray<const T, nb::c_contig>>(a).data();
}

// A surface tuple as an engine grid owning copies of its arrays.
lm::Dsm dsm_of(nb::handle t) {
  // The order is (x0, y1, Z, res, support), the same that dsm_tuple writes and build_dsm returns.
  std::vector<nb::object> d = glue::unpack_n(t, 5);
  std::vector<nb::object> keep;
  lm::Dsm g;
  g.x0 = glue::py_float(d[0]);
  g.y1 = glue::py_float(d[1]);
  // Cloned because keep, which holds the viewed array, is gone when this function returns.
  g.Z = as_mat(d[2], "float32", keep).clone();
  g.res = glue::py_float(d[3]);
  g.support = glue::owned_u8(d[4]);
  if (g.Z.size() != g.support.size()) throw ValueError("Z and support must share one shape");
  return g;
}

// Copying a cv::Mat shares its pixels, so both grids are cloned; a host function that writes into
// the arrays leaves the engine's grid as it was.
nb::object dsm_tuple(const lm::Dsm& g) {
  return nb::make_tuple(g.x0, g.y1, glue::mat_to_numpy(g.Z.clone()), g.res,
                        glue::mat_to_numpy(g.support.clone()));
}

// The record's points as (m, 3) float64.
lm::Points points_of(nb::handle X) {
  nb::object a = glue::contiguous(X, "float64");
  nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
  // An empty Python list becomes an array of shape (0,), which is taken as no points instead of
  // failing the two-dimensional check below.
  if (nb::len(shape) == 1 && nb::cast<long long>(shape[0]) == 0) return lm::Points(0, 3);
  if (nb::len(shape) != 2 || nb::cast<long long>(shape[1]) < 3)
    throw ValueError("fennik.X must be an (m, 3) array");
  const long long m = nb::cast<long long>(shape[0]), c = nb::cast<long long>(shape[1]);
  const double* p = data_of<double>(a);
  lm::Points P(m, 3);
  // Columns after the third are skipped by stepping with the real row width c. With c = 5, row 2
  // starts at p[10] and its point is p[10], p[11], p[12].
  for (long long i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) P(i, k) = p[i * c + k];
  return P;
}

nb::object points_array(const lm::Points& X) { return glue::rows_array(X); }

// Both None and 0 count as not given, so a caller can pass 0 to ask for the derived value.
bool given(nb::handle x) { return !x.is_none() && glue::py_float(x) != 0.0; }

// ---------------------------------------------------------------- lumarch's steps
// A host's replacement of lumarch's sparse DSM or sampling, called with the engine's
// values converted; any other object than lumarch's own compiled function is one.
void wrap_build(vt::DsmServices& sv, nb::handle build) {
  // One host function serves both build services: the first passes a huge support_m so that
  // support is in effect unlimited, the second leaves the host's own default. Each call takes the
  // lock itself because build_dsm runs the engine with it released.
  glue::PyRef fn(build);
  sv.build_unlimited = [fn](const lm::Points& P) {
    nb::gil_scoped_acquire gil;
    return dsm_of(glue::py_call(fn.get(), points_array(P), "support_m"_a = 1000000000.0));
  };
  sv.build_default = [fn](const lm::Points& P) {
    nb::gil_scoped_acquire gil;
    return dsm_of(glue::py_call(fn.get(), points_array(P)));
  };
}

void wrap_sample(vt::DsmServices& sv, nb::handle sample) {
  sv.sample = [fn = glue::PyRef(sample)](const lm::Dsm& g, const float* gx, const float* gy, size_t n, float* z,
                                         std::uint8_t* sup) {
    nb::gil_scoped_acquire gil;
    // The coordinates are copied into new arrays, so the host may keep them after the engine has
    // reused its own buffers.
    nb::object xs = glue::vec_to_numpy(std::vector<float>(gx, gx + n), {n});
    nb::object ys = glue::vec_to_numpy(std::vector<float>(gy, gy + n), {n});
    std::vector<nb::object> zs = glue::unpack_n(glue::py_call(fn.get(), dsm_tuple(g), xs, ys), 2);
    nb::object za = glue::contiguous(zs[0], "float32");
    // Going through asarray and astype accepts a list or a boolean mask as support, with True
    // stored as 1.
    nb::object sa = glue::contiguous(np().attr("asarray")(zs[1]).attr("astype")("uint8"), "uint8");
    auto a = nb::cast<nb::ndarray<const float, nb::c_contig>>(za);
    auto b = nb::cast<nb::ndarray<const std::uint8_t, nb::c_contig>>(sa);
    // Both sizes must be checked before the copies, which read exactly n elements from each array
    // and write them to the engine's buffers.
    if (a.size() != n || b.size() != n) throw velmora::ValueError("sample_dsm returned arrays of another size");
    std::copy_n(a.data(), n, z);
    std::copy_n(b.data(), n, sup);
  };
}

struct LumarchStep {
  const char* name;
  void (*wrap)(vt::DsmServices&, nb::handle);
};
// Each name serves twice in build_dsm: to look the function up on lumarch and to test whether it
// is still lumarch's own. A further replaceable step needs a row here and a wrap function.
const LumarchStep kLumarchSteps[] = {{"build_dsm", wrap_build}, {"sample_dsm", wrap_sample}};

// ---------------------------------------------------------------- _Idw
struct PyIdw {
  std::unique_ptr<vt::Idw> acc;
  // The constructor's arguments as passed, so the properties hand back the caller's own objects
  // while acc works on converted numbers.
  nb::object x0, y1, W, H, res, z0, ref;
  bool ref_read = false;
  // Owns the arrays that the reference's zs and cap grids view inside acc, so it must not be
  // cleared while acc can still flush.
  std::vector<nb::object> ref_keep;

  // Converts the reference at most once, and only when a flush may need it. It works on Python
  // objects, so the lock must be held. The tuple is (zs, ss or None, cap).
  void read_ref() {
    if (ref_read || ref.is_none()) return;
    std::vector<nb::object> t = glue::unpack_n(ref, 3);
    vt::IdwRef r;
    nb::object zs = np().attr("asarray")(t[0]);
    // float32 heights stay float32; every other dtype, integers included, is converted to float64.
    const bool f32 = nb::cast<std::string>(zs.attr("dtype").attr("name")) == "float32";
    r.zs = as_mat(zs, f32 ? "float32" : "float64", ref_keep);
    const bool with_ss = !t[1].is_none();
    if (with_ss) r.ss = glue::owned_u8(t[1]);
    nb::object cap = np().attr("asarray")(t[2]);
    // A cap with at least one dimension is read as a grid, and a plain number or zero-dimensional
    // array as one value for all cells.
    const bool cap_grid = nb::cast<long long>(cap.attr("ndim")) >= 1;
    if (cap_grid) {
      const bool c32 = nb::cast<std::string>(cap.attr("dtype").attr("name")) == "float32";
      r.cap = as_mat(cap, c32 ? "float32" : "float64", ref_keep);
    } else {
      r.cap_value = glue::py_float(t[2]);
    }
    acc->set_ref(std::move(r), with_ss, cap_grid);
    // Set last, so a conversion that throws leaves the reference to be read again at the next
    // flush.
    ref_read = true;
  }
  void flush() {
    // The reference has to be read before the lock is released. With nothing buffered it is left
    // alone, so an accumulator that never got points never converts it.
    if (!acc->buf.empty()) read_ref();
    glue::nogil([&] { acc->flush(); });
  }
};

// Exposes one of the accumulator's arrays without copying: owner keeps the accumulator alive while
// the view exists, and writes from Python change the accumulator's values directly. The view is
// flat with W * H entries, so a 4 by 3 grid gives 12. A dtype other than "float64" is read as
// int32, so data must really have that type.
nb::object array_view(PyIdw& self, nb::handle owner, void* data, const char* dtype) {
  (void)self;
  const size_t n = (size_t)(self.acc->W * self.acc->H);
  if (std::string(dtype) == "float64")
    return nb::cast(nb::ndarray<nb::numpy, double>((double*)data, {n}, owner));
  return nb::cast(nb::ndarray<nb::numpy, std::int32_t>((std::int32_t*)data, {n}, owner));
}

void bind_idw(nb::module_& m) {
  nb::class_<PyIdw>(m, "_Idw")
      .def(
          "__init__",
          [](PyIdw* self, nb::object x0, nb::object y1, nb::object W, nb::object H, nb::object res,
             nb::object z0, nb::object ref) {
            // nanobind passes uninitialised memory to __init__, so the object is constructed in
            // place before its members are assigned.
            new (self) PyIdw();
            self->acc = std::make_unique<vt::Idw>(glue::py_float(x0), glue::py_float(y1), glue::py_index(W),
                                                  glue::py_index(H), glue::py_float(res), glue::py_float(z0));
            self->x0 = x0;
            self->y1 = y1;
            self->W = W;
            self->H = H;
            self->res = res;
            self->z0 = z0;
            self->ref = ref;
          },
          "x0"_a, "y1"_a, "W"_a, "H"_a, "res"_a, "z0"_a, "ref"_a.none() = nb::none())
      .def_prop_ro("x0", [](PyIdw& s) { return s.x0; })
      .def_prop_ro("y1", [](PyIdw& s) { return s.y1; })
      .def_prop_ro("W", [](PyIdw& s) { return s.W; })
      .def_prop_ro("H", [](PyIdw& s) { return s.H; })
      .def_prop_ro("res", [](PyIdw& s) { return s.res; })
      .def_prop_ro("z0", [](PyIdw& s) { return s.z0; })
      .def_prop_ro("ref", [](PyIdw& s) { return s.ref; })
      .def_prop_rw(
          "n_rejected", [](PyIdw& s) { return s.acc->n_rejected; },
          [](PyIdw& s, long long v) { s.acc->n_rejected = v; })
      .def_prop_ro("num", [](PyIdw& s) { return array_view(s, nb::find(&s), s.acc->num.data(), "float64"); })
      .def_prop_ro("den", [](PyIdw& s) { return array_view(s, nb::find(&s), s.acc->den.data(), "float64"); })
      .def_prop_ro("cnt", [](PyIdw& s) { return array_view(s, nb::find(&s), s.acc->cnt.data(), "int32"); })
      .def_prop_ro("buf",
                   [](PyIdw& s) {
                     nb::list l;
                     for (const vt::Idw::Batch& b : s.acc->buf) {
                       // Copies, because the batch stays queued in the accumulator; editing the
                       // returned arrays does not change the points still to be flushed.
                       std::vector<double> x = b.x, y = b.y;
                       std::vector<float> z = b.z;
                       const size_t n = x.size();
                       l.append(nb::make_tuple(glue::vec_to_numpy(std::move(x), {n}),
                                               glue::vec_to_numpy(std::move(y), {n}),
                                               glue::vec_to_numpy(std::move(z), {n})));
                     }
                     return l;
                   })
      .def_prop_ro("nbuf", [](PyIdw& s) { return s.acc->nbuf; })
      .def_prop_ro("n_points", [](PyIdw& s) { return s.acc->n_points; })
      .def(
          "add",
          [](PyIdw& s, nb::handle x, nb::handle y, nb::handle z) {
            // Read at each call, so a new FLUSH_POINTS on the module takes effect from the next
            // add.
            const long long fp = settings().read().FLUSH_POINTS;
            nb::object xa = glue::contiguous(x, "float64"), ya = glue::contiguous(y, "float64"),
                       za = glue::contiguous(z, "float32");
            for (nb::handle a : {xa, ya, za})
              if (nb::cast<long long>(a.attr("ndim")) != 1) throw ValueError("x, y and z must be one-dimensional");
            const size_t n = nb::cast<size_t>(xa.attr("size"));
            // One n is used for all three raw pointers below, so a shorter array would be read
            // past its end.
            if (nb::cast<size_t>(ya.attr("size")) != n || nb::cast<size_t>(za.attr("size")) != n)
              throw ValueError("x, y and z must have one length");
            // add gets the same threshold and runs without the lock, so a reference it may need
            // has to be converted beforehand. With fp = 1000 and 900 points buffered, adding 100
            // reads it and adding 99 does not.
            if (s.acc->nbuf + (long long)n >= fp) s.read_ref();
            const double* xp = data_of<double>(xa);
            const double* yp = data_of<double>(ya);
            const float* zp = data_of<float>(za);
            glue::nogil([&] { s.acc->add(xp, yp, zp, n, fp); });
          },
          "x"_a, "y"_a, "z"_a)
      .def("flush", [](PyIdw& s) { s.flush(); })
      .def(
          "result",
          [](PyIdw& s, long long min_points) {
            // Points still in the buffer are folded in first; otherwise the result would leave out
            // the last batch.
            s.flush();
            return glue::mat_to_numpy(s.acc->result(min_points));
          },
          "min_points"_a = 0);
}

}  // namespace

}  // namespace velmora::valtor_py

namespace vb = velmora::valtor_py;

VELMORA_MODULE(valtor, m) {
  namespace nb = nanobind;
  namespace vt = velmora::valtor;
  namespace lm = velmora::lumarch;
  namespace glue = velmora::glue;
  using namespace nb::literals;
  glue::init_module(m);
  auto& t = vb::settings();
  const vt::Settings s0 = t.from_env();
  t.define(m, s0);
  m.attr("LAST") = nb::dict();
  vb::bind_idw(m);
  // Taken once at import and captured by build_dsm; the tuple made from it is gapfill's default.
  // Later changes to the module's FILL_STEPS reach neither.
  const std::vector<long long> fill_steps0 = s0.FILL_STEPS;
  nb::list fill_list;
  for (long long r : fill_steps0) fill_list.append(r);
  const nb::tuple fill_default = nb::tuple(fill_list);

  m.def(
      "cell_size",
      [](double ex, double ey, double depth_res_m) {
        return vt::cell_size(ex, ey, depth_res_m, vb::settings().read());
      },
      "extent_x"_a, "extent_y"_a, "depth_res_m"_a);
  m.def(
      "_disc_kernel", [](long long R) { return glue::mat_to_numpy(vt::disc_kernel(R)); }, "R"_a);
  m.def(
      "gapfill",
      [](nb::handle Z, nb::handle steps) {
        nb::object a = vb::np().attr("asarray")(Z);
        const std::string dt = nb::cast<std::string>(a.attr("dtype").attr("name"));
        std::vector<long long> st;
        for (nb::handle r : steps) st.push_back(glue::py_index(r));
        std::vector<nb::object> keep;
        // keep lives until the lambda returns, which covers the unlocked gapfill call that reads
        // z.
        const cv::Mat z = vb::as_mat(a, "float32", keep);
        cv::Mat out = glue::nogil([&] { return vt::gapfill(z, st); });
        nb::object o = glue::mat_to_numpy(out);
        // The filling runs in float32 whatever the input, so a float64 grid comes back as float64
        // but with float32 precision.
        return dt == "float32" ? o : nb::object(o.attr("astype")(a.attr("dtype")));
      },
      "Z"_a, "steps"_a = fill_default,
      "Lap cac o trong cua luoi do cao bang tich chap chuan hoa voi dia ban kinh tang dan.");
  m.def(
      "median_size", [](double res) { return vt::median_size(res, vb::settings().read()); }, "res"_a);

  m.def(
      "build_dsm",
      [fill_steps0](nb::handle depth, nb::handle fennik, nb::handle progress, nb::handle dense_res_m,
                    nb::handle res, nb::handle min_points, nb::handle base) {
        nb::object L = nb::module_::import_("velmora.photo.lumarch");
        vt::Settings s = vb::settings().read();
        // Replaces the value just read from the module with the one captured at import; the other
        // settings stay as they are now.
        s.FILL_STEPS = fill_steps0;
        const lm::Points X = vb::points_of(fennik.attr("X"));
        const bool res_given = vb::given(dense_res_m);
        // The depth set's own resolution is requested only when the caller gave none, so a set
        // without one works if dense_res_m is passed.
        const glue::DepthSetFields ds = glue::depth_set_fields(
            depth, glue::kDepthRefs | glue::kDepthMaps | glue::kDepthMasks | glue::kDepthViews |
                       (res_given ? 0 : glue::kDepthRes));
        vt::DsmRequest req;
        req.depth_res = glue::py_float(res_given ? nb::handle(dense_res_m) : nb::handle(ds.res_m));
        if (vb::given(res)) req.res = glue::py_float(res);
        // Only None selects the module's constant here; an explicit 0 is kept, unlike res and
        // dense_res_m, where 0 means not given.
        req.min_points = min_points.is_none() ? s.MIN_NEIGHBOR_POINTS : glue::py_index(min_points);
        if (!base.is_none()) req.base = vb::dsm_of(base);

        // The references that have a map, in their order.
        std::vector<vt::DepthImage> images;
        // Holds the arrays behind the mask and depth views in images, so it has to stay in scope
        // until the engine call has finished.
        std::vector<nb::object> keep;
        for (nb::handle r : ds.refs) {
          // A reference without a map is skipped entirely, so its mask and view are not looked up
          // either.
          if (!nb::cast<bool>(ds.maps.attr("__contains__")(r))) continue;
          nb::object v = ds.views[r];
          nb::object d = ds.maps[r][nb::int_(0)];
          vt::DepthImage& im = images.emplace_back();
          im.mask = vb::as_mat(ds.masks[r], "uint8", keep);
          im.depth = vb::as_mat(d, "float32", keep);
          im.cam = glue::view_fields(v, glue::kViewLens).camera();
        }

        // The engine's own services are installed first and then overwritten one by one where
        // lumarch's attribute is no longer its compiled function. With only sample_dsm replaced,
        // the sparse DSM is still built by the engine.
        vt::DsmServices sv = vt::engine_dsm_services(vb::lumarch_settings().read_from(L));
        for (const vb::LumarchStep& st : vb::kLumarchSteps) {
          nb::object fn = L.attr(st.name);
          if (!glue::is_own_function(fn, "velmora.photo.lumarch", st.name)) st.wrap(sv, fn);
        }
        // Looked up at each run, and the same dict is cleared and refilled by done, so a host
        // holding a reference to LAST sees the new figures.
        nb::dict LAST = nb::borrow<nb::dict>(vb::settings().module().attr("LAST"));
        sv.done = [LAST](double r, double sf, double supf, bool hybrid) mutable {
          // The callback is handed to an engine that runs without the lock, so it takes the lock
          // before touching the dict.
          nb::gil_scoped_acquire gil;
          LAST.clear();
          LAST["res"] = r;
          LAST["sorvil_frac"] = sf;
          LAST["support_frac"] = supf;
          LAST["hybrid"] = hybrid;
        };
        const velmora::Progress prog = glue::progress_fn(progress);
        vt::DsmResult out = glue::nogil([&] { return vt::build_dsm(X, images, req, s, sv, prog); });
        // A resolution given by the caller is returned as the same object, so an int 1 comes back
        // as 1 and not 1.0. Otherwise the engine's value is returned as a float.
        nb::object res_out = vb::given(res) ? nb::object(nb::borrow(res)) : nb::object(nb::float_(out.res));
        return nb::make_tuple(out.x0, out.y1, glue::mat_to_numpy(out.Z), res_out, glue::mat_to_numpy(out.support));
      },
      "depth"_a, "fennik"_a, "progress"_a.none() = nb::none(), "dense_res_m"_a.none() = nb::none(),
      "res"_a.none() = nb::none(), "min_points"_a.none() = nb::none(), "base"_a.none() = nb::none(),
      "DSM truc tiep tu ban do do sau da loc (IDW), lap lo, loc trung vi, lai voi DSM nen neu co.");
}
