// The fast 2D mosaic driver `run` and the module's command line: the host's callables,
// checkpoint, metrics log and outside services handed to the engine's run_mosaic.
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/mosaic/driver.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/cressin/settings_table.hpp"
#include "photo/radiometry/settings_table.hpp"
#include "photo/seams/settings_table.hpp"

namespace velmora::brasken_py {
namespace {

namespace nb = nanobind;
namespace bk = velmora::brasken;
using namespace nb::literals;
using bk::Fact;

// Connects the Python module to the engine's mosaic run. bind_driver stores the settings table and
// the module handle, which run and the command line use later. run turns its arguments into plain
// engine values, fills a MosaicHost with callbacks into Python modules, then lets the interpreter
// lock go while run_mosaic works. Callbacks that touch Python take the lock back, and structured
// values cross as Fact through fact_py and py_fact.
const glue::Settings<bk::Settings>* g_settings = nullptr;
// A handle owns no reference, so the module object must stay alive as long as these functions can
// be called.
nb::handle g_module;

nb::object imp(const char* name) { return nb::module_::import_(name); }
// Passing the size keeps text after an embedded NUL, which a plain C string would cut off.
nb::str pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// A fact as Python: objects become dictionaries, arrays lists, and an array inside an
// array a tuple (the pairs of "worst" and "files").
nb::object fact_py(const Fact& f, bool inner = false) {
  switch (f.type()) {
    case Fact::value_t::null:
      return nb::none();
    case Fact::value_t::boolean:
      return nb::bool_(f.get<bool>());
    case Fact::value_t::number_integer:
    case Fact::value_t::number_unsigned:
      return nb::int_(f.get<long long>());
    case Fact::value_t::number_float:
      return nb::float_(f.get<double>());
    case Fact::value_t::string:
      return pystr(f.get<std::string>());
    case Fact::value_t::array: {
      nb::list l;
      // Elements are converted with inner set, so [[1, 2], [3, 4]] becomes [(1, 2), (3, 4)]. A
      // dictionary resets it: an array directly under a key is a list again, even when that
      // dictionary sits inside an array.
      for (const auto& x : f) l.append(fact_py(x, true));
      if (inner) return nb::tuple(l);
      return l;
    }
    case Fact::value_t::object: {
      nb::dict d;
      for (auto it = f.begin(); it != f.end(); ++it) d[pystr(it.key())] = fact_py(it.value());
      return d;
    }
    default:
      return nb::none();
  }
}

// A Python value as a fact: plain values, sequences and dictionaries; numpy scalars by
// their value; anything else by its text.
Fact py_fact(nb::handle v) {
  if (v.is_none()) return nullptr;
  // Must come before the integer test, because Python's bool is a subclass of int and True would
  // otherwise be stored as 1.
  if (PyBool_Check(v.ptr())) return glue::py_truth(v);
  if (PyLong_Check(v.ptr())) return nb::cast<long long>(v);
  if (PyFloat_Check(v.ptr())) return glue::py_float(v);
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  if (PyDict_Check(v.ptr())) {
    Fact d = Fact::object();
    // Fact keys are text, so a key such as 1 is stored as "1".
    for (auto [k, x] : nb::borrow<nb::dict>(v)) d[nb::cast<std::string>(nb::str(k))] = py_fact(x);
    return d;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    Fact a = Fact::array();
    for (nb::handle x : v) a.push_back(py_fact(x));
    return a;
  }
  // item() yields the plain Python value, which goes through the tests above again: numpy's int64
  // 7 becomes the integer 7. An array holding more than one element makes item() raise.
  if (nb::hasattr(v, "item") && nb::hasattr(v, "dtype")) return py_fact(v.attr("item")());
  return nb::cast<std::string>(nb::str(v));
}

// Python's text of a host error, for the lines that quote it.
std::string error_str(nb::python_error& e) {
  // Callers reach this from a catch block, where the lock taken inside their try block has already
  // been released by unwinding, so it is taken again here.
  nb::gil_scoped_acquire gil;
  return nb::cast<std::string>(nb::str(e.value()));
}

// The engine's metrics log, forwarded to a Python DovRel object. It holds the module as well as
// the instance, since number formatting and the DEV flag live on the module while stages and rows
// belong to the instance.
class PyMetrics final : public bk::MetricsLog {
 public:
  PyMetrics(nb::handle dovrel, nb::handle dv) : dovrel_(dovrel), dv_(dv) {}
  void stage(int i) override {
    nb::gil_scoped_acquire gil;
    dv_.get().attr("stage")(i);
  }
  void put(const std::string& label, const std::string& text, const Fact& value) override {
    nb::gil_scoped_acquire gil;
    dv_.get().attr("put")(pystr(label), pystr(text), fact_py(value));
  }
  std::string num(double x, std::optional<int> nd) override {
    nb::gil_scoped_acquire gil;
    // Without nd the argument is left out altogether, so the Python function's own default number
    // of digits applies.
    nb::object r = nd ? dovrel_.get().attr("num")(x, *nd) : dovrel_.get().attr("num")(x);
    return nb::cast<std::string>(nb::str(r));
  }
  void finish() override {
    nb::gil_scoped_acquire gil;
    dv_.get().attr("finish")();
  }
  void write(const std::string& path) override {
    try {
      nb::gil_scoped_acquire gil;
      dv_.get().attr("write")(pystr(path));
    } catch (nb::python_error& e) {
      // File errors become the engine's OSError with code 0 and Python's text; other Python errors
      // pass through unchanged.
      if (e.matches(PyExc_OSError)) throw OSError(0, error_str(e));
      throw;
    }
  }
  // This and dovrel() return borrowed handles for write_report, valid while this object lives and
  // to be used with the interpreter lock held.
  nb::handle object() const { return dv_.get(); }
  nb::handle dovrel() const { return dovrel_.get(); }

 private:
  glue::PyRef dovrel_, dv_;
};

// The checkpoint through velmora.core.resume: one feature record per photograph.
class PyMosaicCheckpoint final : public bk::MosaicCheckpoint {
 public:
  // fp_ is the current photograph's feature file. select sets it, and load, can_save and save then
  // work on it, so select has to come first for every photograph.
  PyMosaicCheckpoint(nb::handle resume, nb::handle ck) : resume_(resume), ck_(ck) {}
  bool active() override {
    nb::gil_scoped_acquire gil;
    return glue::py_truth(ck_.get().attr("active"));
  }
  void select(const std::string& path, long long nfeat, long long side) override {
    nb::gil_scoped_acquire gil;
    fp_ = glue::PyRef(resume_.get().attr("feature_file")(ck_.get(), glue::fs_decode(path), nfeat,
                                                         nb::make_tuple("2d", side)));
  }
  std::optional<bk::StoredFeatures> load() override {
    nb::gil_scoped_acquire gil;
    nb::object got = resume_.get().attr("load_features")(fp_.get(), "with_mean"_a = true);
    // The False object itself means no stored record. A record whose points or descriptors are
    // None is still a result: it comes back with its mean and with f left empty, so the two cases
    // stay distinct.
    if (got.is(nb::handle(Py_False))) return std::nullopt;
    nb::object np = imp("numpy");
    bk::StoredFeatures r;
    nb::object pts = got[0], des = got[1];
    r.mean = glue::py_float(got[2]);
    if (!pts.is_none() && !des.is_none()) {
      bk::Features f;
      // Brings the points to float32 rows of x and y. The clone gives the matrix its own memory,
      // because the temporary numpy array is gone once this statement ends.
      cv::Mat p =
          glue::mat_view(
              np.attr("ascontiguousarray")(pts, "dtype"_a = "float32").attr("reshape")(-1, 2))
              .clone();
      for (int k = 0; k < p.rows; ++k) f.pts.emplace_back(p.at<float>(k, 0), p.at<float>(k, 1));
      f.des = glue::mat_view(np.attr("ascontiguousarray")(des, "dtype"_a = "float32")).clone();
      f.mean = r.mean;
      r.f = std::move(f);
    }
    return r;
  }
  bool can_save() override {
    nb::gil_scoped_acquire gil;
    // select may have received None from feature_file, in which case there is nowhere to save.
    return !fp_.get().is_none();
  }
  void save(const bk::StoredFeatures& rec) override {
    try {
      nb::gil_scoped_acquire gil;
      nb::object pts = nb::none(), des = nb::none();
      if (rec.f) {
        // The reverse of load: one row per point, x in column 0 and y in column 1, so 500 points
        // give a 500 by 2 float32 array. A record without features passes None for both arrays and
        // still saves its mean.
        cv::Mat p((int)rec.f->pts.size(), 2, CV_32F);
        for (int k = 0; k < p.rows; ++k)
          p.at<float>(k, 0) = rec.f->pts[k].x, p.at<float>(k, 1) = rec.f->pts[k].y;
        pts = glue::mat_to_numpy(p);
        // The clone keeps the numpy array from sharing memory with the caller's record.
        des = glue::mat_to_numpy(rec.f->des.clone());
      }
      resume_.get().attr("save_features")(fp_.get(), pts, des, "mean"_a = rec.mean);
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_OSError)) throw OSError(0, error_str(e));
      throw;
    }
  }
  void partial(long long done, long long total) override {
    nb::gil_scoped_acquire gil;
    ck_.get().attr("partial")("features", done, total);
  }
  void done() override {
    nb::gil_scoped_acquire gil;
    ck_.get().attr("done")("features");
  }
  void clear() override {
    nb::gil_scoped_acquire gil;
    // An inactive checkpoint passes None rather than its directory.
    nb::object dir =
        glue::py_truth(ck_.get().attr("active")) ? nb::object(ck_.get().attr("dir")) : nb::none();
    resume_.get().attr("clear")(dir);
  }

 private:
  glue::PyRef resume_, ck_, fp_;
};

// The constants of the modules the run uses, as they stand now.
bk::MosaicSettings mosaic_settings() {
  bk::MosaicSettings ms;
  ms.brasken = g_settings->read();
  ms.radiometry = velmora::radiometry_py::settings_from_py();
  ms.plane = ms.radiometry.PLANE;
  // Has to be filled before the seam consensus below, which is worked out from these values and
  // the environment text.
  ms.seams = velmora::seams_py::settings_from_py();
  // Read at this moment, compared exactly.
  ms.seam_consensus = bk::seam_consensus_on(ms.seams, glue::env_text("VELMORA_SEAM_CONSENSUS_2D"));
  ms.cressin = velmora::cressin_py::settings_from_py();
  return ms;
}

// A one-text Python callable over an engine progress function.
nb::object line_callable(const Progress& p) {
  // The callable holds its own copy of p, so it stays valid even if Python keeps it after the
  // engine's function object is gone.
  return nb::cpp_function([p](nb::handle line) {
    std::string t = nb::cast<std::string>(nb::str(line));
    p(t);
  });
}

// Arguments are converted and the modules needed throughout are imported first, under the
// interpreter lock, so a bad argument raises before the engine starts. The callbacks are then
// built and the engine runs. The result is the caller's own out_path object, not a converted path.
nb::object run(nb::handle files, nb::handle out_path, nb::handle downscale, nb::handle progress,
               nb::handle cancel, nb::handle shift, nb::handle res_cm, nb::handle crs_spec,
               nb::handle crop, nb::handle seam, nb::handle cog, nb::handle report,
               nb::handle align_basemap, nb::handle align_url, nb::handle seam_edit,
               nb::handle checkpoint, nb::handle resume) {
  bk::MosaicArgs a;
  nb::object os = imp("os");
  for (nb::handle f : files) a.files.push_back(glue::fs_path(f));
  a.out_path = glue::fs_path(out_path);
  a.out_text = nb::cast<std::string>(nb::str(out_path));
  a.downscale = glue::py_float(downscale);
  nb::sequence sh = nb::borrow<nb::sequence>(shift);
  a.shift_e = glue::py_float(sh[0]);
  a.shift_n = glue::py_float(sh[1]);
  // None and 0 both leave the resolution at the default of MosaicArgs.
  if (!res_cm.is_none() && glue::py_truth(res_cm)) a.res_cm = glue::py_float(res_cm);
  // None clears the field, which differs from leaving the argument out: the binding's default is
  // the text "native".
  if (crs_spec.is_none())
    a.crs_spec.reset();
  else
    a.crs_spec = nb::cast<std::string>(nb::str(crs_spec));
  // Crop is kept both as text and as an integer, since the two can differ: True gives "True" and
  // 1.
  a.crop_text = nb::cast<std::string>(nb::str(crop));
  a.crop = nb::cast<long long>(nb::int_(crop));
  a.seam = glue::py_truth(seam), a.cog = glue::py_truth(cog), a.report = glue::py_truth(report);
  a.align_basemap = glue::py_truth(align_basemap);
  if (!align_url.is_none()) a.align_url = nb::cast<std::string>(nb::str(align_url));
  if (!seam_edit.is_none() && glue::py_truth(seam_edit)) a.seam_edit = glue::fs_path(seam_edit);
  a.checkpoint = glue::py_truth(checkpoint), a.resume = glue::py_truth(resume);

  // Taken once per run, so settings assigned from Python while the run is going do not change ms.
  bk::MosaicSettings ms = mosaic_settings();
  nb::object module = nb::borrow(g_module);
  nb::object prog = progress.is_none() ? imp("builtins").attr("print") : nb::borrow(progress);
  nb::object canc = nb::borrow(cancel);
  nb::object np = imp("numpy");
  // The fixed seed starts each run from the same generator state, so equal sequences of draws give
  // equal numbers.
  glue::PyRandom rng(np.attr("random").attr("default_rng")(0));
  nb::object dovrel = imp("velmora.core.dovrel");
  nb::object resume_mod = imp("velmora.core.resume");
  nb::object lumarch = imp("velmora.photo.lumarch");
  std::shared_ptr<PyMetrics> metrics_keep;

  bk::MosaicHost h;
  h.progress = [prog](double pct, bool integral, const std::string& msg) {
    glue::host_call([&] {
      nb::gil_scoped_acquire gil;
      // Whole percentages reach the callable as int, so 40.0 is shown as 40 and not 40.0.
      nb::object p = integral ? nb::object(nb::int_((long long)pct)) : nb::object(nb::float_(pct));
      prog(p, pystr(msg));
    });
  };
  h.cancel = [canc]() {
    // With no cancel callable the answer comes without touching the interpreter lock.
    if (canc.is_none()) return false;
    return glue::host_call([&] {
      nb::gil_scoped_acquire gil;
      return glue::py_truth(canc());
    });
  };
  h.random = &rng;
  h.lower_priority = [module] {
    nb::gil_scoped_acquire gil;
    module.attr("lower_priority")();
  };
  // A plain pointer to the metrics object that the engine owns, set when the engine calls
  // h.metrics. write_report dereferences it, so metrics must have been made by then and must still
  // exist.
  PyMetrics* mraw = nullptr;
  h.metrics = [&]() -> std::unique_ptr<bk::MetricsLog> {
    nb::gil_scoped_acquire gil;
    nb::object dv = dovrel.attr("DovRel")("2d", module.attr("DEV_STAGES"));
    auto m = std::make_unique<PyMetrics>(dovrel, dv);
    mraw = m.get();
    return m;
  };
  const std::string out_fs = a.out_path;
  const bool want_resume = a.resume, active = a.checkpoint;
  h.checkpoint = [&]() -> std::unique_ptr<bk::MosaicCheckpoint> {
    // Taken outside the try block, unlike in save and write, so the handler below still holds the
    // lock and can read the error text directly.
    nb::gil_scoped_acquire gil;
    try {
      nb::object dir = resume_mod.attr("dir_for")(out_path);
      nb::object ck =
          resume_mod.attr("Checkpoint")(dir, "resume"_a = want_resume, "active"_a = active);
      return std::make_unique<PyMosaicCheckpoint>(resume_mod, ck);
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_OSError)) throw OSError(0, nb::cast<std::string>(nb::str(e.value())));
      throw;
    }
  };
  h.inactive_checkpoint = [&]() -> std::unique_ptr<bk::MosaicCheckpoint> {
    nb::gil_scoped_acquire gil;
    // Gets no directory at all, so this path never calls dir_for.
    nb::object ck = resume_mod.attr("Checkpoint")(nb::none(), "active"_a = false);
    return std::make_unique<PyMosaicCheckpoint>(resume_mod, ck);
  };
  h.info = [module](const std::string& key, const std::optional<Fact>& v) {
    nb::gil_scoped_acquire gil;
    // INFO is looked up on the module at each call, so a dictionary assigned in its place is the
    // one updated. A missing value removes the key, and the None default keeps pop from raising
    // when the key is absent.
    nb::object info = module.attr("INFO");
    if (v)
      info[pystr(key)] = fact_py(*v);
    else
      info.attr("pop")(pystr(key), nb::none());
  };
  h.mem_status = [lumarch]() {
    nb::gil_scoped_acquire gil;
    nb::object st = lumarch.attr("_mem_status")();
    // Either figure may be None in Python, and each becomes an empty optional on its own.
    auto opt = [](nb::handle v) {
      return v.is_none() ? std::nullopt : std::optional<double>(glue::py_float(v));
    };
    return std::make_pair(opt(st[0]), opt(st[1]));
  };
  h.ram_budget = [lumarch]() {
    nb::gil_scoped_acquire gil;
    return nb::cast<long long>(nb::int_(lumarch.attr("_ram_budget")()));
  };
  h.remove_output = [lumarch](const std::string& p) {
    nb::gil_scoped_acquire gil;
    lumarch.attr("remove_output")(glue::fs_decode(p));
  };
  h.align = [](const std::string& out, const std::optional<std::string>& cov,
               const std::optional<std::string>& url, const Progress& pr) -> Fact {
    try {
      // Declared before the Python objects below so that it is destroyed after them: their
      // references are dropped while the lock is still held. The returned Fact holds no Python
      // objects and can leave the block.
      nb::gil_scoped_acquire gil;
      nb::object morvex = imp("velmora.photo.morvex");
      nb::list others;
      // Without a coverage file the list still has one entry, None.
      others.append(cov ? nb::object(glue::fs_decode(*cov)) : nb::none());
      // The default address is read from morvex at each call, so a value assigned there later is
      // used.
      nb::object u = url ? nb::object(pystr(*url)) : nb::object(morvex.attr("DEFAULT_URL"));
      nb::object r = morvex.attr("align")(glue::fs_decode(out), others, "url"_a = u,
                                          "progress"_a = line_callable(pr));
      return py_fact(r);
    } catch (nb::python_error& e) {
      throw RuntimeError(error_str(e));
    }
  };
  h.align_summary = [](const Fact& res) {
    nb::gil_scoped_acquire gil;
    std::vector<std::string> out;
    for (nb::handle l : imp("velmora.photo.morvex").attr("summary")(fact_py(res)))
      out.push_back(nb::cast<std::string>(nb::str(l)));
    return out;
  };
  // mraw is captured by reference because it is still null here; a copy would stay null after
  // h.metrics sets it.
  h.write_report = [&mraw](const std::string& path, const Fact& rep) {
    try {
      nb::gil_scoped_acquire gil;
      nb::object d = fact_py(rep);
      nb::object dovrel = nb::borrow(mraw->dovrel());
      // Metric rows go into the report when dovrel's DEV flag is true; otherwise the "dev" key is
      // present with None.
      d["dev"] = glue::py_truth(dovrel.attr("DEV")) ? nb::object(mraw->object().attr("rows")())
                                                    : nb::none();
      imp("velmora.products.report")
          .attr("write")(imp("pathlib").attr("Path")(glue::fs_decode(path)), d);
    } catch (nb::python_error& e) {
      throw RuntimeError(error_str(e));
    }
  };
  h.peak_mb = [] {
    nb::gil_scoped_acquire gil;
    return glue::py_float(imp("velmora.core.quistle").attr("peak_mb")());
  };
  h.finalize_outputs = [](const std::vector<std::optional<std::string>>& paths,
                          const std::string& label, double lon0, double lat0,
                          const std::function<void(double, const std::string&)>& pr) {
    nb::gil_scoped_acquire gil;
    nb::list ps;
    // A missing path becomes None in place, so the remaining paths keep their positions in the
    // list.
    for (const auto& p : paths) ps.append(p ? nb::object(glue::fs_decode(*p)) : nb::none());
    // Python may report progress without a message; None becomes empty text for the engine.
    nb::object cb = nb::cpp_function([pr](nb::handle pc, nb::handle msg) {
      std::string m = msg.is_none() ? std::string() : nb::cast<std::string>(nb::str(msg));
      pr(glue::py_float(pc), m);
    });
    nb::object lab = imp("velmora.geodata.pelsor")
                         .attr("finalize_outputs")(ps, pystr(label), nb::make_tuple(lon0, lat0),
                                                   "progress"_a = cb);
    return nb::cast<std::string>(nb::str(lab));
  };
  h.to_cog = [](const std::string& path, const Progress& pr) {
    nb::gil_scoped_acquire gil;
    nb::object r =
        imp("velmora.products.products")
            .attr("to_cog")(glue::fs_decode(path), "AVERAGE", "progress"_a = line_callable(pr));
    // None and other false results both count as failure to the engine.
    return !r.is_none() && glue::py_truth(r);
  };
  // The lock is released for the whole run, or callbacks from other threads would wait for it
  // forever. Lambdas that capture by reference rely on this call being finished before run's
  // locals go. h is destroyed later, with the lock held again, as the Python objects it captured
  // require.
  glue::nogil([&] { bk::run_mosaic(a, h, ms); });
  return nb::borrow(out_path);
}

}  // namespace

// Keeps the address of settings, not a copy, so the table must outlive the module's functions.
// Both globals are set here, before run can be called.
void bind_driver(nb::module_& m, const glue::Settings<bk::Settings>& settings) {
  g_settings = &settings;
  g_module = m;
  // The default print is fixed at this moment, while an explicit progress=None makes run look up
  // builtins.print at the time of the call.
  nb::object print = imp("builtins").attr("print");
  m.def("run", &run, "files"_a, "out_path"_a, "downscale"_a = 2, "progress"_a.none() = print,
        "cancel"_a.none() = nb::none(), "shift"_a = nb::make_tuple(0.0, 0.0),
        "res_cm"_a.none() = nb::none(), "crs_spec"_a.none() = "native", "crop"_a = 0,
        "seam"_a = true, "cog"_a = true, "report"_a = true, "align_basemap"_a = false,
        "align_url"_a.none() = nb::none(), "seam_edit"_a.none() = nb::none(), "checkpoint"_a = true,
        "resume"_a = false);
  // The command line: parsed by argparse in the interpreter, so usage, help and exit
  // status 2 are Python's own.
  m.def(
      "main",
      [](nb::handle argv) {
        // The command line receives this module as an argument, so it can work on the same module
        // object that run reads its settings and INFO from.
        nb::object cli = imp("velmora.photo._brasken_cli");
        return cli.attr("main")(argv, "module"_a = nb::borrow(g_module));
      },
      "argv"_a.none() = nb::none());
  // Passes None for argv and drops the result of main, whereas the binding above returns it.
  m.def("cli", [] {
    nb::object cli = imp("velmora.photo._brasken_cli");
    cli.attr("main")(nb::none(), "module"_a = nb::borrow(g_module));
  });
}

}  // namespace velmora::brasken_py
