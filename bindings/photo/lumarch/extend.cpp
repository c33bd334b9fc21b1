// image_footprints, the plane fits, the DEM reader, extend_dsm and dem_prior.
#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "base/raster.hpp"
#include "photo/lumarch/dsm/fit.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

// A host interrupt or exit request raised in the download callable: not caught by the
// DEM guard.
struct PyPassThrough : nb::python_error, lm::PassThrough {
  // The base constructor takes over the Python error that is currently set, so one must be set
  // before this is thrown.
  PyPassThrough() : nb::python_error() {}
};

nb::object opt_float(const std::optional<double>& v) {
  return v ? nb::object(nb::float_(*v)) : nb::none();
}

}  // namespace

// Sorts the argument into three kinds: None gives an empty source, a callable becomes a download
// function that is run later, and anything else is read as a path. The callable is tested first,
// so an object that is both callable and path-like is called.
lm::DemSource dem_source(nb::handle dem) {
  lm::DemSource src;
  if (dem.is_none()) return src;
  if (PyCallable_Check(dem.ptr())) {
    glue::PyRef ref(dem);
    src.download = [ref](double w, double s, double e, double n) -> std::optional<std::string> {
      // The download runs inside a computation that has released the lock. Taking it before the
      // try block means that the handler below, which reads the Python error, still holds it.
      nb::gil_scoped_acquire gil;
      try {
        nb::object r = glue::py_call(ref.get(), w, s, e, n);
        const int t = PyObject_IsTrue(r.ptr());
        // A failed truth test leaves a Python error set; throwing it here sends it through the
        // same handler as an error from the call itself.
        if (t < 0) throw nb::python_error();
        // Any false result, such as None or an empty string, means that no file was obtained,
        // which is not an error.
        if (!t) return std::nullopt;
        return fs_path(r);
      } catch (nb::python_error& err) {
        // KeyboardInterrupt and SystemExit do not derive from Exception. They are put back as the
        // current error and rethrown as the pass-through type, so Ctrl+C stops the run instead of
        // being reported as a failed download.
        if (!err.matches(PyExc_Exception)) {
          err.restore();
          throw PyPassThrough();
        }
        throw RuntimeError(str_text((err.value())));
      }
    };
    return src;
  }
  try {
    src.path = fs_path(dem);
  } catch (nb::python_error&) {
    // An object that cannot be read as a file system path is used through its text form.
    src.path = str_text((dem));
  }
  return src;
}

lm::Frame dem_frame(nb::handle fennik) {
  lm::Frame fr;
  fr.epsg = py_int((fennik.attr("epsg")));
  nb::object o = fennik.attr("origin");
  fr.e0 = py_float((o[0]));
  fr.n0 = py_float((o[1]));
  nb::object X = nb::getattr(fennik, "X", nb::none());
  // Points are optional in the frame: with X missing, None or empty, fr.X keeps its default state,
  // while a missing epsg or origin raises.
  if (!X.is_none() && nb::len(X) > 0) fr.X = points3(X);
  return fr;
}

namespace {

nb::object extend_result(lm::Extended& e, nb::handle res_obj) {
  nb::object dsm =
      nb::make_tuple(nb::float_(e.dsm.x0), nb::float_(e.dsm.y1), glue::mat_to_numpy(e.dsm.Z),
                     res_obj, glue::mat_to_numpy(e.dsm.support));
  // The box is given as four plain numbers in the order the computation stores them, next to the
  // fill grid and the facts.
  nb::object box = nb::make_tuple(e.box[0], e.box[1], e.box[2], e.box[3]);
  return nb::make_tuple(dsm, glue::mat_to_numpy(e.fill), box, facts_dict(e.info));
}

// The DEM source and its frame; a record that cannot give its frame leaves the error
// to the DEM step, which reports it as a DEM that could not be read.
struct DemArgs {
  lm::DemSource src;
  lm::Frame frame;
};
DemArgs dem_args(nb::handle fennik, nb::handle dem) {
  DemArgs a;
  a.src = dem_source(dem);
  // The frame is read only when a source was given, so a record without epsg or origin still works
  // as long as no DEM is asked for.
  if (!a.src.given()) return a;
  try {
    a.frame = dem_frame(fennik);
  } catch (nb::python_error& err) {
    // Interrupts and exit requests go on to the caller; only ordinary errors are stored as text
    // for the DEM step.
    if (!err.matches(PyExc_Exception)) throw;
    a.src.error = str_text(err.value());
  }
  return a;
}

}  // namespace

void bind_extend(nb::module_& m) {
  m.def(
      "image_footprints",
      [](nb::handle fennik, double z0, nb::handle wimg, nb::handle himg, double inset) {
        const lm::Settings s = settings();
        s.Check();
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<double> w = doubles(wimg), h = doubles(himg);
        auto fp = lm::image_footprints(cams, z0, w, h, inset, s.FILL_MAX_NADIR);
        nb::list out;
        for (auto& o : fp) {
          if (!o) {
            // A camera without a footprint keeps its place as None, so that list positions go on
            // matching camera indices.
            out.append(nb::none());
            continue;
          }
          // A footprint is 36 points of two values, hence 72 numbers; they are copied because the
          // new array takes over its own vector.
          std::vector<double> v(o->data(), o->data() + 72);
          out.append(glue::vec_to_numpy(std::move(v), {36, 2}));
        }
        return out;
      },
      "fennik"_a, "z0"_a, "wimg"_a, "himg"_a, "inset"_a = 0.02);

  m.def(
      "_nmad", [](nb::handle x) { return lm::nmad(doubles(x)); }, "x"_a);

  m.def(
      "_fit_plane",
      [](nb::handle gx, nb::handle gy, nb::handle v, nb::handle w, int iters) {
        const std::vector<double> x = doubles(gx), y = doubles(gy), z = doubles(v);
        std::vector<double> ww;
        if (!w.is_none()) {
          ww = doubles(w);
          // The weights go on as a bare pointer without a length, so a shorter list would be read
          // past its end.
          if (ww.size() != z.size()) throw ValueError("_fit_plane: w must have the shape of v");
        }
        // A null pointer stands for no weights. The test is on the argument, not on ww being
        // empty, since an empty weight list is still a given one.
        const Eigen::Vector3d c = lm::fit_plane(x, y, z, w.is_none() ? nullptr : ww.data(), iters);
        return glue::vec_to_numpy(std::vector<double>{c[0], c[1], c[2]}, {3});
      },
      "gx"_a, "gy"_a, "v"_a, "w"_a.none() = nb::none(), "iters"_a = 3);

  m.def(
      "_cv_extrap",
      [](nb::handle gx, nb::handle gy, nb::handle z, nb::handle d, nb::handle w, int nsec,
         long long seed) {
        const std::vector<double> x = doubles(gx), y = doubles(gy), zz = doubles(z);
        std::vector<double> dd, ww;
        if (!d.is_none()) dd = doubles(d);
        if (!w.is_none()) ww = doubles(w);
        if ((!d.is_none() && dd.size() != zz.size()) || (!w.is_none() && ww.size() != zz.size()))
          throw ValueError("_cv_extrap: d and w must match z");
        if (nsec < 1) throw ValueError("_cv_extrap: nsec must be at least 1");
        // The cast lets a negative seed through by wrapping it: -1 becomes 18446744073709551615,
        // and the same seed gives the same number on each call.
        lm::HoldOut h = lm::cv_extrap(x, y, zz, d.is_none() ? nullptr : dd.data(),
                                      w.is_none() ? nullptr : ww.data(), nsec, (std::uint64_t)seed);
        // Either figure can be absent on its own and is then returned as None.
        return nb::make_tuple(opt_float(h.plane), opt_float(h.dem));
      },
      "gx"_a, "gy"_a, "z"_a, "d"_a.none() = nb::none(), "w"_a.none() = nb::none(), "nsec"_a = 8,
      "seed"_a = 0);

  m.def(
      "_read_dem",
      [](nb::handle path, nb::handle epsg, nb::handle origin, double gx0, double gy1, double cell,
         int h, int w) {
        const std::string p = fs_path(path);
        const long long e = py_int((epsg));
        const double e0 = py_float((origin[0])), n0 = py_float((origin[1]));
        // The path, code and origin are already C++ values at this point, so the file can be read
        // without the interpreter lock.
        cv::Mat D = glue::nogil([&] { return raster::read_dem(p, e, e0, n0, gx0, gy1, cell, h, w); });
        return glue::mat_to_numpy(D);
      },
      "path"_a, "epsg"_a, "origin"_a, "gx0"_a, "gy1"_a, "cell"_a, "h"_a, "w"_a);

  m.def(
      "extend_dsm",
      [](nb::handle fennik, nb::handle dsm, nb::handle wimg, nb::handle himg, nb::handle dem,
         nb::handle progress) -> nb::object {
        const lm::Settings s = settings();
        s.Check();
        DsmParts p = dsm_parts(dsm);
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<double> w = doubles(wimg), h = doubles(himg);
        DemArgs da = dem_args(fennik, dem);
        const Progress say = say_fn(progress);
        auto e = glue::nogil(
            [&] { return lm::extend_dsm(cams, da.frame, p.dsm, w, h, da.src, say, s); });
        // An empty result means that there is no extended grid; the caller gets None and not a
        // copy of its input.
        if (!e) return nb::none();
        return extend_result(*e, p.res);
      },
      "fennik"_a, "dsm"_a, "wimg"_a, "himg"_a, "dem"_a.none() = nb::none(),
      "progress"_a.none() = nb::none());

  m.def(
      "dem_prior",
      [](nb::handle fennik, nb::handle dsm0, nb::handle dem, nb::handle progress) -> nb::object {
        DsmParts p = dsm_parts(dsm0);
        // This test comes before the settings check and the reading of image sizes, so a call that
        // needs no prior returns the caller's own dsm0 without doing either.
        if (!lm::dem_prior_needed(!dem.is_none(), p.dsm.support))
          return nb::make_tuple(dsm0, nb::none());
        const lm::Settings s = settings();
        s.Check();
        nb::object wh = image_sizes(fennik);
        const std::vector<double> flat = doubles(wh);
        std::vector<double> w, h;
        // Splits the flat sizes into two lists by camera: 4000, 3000, 800, 600 gives widths 4000
        // and 800, heights 3000 and 600.
        for (size_t i = 0; i + 1 < flat.size(); i += 2) {
          w.push_back(flat[i]);
          h.push_back(flat[i + 1]);
        }
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        DemArgs da = dem_args(fennik, dem);
        const Progress say = say_fn(progress);
        lm::Prior pr =
            glue::nogil([&] { return lm::dem_prior(cams, da.frame, p.dsm, w, h, da.src, say, s); });
        // Three outcomes are told apart: without facts the input comes back with None, with facts
        // but no heights it comes back with the facts, and with both a new tuple is built whose
        // heights alone differ from the input.
        if (!pr.info) return nb::make_tuple(dsm0, nb::none());
        nb::dict info = facts_dict(*pr.info);
        if (!pr.Z) return nb::make_tuple(dsm0, info);
        return nb::make_tuple(
            nb::make_tuple(p.x0, p.y1, glue::mat_to_numpy(*pr.Z), p.res, p.support), info);
      },
      "fennik"_a, "dsm0"_a, "dem"_a.none(), "progress"_a.none() = nb::none());
}

}  // namespace velmora::lumarch_py
