// The render-preparation checkpoint (_save_prep, _load_prep) and the tile checkpoint
// (_save_tiles, _load_tiles).
#include "photo/lumarch/common.hpp"
#include "glue/host.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/npy.hpp"
#include "photo/lumarch/render/render_checkpoint.hpp"
#include "photo/cressin/settings.hpp"
#include "base/errors.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

// A checkpoint object that keeps files: present, `active` (missing counts as false), and
// a non-empty fingerprint.
bool checkpointing(nb::handle ck, nb::handle key) {
  // The common gate of the four checkpoint functions: when it fails, the saves do nothing and the
  // loads return None. An empty key counts as no key.
  if (ck.is_none()) return false;
  nb::object active = nb::getattr(ck, "active", nb::bool_(false));
  return glue::py_truth(active) && !key.is_none() && glue::py_truth(key);
}

// str(x) as the interpreter gives it.
nb::str text_of(nb::handle h) {
  // PyObject_Str gives a new reference, so it is stolen rather than borrowed; null means a Python
  // exception is already set.
  PyObject* s = PyObject_Str(h.ptr());
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

nb::object resume() { return nb::module_::import_("velmora.core.resume"); }
// A function of velmora.core.resume, of json or of builtins, as it stands now.
nb::object resume_fn(const char* name) { return nb::getattr(resume(), name); }
nb::object json_fn(const char* name) { return nb::getattr(nb::module_::import_("json"), name); }
nb::object py_float_type() { return nb::getattr(nb::module_::import_("builtins"), "float"); }

using glue::array;
using glue::asarray;
using glue::unpack;

// The run dictionary's entries that survive as JSON: Python floats (numpy's float64
// among them), ints, bools, texts, lists, dictionaries and None, "water" never.
nb::dict kept_info(nb::handle info) {
  nb::dict out;
  nb::handle types[] = {(PyObject*)&PyFloat_Type, (PyObject*)&PyLong_Type,
                        (PyObject*)&PyUnicode_Type, (PyObject*)&PyList_Type,
                        (PyObject*)&PyDict_Type};
  for (auto [k, v] : nb::borrow<nb::dict>(info)) {
    // Left out because save_prep stores the water tuple as arrays of its own.
    if (PyUnicode_Check(k.ptr()) && text_of(k).equal(nb::str("water"))) continue;
    bool keep = v.is_none();
    // Only the top level is filtered: a numpy float32 or int64 entry is dropped here, while one
    // inside a list survives and is left to the `default` of json.dumps.
    for (nb::handle t : types) keep = keep || PyObject_IsInstance(v.ptr(), t.ptr()) == 1;
    if (keep) out[k] = v;
  }
  return out;
}

// The entry names form a contract with load_prep. Optional parts are left out when absent instead
// of being stored as None, and load_prep recognises them by a missing name. Errors go up to
// save_prep_reported.
void save_prep(nb::handle ck, nb::handle key, nb::handle dsm, nb::handle rel, nb::handle rim,
               nb::handle seam_f, nb::handle seam_saved, nb::handle gain3, nb::handle vig,
               nb::handle plane3, nb::handle gamma3) {
  nb::dict e;
  nb::list d = unpack(dsm, 5);
  e["key"] = array(key);
  // Scalars are stored as float64 arrays without dimensions, which load_prep turns back with
  // float().
  e["dx0"] = array(d[0], "float64");
  e["dy1"] = array(d[1], "float64");
  e["dZ"] = asarray(d[2], "float32");
  e["dres"] = array(d[3], "float64");
  e["dsup"] = glue::astype(asarray(d[4]), "uint8");
  e["rim"] = array(text_of(rim));
  nb::list v = unpack(vig, 2);
  e["va"] = array(v[0], "float64");
  e["vb"] = array(v[1], "float64");
  // These five entries belong together: load_prep tests `rr` and then reads the other four
  // unchecked.
  if (!rel.is_none()) {
    e["rx0"] = array(rel["x0"], "float64");
    e["ry1"] = array(rel["y1"], "float64");
    e["rcell"] = array(rel["cell"], "float64");
    e["rr"] = asarray(rel["r"], "float32");
    e["rsup"] = asarray(rel["sup"]);
  }
  // The seam is stored when both its number and its saved parts (labels, boxes, sigma) are
  // present.
  if (!seam_f.is_none() && !seam_saved.is_none()) {
    nb::list s = unpack(seam_saved, 3);
    e["seam_f"] = array(seam_f, "int64");
    e["lab"] = asarray(s[0]);
    e["boxes"] = asarray(s[1]);
    e["sigma"] = array(s[2], "float64");
  }
  if (!gain3.is_none()) e["gain3"] = asarray(gain3);
  if (!plane3.is_none()) e["plane3"] = asarray(plane3);
  if (!gamma3.is_none()) e["gamma3"] = asarray(gamma3);
  nb::object info = module_attr("INFO");
  // Water lives in the module's INFO rather than in an argument. Of its four entries, `wlev` is
  // the one load_prep tests.
  nb::object water = info.attr("get")("water");
  if (!water.is_none()) {
    nb::list w = unpack(water, 4);
    e["wx0"] = array(w[0], "float64");
    e["wy1"] = array(w[1], "float64");
    e["wres"] = array(w[2], "float64");
    e["wlev"] = asarray(w[3]);
  }
  // json calls `default` for values it cannot write, so a nested numpy float32 of 0.5 is stored as
  // 0.5. A value float() refuses raises and the save is reported as failed.
  nb::object text = json_fn("dumps")(kept_info(info), "default"_a = py_float_type());
  e["info"] = array(text);
  // The file is written before the step is marked done, so a failed write cannot leave a step
  // marked without its data.
  resume_fn("save_npz")(ck.attr("path")(lm::kPrepFile), **e);
  ck.attr("done")(lm::kPrepStep, key);
}

// None for a missing name, which is how the loaders tell an optional part that was not stored.
nb::object opt(nb::handle z, const char* name) {
  if (PySequence_Contains(z.ptr(), nb::str(name).ptr()) == 1) return z[name];
  return nb::none();
}

}  // namespace

// Returns None when the preparation must be made again, otherwise a dictionary of its parts.
// Unusable info text is reported through progress first.
nb::object load_prep(nb::handle ck, nb::handle key, nb::handle progress) {
  if (!checkpointing(ck, key)) return nb::none();
  // Whether a stored preparation is there to resume is the engine's decision.
  glue::PyCheckpoint store(ck, resume());
  const Progress say = say_fn(progress);
  std::optional<NpzArchive> found = lm::stored_prep(store, str_text(key), say);
  if (!found) return nb::none();
  nb::dict z = glue::npz_to_dict(std::move(*found));
  auto say_absent = [&](const std::string& why) -> nb::object {
    report(say, "  Moc buoc nan hong (" + why + "), chuan bi lai tu dau");
    return nb::none();
  };
  nb::object info;
  try {
    // str() of the stored text array gives back the JSON text. The decoder's JSONDecodeError is a
    // ValueError, so damaged text leads to a fresh start while other errors propagate.
    info = json_fn("loads")(text_of(z["info"]));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return say_absent(str_text(e.value()));
  }
  // Text such as [1] is valid JSON but cannot serve as the run dictionary.
  if (!nb::isinstance<nb::dict>(info)) return say_absent("info is not a dictionary");
  nb::object f = py_float_type();
  // Optional parts get their key even when absent, so the caller can index the result without
  // testing for names.
  nb::dict st;
  st["dsm"] = nb::make_tuple(f(z["dx0"]), f(z["dy1"]), z["dZ"], f(z["dres"]), z["dsup"]);
  st["rim"] = text_of(z["rim"]);
  if (!opt(z, "rr").is_none()) {
    nb::dict r;
    r["x0"] = f(z["rx0"]);
    r["y1"] = f(z["ry1"]);
    r["cell"] = f(z["rcell"]);
    r["r"] = z["rr"];
    r["sup"] = z["rsup"];
    st["rel"] = r;
  } else {
    st["rel"] = nb::none();
  }
  nb::object sf = opt(z, "seam_f");
  // The cast to nb::object gives both branches of the conditional a common type.
  st["seam_f"] = sf.is_none() ? nb::none() : nb::object(nb::int_(py_int(sf)));
  st["lab"] = opt(z, "lab");
  st["boxes"] = opt(z, "boxes");
  nb::object sg = opt(z, "sigma");
  // Without a stored seam, sigma falls back to 0.0 and not to None like the other optional parts.
  st["sigma"] = sg.is_none() ? nb::float_(0.0) : f(sg);
  st["gain3"] = opt(z, "gain3");
  st["plane3"] = opt(z, "plane3");
  st["gamma3"] = opt(z, "gamma3");
  st["vig"] = nb::make_tuple(f(z["va"]), f(z["vb"]));
  st["info"] = info;
  if (!opt(z, "wlev").is_none())
    st["water"] = nb::make_tuple(f(z["wx0"]), f(z["wy1"]), f(z["wres"]), z["wlev"]);
  else
    st["water"] = nb::none();
  return st;
}

namespace {

void save_tiles(nb::handle ck, nb::handle key, nb::handle done_set, nb::handle cov, bool complete,
                nb::handle total) {
  if (!checkpointing(ck, key)) return;
  std::vector<lm::TileKey> tiles;
  // Items must unpack to exactly two values, which are the tile's indices.
  for (nb::handle p : done_set) {
    nb::list ab = unpack(p, 2);
    tiles.emplace_back(py_int(ab[0]), py_int(ab[1]));
  }
  const std::string k = str_text(key);
  NpzArchive e = lm::tiles_archive(k, tiles, complete);
  if (!cov.is_none()) {
    e.emplace_back("cov_n", glue::numpy_to_npy(cov.attr("n")));
    // The threshold becomes part of the entry name: a key of 5 is stored as cov_5. load_tiles
    // rebuilds the names from integers, so the keys must print as plain integers.
    for (auto [t, grid] : nb::borrow<nb::dict>(cov.attr("sum")))
      e.emplace_back("cov_" + str_text(t), glue::numpy_to_npy(grid));
  }
  glue::PyCheckpoint store(ck, resume(), true);
  lm::store_tiles(&store, k, e, complete, (long long)nb::len(done_set), py_int(total));
}

}  // namespace

// Returns None to start the tiles over, or a dictionary with the finished tiles as a set of index
// pairs and the coverage, which may itself be None.
nb::object load_tiles(nb::handle ck, nb::handle key, nb::handle out_path, nb::handle W,
                      nb::handle H) {
  if (!checkpointing(ck, key)) return nb::none();
  glue::PyCheckpoint store(ck, resume(), true);
  const std::string path = fs_path(out_path);
  std::optional<NpzArchive> z = lm::stored_tiles(&store, path);
  if (!z) return nb::none();
  const long long w = py_int(W), h = py_int(H);
  const std::string k = str_text(key);
  // Judged against the key, the output path and its size before the archive is moved from below; z
  // must not be used after that move.
  const auto tiles = glue::nogil([&] { return lm::resumable_tiles(*z, k, path, w, h); });
  if (!tiles) return nb::none();
  // The coverage entries as they were stored.
  nb::dict entries = glue::npz_to_dict(std::move(*z));
  nb::object cover = nb::none();
  // cov_n marks whether coverage was stored. A threshold without a grid is skipped, so sums can
  // hold fewer entries than THRESHOLDS.
  if (!opt(entries, "cov_n").is_none()) {
    nb::dict sums;
    for (int t : cressin::THRESHOLDS) {
      nb::object g = opt(entries, ("cov_" + std::to_string(t)).c_str());
      if (!g.is_none()) sums[nb::int_(t)] = g;
    }
    cover = nb::make_tuple(sums, entries["cov_n"]);
  }
  nb::object set = nb::steal(PySet_New(nullptr));
  // The set takes its own reference, so the temporary tuple may die at the end of the statement.
  for (const auto& [tx, ty] : *tiles) PySet_Add(set.ptr(), nb::make_tuple(tx, ty).ptr());
  nb::dict res;
  res["done"] = set;
  res["cov"] = cover;
  return res;
}

// A checkpoint that cannot be saved should not end the run, so ordinary failures become a progress
// message.
void save_prep_reported(nb::handle ck, nb::handle key, nb::handle progress, nb::handle dsm,
                        nb::handle rel, nb::handle rim, nb::handle seam_f, nb::handle seam_saved,
                        nb::handle gain3, nb::handle vig, nb::handle plane3, nb::handle gamma3) {
  if (!checkpointing(ck, key)) return;
  std::string why;
  try {
    save_prep(ck, key, dsm, rel, rim, seam_f, seam_saved, gain3, vig, plane3, gamma3);
    return;
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on, so the run
    // can still be stopped during a save. This handler must precede the std::exception one, which
    // would also catch python_error.
    if (!e.matches(PyExc_Exception)) throw;
    why = str_text(e.value());
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Called outside the try, so an exception raised by progress itself reaches the caller.
  nb::borrow(progress)(nb::str(("  Khong luu duoc moc buoc nan (" + why + ")").c_str()));
}

void bind_checkpoint(nb::module_& m) {
  m.def("_save_prep", &save_prep_reported, "ck"_a.none(), "key"_a.none(), "progress"_a.none(),
        "dsm"_a.none(), "rel"_a.none(), "rim"_a.none(), "seam_f"_a.none(), "seam_saved"_a.none(),
        "gain3"_a.none(), "vig"_a.none(), "plane3"_a.none(), "gamma3"_a.none());
  // The default print is looked up when the module is bound; replacing builtins.print later does
  // not change it.
  m.def(
      "_load_prep",
      [](nb::handle ck, nb::handle key, nb::handle progress) {
        return load_prep(ck, key, progress);
      },
      "ck"_a.none(), "key"_a.none(),
      "progress"_a.none() = nb::module_::import_("builtins").attr("print"));
  // `complete` is taken as an object and judged by its truth, so 1 or a numpy bool works as well
  // as True.
  m.def(
      "_save_tiles",
      [](nb::handle ck, nb::handle key, nb::handle done_set, nb::handle cov, nb::handle complete,
         nb::handle total) { save_tiles(ck, key, done_set, cov, glue::py_truth(complete), total); },
      "ck"_a.none(), "key"_a.none(), "done_set"_a.none(), "cov"_a.none(), "complete"_a = false,
      "total"_a = 0);
  m.def(
      "_load_tiles",
      [](nb::handle ck, nb::handle key, nb::handle out_path, nb::handle W, nb::handle H) {
        return load_tiles(ck, key, out_path, W, H);
      },
      "ck"_a.none(), "key"_a.none(), "out_path"_a.none(), "W"_a.none(), "H"_a.none());
}

}  // namespace velmora::lumarch_py
