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
#include "photo/morvex/settings_table.hpp"
#include "base/checkpoint_folder.hpp"

namespace velmora::brasken_py {
namespace {

namespace nb = nanobind;
namespace bk = velmora::brasken;
using namespace nb::literals;
using bk::Fact;

// Runs the 2D mosaic for Python by translating between the interpreter and an engine that works
// without its lock. Import stores the modules a run uses and the tables of replaceable steps;
// import_modules must come first, because make_services takes one of its modules. Each call of run
// converts the arguments, gathers the settings and host replacements, and wraps progress, cancel
// and checkpoint as callbacks that take the lock again. Facts collect in a journal and reach INFO
// after the engine has stopped.
const glue::Settings<bk::Settings>* g_settings = nullptr;
// A handle owns no reference, so run and cli depend on the module object staying alive.
nb::handle g_module;

nb::object imp(const char* name) { return nb::module_::import_(name); }
using glue::str_py;

using glue::fact_py;
using glue::py_fact;

// Python's text of a host error, for the lines that quote it.
std::string error_str(nb::python_error& e) {
  // The handlers that call this stand outside the scope of their lock guard, which is already gone
  // when they run, so the lock is taken again before the error's value is touched. str() of the
  // value gives the message alone, without type name or traceback.
  nb::gil_scoped_acquire gil;
  return nb::cast<std::string>(nb::str(e.value()));
}

// The modules a run reads or makes objects of, imported with brasken.
struct Modules {
  // import_modules fills these by position, so this order and that of its initialiser must change
  // together. print is the builtin function, the progress callback of a run that was given None.
  glue::PyRef radiometry, seams, cressin, morvex, dovrel, resume, numpy, print;
};
Modules* g_mods = nullptr;

void import_modules() {
  // A second call keeps the first set. The object is not deleted, so its references last as long
  // as the process.
  if (g_mods) return;
  g_mods = new Modules{glue::PyRef(imp("velmora.photo.radiometry")),
                       glue::PyRef(imp("velmora.photo.seams")),
                       glue::PyRef(imp("velmora.photo.cressin")),
                       glue::PyRef(imp("velmora.photo.morvex")),
                       glue::PyRef(imp("velmora.core.dovrel")),
                       glue::PyRef(imp("velmora.core.resume")),
                       glue::PyRef(imp("numpy")),
                       glue::PyRef(imp("builtins").attr("print"))};
}

// The constants of the modules the run uses, as they stand now.
bk::MosaicSettings mosaic_settings() {
  bk::MosaicSettings ms;
  read_seam_settings(ms);
  ms.cressin = velmora::cressin_py::settings_table().read_from(g_mods->cressin.get());
  ms.morvex = velmora::morvex_py::settings_table().read_from(g_mods->morvex.get());
  ms.dev = glue::py_truth(g_mods->dovrel.get().attr("DEV"));
  return ms;
}

// A one-text Python callable over an engine progress function.
nb::object line_callable(const Progress& p) {
  // Captures a copy of p, so the callable does not depend on the reference passed in if Python
  // holds on to it. The argument goes through str(), so a host may report something other than a
  // string.
  return nb::cpp_function([p](nb::handle line) {
    std::string t = nb::cast<std::string>(nb::str(line));
    p(t);
  });
}

// Bytes of a tile result; TypeError (not a tile without data) for anything else that tests true.
std::optional<std::string> tile_bytes(nb::handle r) {
  // Truth is tested first, so None, False and empty bytes all give no tile. The result is -1 when
  // the object's own truth test raises, and that Python error is passed on.
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw nb::python_error();
  if (!t) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(r.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  // The bytes are copied before the release, because view.buf is valid only while the buffer is
  // held. The length is given explicitly, so zero bytes inside a tile do not cut it short.
  std::string out(static_cast<const char*>(view.buf), (size_t)view.len);
  PyBuffer_Release(&view);
  return out;
}

// ---------------------------------------------------------------- services
// The 2D run's replaceable steps are functions of brasken and of the modules it uses.
// Each table keeps its functions as they were when brasken was imported; a step still
// bound to its original runs the engine, a replaced one is called through the
// interpreter (and counted).

using S = bk::MosaicServices;
using Table = glue::Services<S>;

struct ServiceTables {
  std::vector<Table> tables;
  glue::PyRef morvex;  // for DEFAULT_URL at call time
};

ServiceTables* g_services = nullptr;

// (total, free) of a host's total_ram as the memory steps use it.
std::pair<std::optional<double>, std::optional<double>> ram_of(nb::handle fn) {
  nb::object got = glue::py_call(fn);
  // PySequence_List takes any iterable, so a tuple, list or generator will do. On failure it
  // returns null with a Python error set, hence the check before the length is read. As an
  // example, (16.0, None) gives 16.0 and an empty second value.
  nb::list items = nb::steal<nb::list>(PySequence_List(got.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  if (nb::len(items) != 2) throw ValueError("total_ram must give (total, free)");
  auto opt = [](nb::handle v) {
    return v.is_none() ? std::nullopt : std::optional<double>(glue::py_float(v));
  };
  return {opt(items[0]), opt(items[1])};
}

// Each entry names a function of a module and tells how to wrap a replacement as a member of the
// service table. The wrappers own the replacement through a PyRef and take the interpreter lock
// themselves, since the engine calls them without it.
void make_services() {
  if (g_services) return;
  using glue::PyRef;
  auto* st = new ServiceTables;  // lives as long as the process
  nb::object morvex = nb::borrow(g_mods->morvex.get());
  st->morvex = PyRef(morvex);
  st->tables.emplace_back(
      g_module, std::vector<Table::Entry>{
                    {"lower_priority",
                     [](S& t, nb::handle fn) {
                       t.lower_priority = [f = PyRef(fn)] {
                         nb::gil_scoped_acquire gil;
                         glue::py_call(f.get());
                       };
                     }},
                });
  st->tables.emplace_back(
      morvex,
      std::vector<Table::Entry>{
          {"align",
           [](S& t, nb::handle fn) {
             t.align = [f = PyRef(fn)](const std::string& out, const std::optional<std::string>& cov,
                                       const std::optional<std::string>& url,
                                       const Progress& pr) -> Fact {
               try {
                 nb::gil_scoped_acquire gil;
                 nb::list others;
                 // An absent coverage path is still passed as one entry, so the function gets
                 // [None] and not an empty list.
                 others.append(cov ? nb::object(glue::fs_decode(*cov)) : nb::none());
                 // The default address is looked up at the call, so a DEFAULT_URL changed after
                 // import is the one used.
                 nb::object u = url ? nb::object(str_py(*url))
                                    : nb::object(g_services->morvex.get().attr("DEFAULT_URL"));
                 return py_fact(glue::py_call(f.get(), glue::fs_decode(out), others, "url"_a = u,
                                              "progress"_a = line_callable(pr)));
               } catch (nb::python_error& e) {
                 // The engine receives a C++ error carrying the Python message, not an exception
                 // object that belongs to the interpreter.
                 throw RuntimeError(error_str(e));
               }
             };
           }},
          {"summary",
           [](S& t, nb::handle fn) {
             t.align_summary = [f = PyRef(fn)](const Fact& res) {
               nb::gil_scoped_acquire gil;
               std::vector<std::string> out;
               for (nb::handle l : glue::py_call(f.get(), fact_py(res)))
                 out.push_back(nb::cast<std::string>(nb::str(l)));
               return out;
             };
           }},
          {"tralmet.fetch_url_tile",
           [](S& t, nb::handle fn) {
             t.fetch_tile = [f = PyRef(fn)](const std::string& url, const std::string& sid,
                                            long long z, long long x,
                                            long long y) -> std::optional<std::string> {
               // Taken outside the try block, unlike in align, because the handler and tile_bytes
               // also work on Python objects.
               nb::gil_scoped_acquire gil;
               nb::object r;
               try {
                 r = glue::py_call(f.get(), str_py(url), str_py(sid), z, x, y, "attempts"_a = 3,
                                   "timeout"_a = 10);
               } catch (nb::python_error& e) {
                 // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave
                 // unchanged, while a ValueError or a timeout becomes a RuntimeError.
                 if (!e.matches(PyExc_Exception)) throw;  // interrupts end the download
                 throw RuntimeError(e.what());            // a failed fetch: a tile without data
               }
               return tile_bytes(r);
             };
           }},
      });
  st->tables.emplace_back(
      imp("velmora.geodata.pelsor"),
      std::vector<Table::Entry>{
          {"finalize_outputs",
           [](S& t, nb::handle fn) {
             t.finalize_outputs = [f = PyRef(fn)](
                                      const std::vector<std::optional<std::string>>& paths,
                                      const std::string& label, double lon0, double lat0,
                                      const bk::PctProgress& pr) {
               nb::gil_scoped_acquire gil;
               nb::list ps;
               // An absent path stays in the list as None, so the other paths keep their
               // positions.
               for (const auto& p : paths)
                 ps.append(p ? nb::object(glue::fs_decode(*p)) : nb::none());
               nb::object cb = nb::cpp_function([pr](nb::handle pc, nb::handle msg) {
                 // None is turned into empty text here, since str(None) would show the word None
                 // as the message.
                 std::string m = msg.is_none() ? std::string() : nb::cast<std::string>(nb::str(msg));
                 pr(glue::py_float(pc), m);
               });
               nb::object lab = glue::py_call(f.get(), ps, str_py(label), nb::make_tuple(lon0, lat0),
                                              "progress"_a = cb);
               return nb::cast<std::string>(nb::str(lab));
             };
           }},
          {"warp_file",
           [](S& t, nb::handle fn) {
             t.warp_file = [f = PyRef(fn)](const std::string& src, const std::string& dst,
                                           const std::string& wkt) {
               nb::gil_scoped_acquire gil;
               // Empty text stands for no coordinate system and is passed as None; pyproj is
               // imported only when there is WKT to parse.
               nb::object crs = wkt.empty() ? nb::none()
                                            : imp("pyproj").attr("CRS").attr("from_wkt")(str_py(wkt));
               glue::py_call(f.get(), str_py(src), str_py(dst), crs);
             };
           }},
      });
  st->tables.emplace_back(
      imp("velmora.products.products"),
      std::vector<Table::Entry>{
          {"to_cog",
           [](S& t, nb::handle fn) {
             t.to_cog = [f = PyRef(fn)](const std::string& path, const Progress& pr) {
               nb::gil_scoped_acquire gil;
               nb::object r = glue::py_call(f.get(), glue::fs_decode(path), "AVERAGE",
                                            "progress"_a = line_callable(pr));
               return !r.is_none() && glue::py_truth(r);
             };
           }},
      });
  st->tables.emplace_back(
      imp("velmora.products.report"),
      std::vector<Table::Entry>{
          {"write",
           [](S& t, nb::handle fn) {
             t.write_report = [f = PyRef(fn)](const std::string& path, const Fact& rep) {
               try {
                 nb::gil_scoped_acquire gil;
                 glue::py_call(f.get(), imp("pathlib").attr("Path")(glue::fs_decode(path)),
                               fact_py(rep));
               } catch (nb::python_error& e) {
                 throw RuntimeError(error_str(e));
               }
             };
           }},
      });
  st->tables.emplace_back(
      imp("velmora.core.quistle"),
      std::vector<Table::Entry>{
          {"peak_mb",
           [](S& t, nb::handle fn) {
             t.peak_mb = [f = PyRef(fn)] {
               nb::gil_scoped_acquire gil;
               return glue::py_float(glue::py_call(f.get()));
             };
           }},
      });
  st->tables.emplace_back(
      imp("velmora.core.paths"),
      std::vector<Table::Entry>{
          {"total_ram",
           [](S& t, nb::handle fn) {
             // Hands over the callable and not a reading, so each use asks the host again and gets
             // the figures of that moment.
             bk::set_memory_steps(t, [f = PyRef(fn)] {
               nb::gil_scoped_acquire gil;
               return ram_of(f.get());
             });
           }},
      });
  // Set only when all tables are complete: if an import above throws, the pointer stays null and a
  // later call starts over.
  g_services = st;
}

// All arguments are converted up front, under the lock, because the engine gets plain C++ values.
// An argument of the wrong type therefore raises before any mosaic work begins.
nb::object run(nb::handle files, nb::handle out_path, nb::handle downscale, nb::handle progress,
               nb::handle cancel, nb::handle shift, nb::handle res_cm, nb::handle crs_spec,
               nb::handle crop, nb::handle seam, nb::handle cog, nb::handle report,
               nb::handle align_basemap, nb::handle align_url, nb::handle seam_edit,
               nb::handle checkpoint, nb::handle resume) {
  bk::MosaicArgs a;
  for (nb::handle f : files) a.files.push_back(glue::fs_path(f));
  a.out_path = glue::fs_path(out_path);
  a.out_text = nb::cast<std::string>(nb::str(out_path));
  a.downscale = glue::py_float(downscale);
  nb::sequence sh = nb::borrow<nb::sequence>(shift);
  // Only the first two elements are read; a shorter sequence raises IndexError.
  a.shift_e = glue::py_float(sh[0]);
  a.shift_n = glue::py_float(sh[1]);
  // None and 0 both leave res_cm unset.
  if (!res_cm.is_none() && glue::py_truth(res_cm)) a.res_cm = glue::py_float(res_cm);
  if (crs_spec.is_none())
    a.crs_spec.reset();
  else
    a.crs_spec = nb::cast<std::string>(nb::str(crs_spec));
  // crop is kept both as text and as an integer, and the two can differ: 2.9 gives the text 2.9
  // and the number 2, True gives the text True and the number 1. A value int() rejects, such as
  // abc, raises here.
  a.crop_text = nb::cast<std::string>(nb::str(crop));
  a.crop = nb::cast<long long>(nb::int_(crop));
  a.seam = glue::py_truth(seam), a.cog = glue::py_truth(cog), a.report = glue::py_truth(report);
  a.align_basemap = glue::py_truth(align_basemap);
  if (!align_url.is_none()) a.align_url = nb::cast<std::string>(nb::str(align_url));
  // An empty string counts as no edit, just like None.
  if (!seam_edit.is_none() && glue::py_truth(seam_edit)) a.seam_edit = glue::fs_path(seam_edit);
  a.checkpoint = glue::py_truth(checkpoint), a.resume = glue::py_truth(resume);

  bk::MosaicSettings ms = mosaic_settings();
  nb::object module = nb::borrow(g_module);
  // print is also the bound default; this line covers an explicit None, which therefore does not
  // silence the progress.
  nb::object prog = progress.is_none() ? nb::borrow(g_mods->print.get()) : nb::borrow(progress);
  nb::object canc = nb::borrow(cancel);
  // A new generator seeded with 0 for each run, so the same sequence of draws yields the same
  // numbers in every run.
  glue::PyRandom rng(g_mods->numpy.get().attr("random").attr("default_rng")(0));
  nb::object resume_mod = nb::borrow(g_mods->resume.get());

  bk::MosaicServices hosts;  // the host's replacements, over an empty table
  // Applied anew for each run, so a function replaced between import and this call is taken into
  // account.
  for (const Table& t : g_services->tables) t.apply(hosts);
  bk::MosaicServices svc = bk::with_host_steps(ms, std::move(hosts));

  bk::MosaicHost h;
  h.percent = [prog](double pct, bool integral, const std::string& msg) {
    glue::host_call([&] {
      nb::gil_scoped_acquire gil;
      // The engine chooses the number type the host sees. With integral set, the cast drops the
      // fraction, so 12.7 arrives as 12.
      nb::object p = integral ? nb::object(nb::int_((long long)pct)) : nb::object(nb::float_(pct));
      prog(p, str_py(msg));
    });
  };
  h.cancel = [canc]() {
    // Answered before the lock is taken, so a run without a cancel function does not enter the
    // interpreter at each check.
    if (canc.is_none()) return false;
    return glue::host_call([&] {
      nb::gil_scoped_acquire gil;
      return glue::py_truth(canc());
    });
  };
  // A pointer to a local, as is h.facts below. Both objects live in this frame, which outlasts the
  // run_mosaic call that uses them.
  h.random = &rng;

  // The checkpoint object of velmora.core.resume keeps the stage marks; the feature
  // records are read and written by the engine in its folder.
  const bool want_resume = a.resume, active = a.checkpoint;
  // Declared here and not inside the lambda, so that the object given to FolderCheckpoint still
  // exists when the engine uses the store after the lambda has returned.
  std::optional<glue::PyCheckpoint> marks;
  h.open_checkpoint = [&]() -> std::unique_ptr<CheckpointStore> {
    nb::gil_scoped_acquire gil;
    nb::object ck;
    try {
      nb::object dir = resume_mod.attr("dir_for")(out_path);
      ck = resume_mod.attr("Checkpoint")(dir, "resume"_a = want_resume, "active"_a = active);
    } catch (nb::python_error& e) {
      // A Python OSError, such as a folder that cannot be created, becomes the engine's own
      // OSError with the same text and 0 as its code. Other Python errors go on unchanged.
      if (e.matches(PyExc_OSError)) throw OSError(0, nb::cast<std::string>(nb::str(e.value())));
      throw;
    }
    marks.emplace(ck, resume_mod);
    // A checkpoint object without a dir attribute is treated like one whose dir is None: the store
    // gets an empty folder name.
    nb::object dir = nb::getattr(ck, "dir", nb::none());
    return std::make_unique<FolderCheckpoint>(dir.is_none() ? std::string() : glue::fs_path(dir),
                                              *marks);
  };
  // The run's facts reach INFO when the run ends (also in an error), in the order the run
  // made them, so the run itself never touches the dictionary.
  FactJournal facts;
  h.facts = &facts;
  try {
    glue::nogil([&] { bk::run_mosaic(a, h, svc, ms); });
  } catch (...) {
    glue::publish_facts(facts, module.attr("INFO"));
    throw;
  }
  glue::publish_facts(facts, module.attr("INFO"));
  // The caller gets back the very object passed as out_path, not its text form.
  return nb::borrow(out_path);
}

}  // namespace

void bind_driver(nb::module_& m, const glue::Settings<bk::Settings>& settings) {
  g_settings = &settings;
  g_module = m;
  nb::object print = imp("builtins").attr("print");
  // The modules a run uses, and the replaceable steps as they stand at import.
  import_modules();
  make_services();
  m.def("run", &run, "files"_a, "out_path"_a, "downscale"_a = 2, "progress"_a.none() = print,
        "cancel"_a.none() = nb::none(), "shift"_a = nb::make_tuple(0.0, 0.0),
        "res_cm"_a.none() = nb::none(), "crs_spec"_a.none() = "native", "crop"_a = 0,
        "seam"_a = true, "cog"_a = true, "report"_a = true, "align_basemap"_a = false,
        "align_url"_a.none() = nb::none(), "seam_edit"_a.none() = nb::none(), "checkpoint"_a = true,
        "resume"_a = false);
  glue::bind_cli(m, "velmora.photo._brasken_cli");
  m.def("cli", [] {
    // Imported at the call, and given brasken as an argument.
    nb::object cli = imp("velmora.photo._brasken_cli");
    cli.attr("main")(nb::none(), "module"_a = nb::borrow(g_module));
  });
}

}  // namespace velmora::brasken_py
