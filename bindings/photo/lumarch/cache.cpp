// _mem_status, _ram_budget, remove_output and the photograph cache ImageCache.
#include <nanobind/stl/string.h>

#include <cmath>
#include <utility>

#include "glue/convert/numpy.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/image_cache.hpp"
#include "base/memory.hpp"
#include "base/pool.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

// total_ram of the platform, bound now so that a replaced one is obeyed; exactly two
// values, unpacked as the interpreter does.
std::pair<nb::object, nb::object> total_ram() {
  nb::object fn = nb::module_::import_("velmora.core.paths").attr("total_ram");
  return glue::unpack_pair(fn());
}

// An unknown free amount is replaced by a fixed byte count, but an unknown total stays None;
// ram_budget relies on seeing that None.
nb::tuple mem_status() {
  auto [total, free] = total_ram();
  if (free.is_none()) free = nb::int_(velmora::kUnknownFreeBytes);
  return nb::make_tuple(total, free);
}

// The budget follows from the total alone. A total of None reaches the engine as nullopt, which
// leaves the fallback to it.
long long ram_budget() {
  nb::object total = mem_status()[0];
  if (total.is_none()) return velmora::ram_budget(std::nullopt);
  return velmora::ram_budget(py_float(total));
}

// Takes the (image, k) pair that decode returns. A failed decode has None as its image and weighs
// 0 bytes, so remembering the failure uses none of the budget.
long long nbytes_of(nb::handle pair) {
  nb::object img = pair[0];
  if (img.is_none()) return 0;
  return glue::nbytes(img);
}

// A photograph goes through meta, decode and put, and get joins them for a single index. Decoding
// happens outside mu_, so a slow file does not keep other threads from photographs already held.
// The metadata dictionary is reached under the interpreter lock instead.
class ImageCache {
 public:
  // None, 0 and other false values select ram_budget(). A float is floored, so 2500.7 becomes
  // 2500; other values go through int().
  ImageCache(nb::object fennik, double res, nb::object budget)
      : fennik_(std::move(fennik)), res_(res), store_(0) {
    // A fractional budget bounds integer byte counts as its floor does.
    store_.set_budget(budget.is_none() || !glue::py_truth(budget) ? ram_budget()
                      : PyFloat_Check(budget.ptr()) ? (long long)std::floor(py_float(budget))
                                                    : py_int(budget));
    metas_ = nb::dict();
    // The ground height is computed once per cache. Later changes to the record do not move it or
    // the reductions derived from it.
    zg_ = py_float(glue::py_call(module_attr("ground_z"), fennik_));
  }

  nb::object meta(nb::handle i) {
    nb::object key = nb::int_(py_int(i));
    // Membership is tested rather than the value, because None is a valid remembered result: an
    // unreadable file is tried once and not on every call.
    if (PyDict_Contains(metas_.ptr(), key.ptr()) != 1) {
      nb::object path = fennik_.attr("paths")[key];
      // The metadata reader raises for a file it cannot open, where the decoder merely
      // gives nothing: such a photograph has no metadata and decodes to none.
      nb::object m = nb::none();
      try {
        m = glue::py_call(module_attr("g.read_meta"), path);
      } catch (nb::python_error& e) {
        // OSError covers its subclasses, such as FileNotFoundError. Other errors leave the method
        // before anything is stored, so a later call tries again.
        if (!e.matches(PyExc_OSError)) throw;
      }
      metas_[key] = m;
    }
    return metas_[key];
  }

  // Must be entered with the interpreter lock held. It is given up just around the two image
  // operations, which is where prefetch's workers can run side by side.
  nb::object decode(nb::handle i_obj) {
    const long long i = py_int(i_obj);
    nb::object idx = nb::int_(i);
    nb::object m = meta(idx);
    const double cz = py_float(fennik_.attr("C")[idx][2]);
    const double f = py_float(fennik_.attr("f")[idx]);
    const int k = lm::reduction(res_, cz, zg_, f);
    // The path is copied into a std::string so that the unlocked decode below touches no Python
    // object.
    const std::string path = fs_path(fennik_.attr("paths")[idx]);
    cv::Mat img = glue::nogil([&] { return lm::decode_reduced(path, k); });
    // The reduction k is returned even without an image, so callers can unpack a pair in either
    // case.
    if (img.empty()) return nb::make_tuple(nb::none(), k);
    nb::object out;
    // Metadata that is missing, lacks `dewarp` or has a false one leads to radial_undistort.
    nb::object dw = m.is_none() ? nb::none() : nb::getattr(m, "dewarp", nb::none());
    if (!m.is_none() && glue::py_truth(dw)) {
      // The maps are requested for the decoded, possibly reduced size, not for the size of the
      // file.
      nb::object maps =
          glue::py_call(module_attr("g.undist_maps"), m, img.cols, img.rows);
      // a and b must stay in scope until the dewarp ends, since m1 and m2 are views of their data.
      nb::object a = glue::ascontiguous(maps[0]);
      nb::object b = glue::ascontiguous(maps[1]);
      cv::Mat m1 = glue::mat_view(a), m2 = glue::mat_view(b);
      cv::Mat u = glue::nogil([&] { return lm::dewarp(img, m1, m2); });
      out = glue::mat_to_numpy(u);
    } else {
      out = glue::py_call(module_attr("radial_undistort"), glue::mat_to_numpy(img), fennik_, idx);
    }
    return nb::make_tuple(out, k);
  }

  void put(nb::handle i, nb::handle val) {
    const long long w = nbytes_of(val);
    // Declared outside the locked block so that evicted photographs are released after mu_ is
    // free. Releasing a Python object can run other Python code, which would deadlock if it came
    // back to this cache.
    std::vector<nb::object> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      dropped = store_.put((int)py_int(i), nb::borrow(val), w);
    }
  }

  // Two threads that miss the same index at once may both decode it, because mu_ is not held
  // between the lookup and the put.
  nb::object get(nb::handle i_obj) {
    const int i = (int)py_int(i_obj);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The object is copied while mu_ is held; the pointer refers into the store, where a later
      // put could evict the entry.
      if (const nb::object* v = store_.touch(i)) return *v;
    }
    nb::object val = decode(nb::int_(i));
    put(nb::int_(i), val);
    return val;
  }

  void prefetch(nb::handle ids_obj, long long workers) {
    std::vector<int> ids;
    // Indices are converted before mu_ is taken, since int() on a foreign object can run Python
    // code or raise.
    for (nb::handle h : ids_obj) ids.push_back((int)py_int(h));
    std::vector<int> need;
    {
      std::lock_guard<std::mutex> lk(mu_);
      need = store_.refresh(ids);
    }
    // A single missing photograph gains nothing from a pool and is left for get to decode on
    // demand.
    if (need.size() < 2) return;
    // Metadata is read here first, on the calling thread, so the workers find it in metas_ rather
    // than reading the same files concurrently.
    for (int i : need) meta(nb::int_(i));
    run_pool(need, std::max<long long>(1, workers));
  }

  // Returns a fresh OrderedDict in the order the store is walked. Changing it does not alter the
  // cache, though the photographs themselves are shared.
  nb::object store() const {
    nb::object od = nb::module_::import_("collections").attr("OrderedDict")();
    std::lock_guard<std::mutex> lk(mu_);
    store_.each([&](int k, const nb::object& v) { od[nb::int_(k)] = v; });
    return od;
  }

  nb::object fennik_;
  double res_;
  double zg_ = 0;
  nb::dict metas_;
  // Maps a photograph index to its (image, k) pair, weighed by the bytes of the image.
  lm::ByteLru<nb::object> store_;

 private:
  // A decoded photograph on its way between threads, released under the interpreter lock
  // wherever it is dropped.
  struct Held {
    // A raw owned pointer, because an nb::object destroyed on a worker thread would drop its
    // reference without the interpreter lock.
    PyObject* p = nullptr;
    explicit Held(nb::object o) : p(o.release().ptr()) {}
    // The source is left null, so the reference is released once.
    Held(Held&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Held(const Held&) = delete;
    ~Held() {
      if (!p) return;
      nb::gil_scoped_acquire gil;
      Py_DECREF(p);
    }
    // Hands the reference on without changing its count; the destructor then finds null and does
    // nothing.
    nb::object take() { return nb::steal(std::exchange(p, nullptr)); }
  };

  // Decodes on `workers` threads of this call; the results are stored in submission order
  // on the calling thread as each arrives. On an error the undecoded rest is abandoned,
  // running decodes are waited for, and the error is raised.
  void run_pool(const std::vector<int>& need, long long workers) {
    // The calling thread has to give up the interpreter lock while it waits, or workers blocked on
    // acquiring it could never finish.
    nb::gil_scoped_release rel;
    // No more threads than photographs: with 8 workers and 3 indices, 3 are used.
    velmora::ordered_pipeline(
        need.size(), (int)std::min<long long>(workers, (long long)need.size()),
        [&](size_t t) {
          nb::gil_scoped_acquire gil;
          return Held(decode(nb::int_(need[t])));
        },
        [&](size_t t, Held v) {
          nb::gil_scoped_acquire gil;
          put(nb::int_(need[t]), v.take());
        });
  }

  // Mutable so that the const store() can lock it.
  mutable std::mutex mu_;
};

}  // namespace

void bind_cache(nb::module_& m) {
  m.def("_mem_status", [] { return mem_status(); });
  m.def("_ram_budget", [] { return ram_budget(); });
  m.def(
      "remove_output",
      [](nb::handle path, long long tries) {
        // os.remove and time.sleep are looked up on each call, so replacements made from Python
        // are obeyed.
        nb::object os = nb::module_::import_("os");
        nb::object text = os.attr("fspath")(path);
        const std::string s = str_text(text);
        nb::object remove = os.attr("remove");
        nb::object sleep = nb::module_::import_("time").attr("sleep");
        nb::handle fnf = PyExc_FileNotFoundError, perm = PyExc_PermissionError;
        // The engine decides about retries; these callbacks supply the one-second wait and a
        // single removal attempt.
        velmora::remove_output(
            s, tries, [&] { sleep(1.0); },
            [&]() -> int {
              // The two expected failures become error codes the engine can act on. Another
              // exception passes through it to the Python caller.
              try {
                remove(text);
                return 0;
              } catch (nb::python_error& e) {
                if (e.matches(fnf)) return ENOENT;
                if (e.matches(perm)) return EACCES;
                throw;
              }
            });
      },
      "path"_a, "tries"_a = 6);

  // Reading `metas` gives the live dictionary, whereas reading `store` builds a new copy.
  nb::class_<ImageCache>(m, "ImageCache")
      .def(nb::init<nb::object, double, nb::object>(), "fennik"_a, "res"_a,
           "budget"_a.none() = nb::none())
      .def_prop_ro("fennik", [](ImageCache& c) { return c.fennik_; })
      .def_prop_ro("res", [](ImageCache& c) { return c.res_; })
      .def_prop_ro("zg", [](ImageCache& c) { return c.zg_; })
      .def_prop_ro("metas", [](ImageCache& c) { return c.metas_; })
      .def_prop_ro("store", [](ImageCache& c) { return c.store(); })
      .def_prop_ro("bytes", [](ImageCache& c) { return c.store_.bytes(); })
      .def_prop_rw(
          "budget", [](ImageCache& c) { return c.store_.budget(); },
          [](ImageCache& c, long long b) { c.store_.set_budget(b); })
      .def("meta", &ImageCache::meta, "i"_a)
      .def("_decode", &ImageCache::decode, "i"_a)
      .def("_put", &ImageCache::put, "i"_a, "val"_a)
      .def("get", &ImageCache::get, "i"_a)
      .def("prefetch", &ImageCache::prefetch, "ids"_a, "workers"_a = 4);
}

}  // namespace velmora::lumarch_py
