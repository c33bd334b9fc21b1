// velmora.geodata.lidar: LAS 1.0-1.4 / LAZ reader, coordinate systems, the one-pass
// survey and its command line.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/laz.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/settings.hpp"
#include "geodata/lidar/survey.hpp"
#include "glue/glue.hpp"
#include "glue/laz.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace lidar = velmora::lidar;
using lidar::LasError;
using lidar::Settings;

namespace {

const char* const kModuleDoc =
    "Doc dam may diem LiDAR: tep LAS 1.0 den 1.4 (dang diem 0 den 10) da xuat tu phan mem\n"
    "cua hang may quet, va tep LAZ (nen) khi co thu vien laspy + lazrs. Diem doc theo khoi\n"
    "(chunks), khong bao gio nap ca tep: toa do that, cuong do, so lan phan xa, lop phan\n"
    "loai, co withheld / overlap va mau 8 bit. He toa do lay tu VLR WKT (2112) hoac GeoKeys\n"
    "(34735), kem thanh phan do cao neu co, hoac do nguoi dung chi dinh. Module chi bao he\n"
    "do cao cua diem; khop do cao LiDAR voi anh lam o buoc khac.\n"
    "Dong lenh: python -m velmora lidar TEP.las [--epsg MA] [--crs HE_TOA_DO]";

const char* const kLasFileDoc =
    "Tep LAS / LAZ: doc header + VLR + EVLR khi mo; diem doc theo khoi bang chunks().";
const char* const kRawBlocksDoc = "Khoi byte tho (m, rec) uint8 theo thu tu trong tep.";
const char* const kChunksDoc =
    "Sinh dict(xyz (m,3) toa do that he cua tep, intensity, ret, nret, cls, withheld, "
    "overlap[, rgb]) theo khoi; step > 1: lay 1/step.";
const char* const kRgb16Doc =
    "Mau ghi 16 bit (dung chuan) hay 8 bit (nhieu phan mem ghi vay): xet mau thua toan tep, "
    "cache.";
const char* const kSurveyDoc =
    "Mot luot doc toan tep: so diem, hop bao (he dich neu co epsg), mat do diem / mat do xung "
    "(lan phan xa dau) tren DIEN TICH CO DIEM,\n"
    "    khoang cach diem trung binh, ty le xung nhieu lan phan xa, bang lop phan loai, mau. "
    "Moi so suy tu chinh du lieu.";
const char* const kDescribeDoc = "Tom tat survey() thanh vai dong tieng Viet.";

glue::Settings<Settings> kSettings = {
    {"CHUNK", &Settings::CHUNK},
    {"GRID_CELLS", &Settings::GRID_CELLS},
};

// The module's constants, read once per call and checked.
Settings read_settings() {
  Settings s = kSettings.read();
  s.Check();
  return s;
}

// The module's LasError class (owned by the module's dictionary).
PyObject* g_las_error = nullptr;

// ---------------------------------------------------------------- small helpers

nb::object numpy() { return nb::module_::import_("numpy"); }
nb::object builtins() { return nb::module_::import_("builtins"); }
nb::object pyproj_crs() { return nb::module_::import_("pyproj").attr("CRS"); }

std::string text(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }
nb::str pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }

long long as_ll(nb::handle h) { return nb::cast<long long>(builtins().attr("int")(h)); }
uint64_t as_u64(nb::handle h) { return nb::cast<unsigned long long>(builtins().attr("int")(h)); }
double as_double(nb::handle h) { return nb::cast<double>(builtins().attr("float")(h)); }

template <class T>
nb::object to_numpy(std::vector<T>&& v, std::initializer_list<size_t> shape,
                    nb::dlpack::dtype dt = nb::dtype<T>()) {
  auto* heap = new std::vector<T>(std::move(v));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  std::vector<size_t> shp(shape);
  return nb::cast(nb::ndarray<nb::numpy>(heap->data(), shp.size(), shp.data(), owner, nullptr, dt));
}

// ---------------------------------------------------------------- LasFile attributes

struct LasFileObj {};

lidar::Layout layout_of(nb::handle lf) {
  lidar::Layout lay;
  lay.fmt = (int)as_ll(lf.attr("fmt"));
  long long rec = as_ll(lf.attr("rec"));
  lidar::check_layout(lay.fmt, rec);
  lay.rec = (size_t)rec;
  nb::object sc = lf.attr("scale"), of = lf.attr("off_xyz");
  for (int a = 0; a < 3; ++a) {
    lay.scale[a] = as_double(sc[nb::int_(a)]);
    lay.off[a] = as_double(of[nb::int_(a)]);
  }
  return lay;
}

// A raw block handed in by a caller: a 2-D uint8 array whose rows hold the records.
struct BlockView {
  nb::object keep;
  lidar::RowsView rows;
};

BlockView block_view(nb::handle b) {
  nb::object arr = numpy().attr("asarray")(b, "uint8");
  nb::ndarray<const uint8_t, nb::ndim<2>, nb::device::cpu> a;
  if (!nb::try_cast(arr, a) || a.stride(1) != 1 || a.stride(0) < 0) {
    arr = numpy().attr("ascontiguousarray")(arr, "uint8");
    if (!nb::try_cast(arr, a))
      throw velmora::ValueError("expected a 2-D uint8 block of point records");
  }
  BlockView v;
  v.keep = arr;
  v.rows = {a.data(), a.shape(0), a.shape(1), (size_t)a.stride(0)};
  return v;
}

nb::dict chunk_dict(lidar::Chunk&& c, int fmt) {
  const size_t m = c.m;
  nb::dict d;
  d["xyz"] = to_numpy(std::move(c.xyz), {m, 3});
  d["intensity"] = to_numpy(std::move(c.intensity), {m});
  d["ret"] = to_numpy(std::move(c.ret), {m});
  d["nret"] = to_numpy(std::move(c.nret), {m});
  d["withheld"] = to_numpy(std::move(c.withheld), {m}, nb::dtype<bool>());
  if (fmt >= 6) {
    d["overlap"] = to_numpy(std::move(c.overlap), {m}, nb::dtype<bool>());
    d["cls"] = to_numpy(std::move(c.cls), {m});
  } else {
    d["cls"] = to_numpy(std::move(c.cls), {m});
    d["overlap"] = to_numpy(std::move(c.overlap), {m}, nb::dtype<bool>());
  }
  if (c.has_rgb) d["rgb"] = to_numpy(std::move(c.rgb), {m, 3});
  return d;
}

bool rgb16_of(nb::handle lf) { return glue::py_truth(lf.attr("rgb16")()); }

// Decodes rows 0, step, 2 step ... of a raw block.
lidar::Chunk decode_block(nb::handle lf, nb::handle b, long long step) {
  lidar::Layout lay = layout_of(lf);
  BlockView v = block_view(b);
  return glue::nogil([&] {
    return lidar::decode_block(v.rows, step, lay, [&] {
      nb::gil_scoped_acquire gil;
      return rgb16_of(lf);
    });
  });
}

// ---------------------------------------------------------------- raw block sequences

// Raw blocks of one file: per-block memory maps for LAS, the engine's LAZ reader over
// the host's decoder for LAZ. Nothing is opened before the first block is asked for;
// after an error or the last block the sequence yields nothing more.
class BlockIter {
 public:
  BlockIter(nb::object lf, long long size) : lf_(std::move(lf)), size_(size) {}
  BlockIter(BlockIter&&) = default;
  ~BlockIter() { close(); }

  nb::object next() {
    if (done_) throw nb::stop_iteration();
    try {
      nb::object b = compressed() ? next_laz() : next_las();
      if (!b.is_valid()) {
        close();
        throw nb::stop_iteration();
      }
      return b;
    } catch (...) {
      close();
      throw;
    }
  }

  void close() {
    done_ = true;
    las_.reset();
    laz_.reset();
    if (dec_) dec_->close();
    dec_.reset();
  }

 private:
  bool compressed() {
    if (!compressed_) compressed_ = glue::py_truth(lf_.attr("compressed"));
    return *compressed_;
  }

  nb::object next_las() {
    if (!las_) {
      std::string path = text(lf_.attr("path"));
      uint64_t offset = as_u64(lf_.attr("offset"));
      uint64_t n = as_u64(lf_.attr("n"));
      rec_ = (size_t)as_ll(lf_.attr("rec"));
      if (rec_ == 0) throw LasError("Do dai ban ghi 0.");
      las_ =
          glue::nogil([&] { return std::make_unique<lidar::PointReader>(path, offset, n, rec_); });
    }
    lidar::MappedBlock blk;
    bool more = glue::nogil([&] { return las_->next(size_ > 0 ? (uint64_t)size_ : 0, blk); });
    if (!more) return nb::object();
    auto* owner = new std::shared_ptr<lidar::Mapping>(blk.map);
    nb::capsule cap(
        owner, [](void* p) noexcept { delete static_cast<std::shared_ptr<lidar::Mapping>*>(p); });
    size_t shape[2] = {(size_t)blk.rows, rec_};
    return nb::cast(nb::ndarray<nb::numpy, const uint8_t>(blk.map->data(), 2, shape, cap));
  }

  // The next block of at most `size_` records, decoded into an array of its own.
  nb::object next_laz() {
    if (!laz_) {
      const std::string path = text(lf_.attr("path"));
      rec_ = (size_t)as_ll(lf_.attr("rec"));
      const uint64_t n = as_u64(lf_.attr("n"));
      dec_ = std::make_unique<glue::PyLazDecoder>(path, g_las_error);
      laz_ = std::make_unique<lidar::LazReader>(path, rec_, n, *dec_);
    }
    std::vector<uint8_t> buf;
    uint64_t rows = 0;
    if (!glue::nogil([&] { return laz_->next(size_, buf, rows); })) return nb::object();
    return to_numpy(std::move(buf), {(size_t)rows, rec_});
  }

  nb::object lf_;
  long long size_;
  bool done_ = false;
  std::optional<bool> compressed_;
  size_t rec_ = 0;
  std::unique_ptr<lidar::PointReader> las_;
  std::unique_ptr<glue::PyLazDecoder> dec_;
  std::unique_ptr<lidar::LazReader> laz_;
};

class ChunkIter {
 public:
  ChunkIter(nb::object lf, long long size, long long step, bool keep_withheld)
      : lf_(std::move(lf)), size_(size), step_(step), keep_(keep_withheld) {}

  nb::object next() {
    if (done_) throw nb::stop_iteration();
    try {
      if (!raw_.is_valid()) {
        if (glue::py_truth(lf_.attr("has_rgb"))) lf_.attr("rgb16")();
        raw_ = lf_.attr("_raw_blocks")(nb::int_(size_));
      }
      nb::object b;
      try {
        b = builtins().attr("next")(raw_);
      } catch (nb::python_error& e) {
        if (e.matches(PyExc_StopIteration)) {
          finish();
          throw nb::stop_iteration();
        }
        throw;
      }
      lidar::Chunk c = decode_block(lf_, b, step_);
      b = nb::object();
      if (!keep_) lidar::drop_withheld(c);
      return chunk_dict(std::move(c), (int)as_ll(lf_.attr("fmt")));
    } catch (...) {
      finish();
      throw;
    }
  }

 private:
  void finish() {
    done_ = true;
    if (raw_.is_valid() && nb::hasattr(raw_, "close")) raw_.attr("close")();
    raw_ = nb::object();
  }

  nb::object lf_;
  long long size_, step_;
  bool keep_;
  bool done_ = false;
  nb::object raw_;
};

// ---------------------------------------------------------------- coordinate systems

// The host's CRS object for an engine CRS (pyproj is loaded here, only when a CRS exists).
nb::object crs_py(const std::optional<lidar::Crs>& c) {
  if (!c) return nb::none();
  std::string wkt = c->wkt();
  return pyproj_crs().attr("from_wkt")(pystr(wkt));
}

// The engine's CRS for a host CRS object (none gives none).
std::optional<lidar::Crs> crs_of_py(nb::handle crs) {
  if (crs.is_none()) return std::nullopt;
  return lidar::Crs::from_wkt(text(crs.attr("to_wkt")()));
}

// A caller's CRS description as text PROJ reads: texts as they are, an integer as its
// EPSG code, a CRS object by its WKT; anything else through pyproj's own reading.
std::string crs_input_text(nb::handle crs) {
  if (PyUnicode_Check(crs.ptr())) return text(crs);
  if (PyLong_Check(crs.ptr()) && !PyBool_Check(crs.ptr())) return "EPSG:" + text(crs);
  if (nb::hasattr(crs, "to_wkt")) return text(crs.attr("to_wkt")());
  return text(pyproj_crs().attr("from_user_input")(crs).attr("to_wkt")());
}

std::vector<lidar::Vlr> vlrs_of_py(nb::handle vlrs) {
  std::vector<lidar::Vlr> out;
  for (nb::handle e : vlrs) {
    lidar::Vlr v;
    v.user = text(e[nb::int_(0)]);
    long long id = as_ll(e[nb::int_(1)]);
    if (id < 0 || id > 65535) continue;  // no record of the file has such an id
    v.id = (uint16_t)id;
    nb::object p = nb::borrow(e[nb::int_(2)]);
    if (!p.is_none()) {
      if (!PyBytes_Check(p.ptr())) p = builtins().attr("bytes")(p);
      nb::bytes raw(p);
      v.payload.assign(raw.c_str(), raw.size());
    }
    out.push_back(std::move(v));
  }
  return out;
}

nb::tuple choice_py(const lidar::CrsChoice& c) {
  return nb::make_tuple(crs_py(c.crs), c.zunit ? nb::object(nb::float_(*c.zunit)) : nb::none(),
                        pystr(c.source));
}

nb::tuple vertical_datum(nb::handle crs) {
  std::optional<lidar::Crs> c = crs_of_py(crs);
  auto [kind, name] = lidar::vertical_datum(c ? &*c : nullptr);
  return nb::make_tuple(pystr(kind), pystr(name));
}

// ---------------------------------------------------------------- LasFile

void init_lasfile(nb::handle self, nb::handle path, nb::handle crs) {
  std::string p = text(path);
  lidar::Header h = glue::nogil([&] { return lidar::read_header(p); });
  nb::object np = numpy();

  nb::list vlrs;
  for (auto& v : h.vlrs)
    vlrs.append(nb::make_tuple(pystr(v.user), nb::int_(v.id),
                               nb::bytes(v.payload.data(), v.payload.size())));
  std::optional<std::string> user;
  if (!crs.is_none()) user = crs_input_text(crs);
  nb::tuple choice = choice_py(lidar::choose_crs(h.vlrs, user));
  nb::object fcrs = choice[0], zunit = choice[1], source = choice[2];

  auto arr3 = [&](const double* v) {
    return np.attr("array")(nb::make_tuple(v[0], v[1], v[2]), "float64");
  };
  self.attr("path") = pystr(p);
  self.attr("encoding") = nb::int_(h.encoding);
  self.attr("version") = nb::make_tuple(h.major, h.minor);
  self.attr("offset") = nb::int_(h.offset);
  self.attr("compressed") = nb::bool_(h.compressed);
  self.attr("fmt") = nb::int_(h.fmt);
  self.attr("rec") = nb::int_(h.rec);
  self.attr("n") = nb::int_(h.n);
  self.attr("scale") = arr3(h.scale);
  self.attr("off_xyz") = arr3(h.off_xyz);
  self.attr("bounds") =
      nb::make_tuple(h.bounds[0], h.bounds[1], h.bounds[2], h.bounds[3], h.bounds[4], h.bounds[5]);
  self.attr("crs") = fcrs;
  self.attr("zunit") = zunit;
  self.attr("crs_source") = source;
  self.attr("vlrs") = vlrs;
  self.attr("has_rgb") = nb::bool_(lidar::rgb_offset(h.fmt) >= 0);
  self.attr("_rgb16") = nb::none();
}

bool rgb16(nb::handle lf) {
  nb::object cached = lf.attr("_rgb16");
  if (!cached.is_none()) return glue::py_truth(cached);
  const int fmt = (int)as_ll(lf.attr("fmt"));
  nb::object held;  // the block looked at, kept while the engine reads it
  const bool answer = glue::nogil([&] {
    auto file = [&] {
      nb::gil_scoped_acquire gil;
      lidar::FileRecords f;
      f.n = as_u64(lf.attr("n"));
      f.compressed = glue::py_truth(lf.attr("compressed"));
      f.path = text(lf.attr("path"));
      f.offset = as_u64(lf.attr("offset"));
      f.rec = as_ll(lf.attr("rec"));
      return f;
    };
    auto first_block = [&]() -> std::optional<lidar::RowsView> {
      nb::gil_scoped_acquire gil;
      nb::object blocks = lf.attr("_raw_blocks")(nb::int_(lidar::kRgbProbeRecords));
      nb::object first;
      try {
        first = builtins().attr("next")(blocks, nb::none());
      } catch (...) {
        if (nb::hasattr(blocks, "close")) blocks.attr("close")();
        throw;
      }
      if (nb::hasattr(blocks, "close")) blocks.attr("close")();
      if (first.is_none()) return std::nullopt;
      BlockView v = block_view(first);
      held = v.keep;
      return v.rows;
    };
    return lidar::rgb16_file(fmt, file, first_block);
  });
  lf.attr("_rgb16") = nb::bool_(answer);
  return answer;
}

nb::object open_las(nb::handle cls, nb::handle path, nb::handle crs) {
  return nb::borrow(cls)(path, crs);
}

// ---------------------------------------------------------------- transforms

// The engine's mapping of a file's blocks into a target EPSG code, from the file's
// attributes as the host holds them.
std::shared_ptr<lidar::ToEpsg> to_epsg_engine(nb::handle lf, nb::handle epsg,
                                              std::optional<lidar::Crs>* keep = nullptr) {
  std::optional<lidar::Crs> crs = crs_of_py(lf.attr("crs"));
  nb::object zunit = lf.attr("zunit");
  std::optional<double> zu;
  if (!zunit.is_none()) zu = as_double(zunit);
  std::string source = text(lf.attr("crs_source"));
  long long code = crs ? as_ll(epsg) : 0;
  auto tf = std::make_shared<lidar::ToEpsg>(crs ? &*crs : nullptr, zu, source, code);
  if (keep) *keep = std::move(crs);
  return tf;
}

// The function `to_epsg` returns: plan coordinates reprojected (or left as they are when
// the target is the file's own horizontal system), heights times the Z factor.
struct ToEpsg {
  std::shared_ptr<lidar::ToEpsg> tf;

  double zf() const { return tf->zf(); }

  nb::object call(nb::handle xyz) const {
    nb::object np = numpy();
    if (tf->plan_identity() && tf->zf() == 1.0) return nb::borrow(xyz);
    nb::object a = nb::borrow(xyz);
    auto col = [&](int i) {
      return a[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
    };
    nb::object x = col(0), y = col(1), z = col(2);
    nb::object zz = nb::steal(PyNumber_Multiply(z.ptr(), nb::float_(tf->zf()).ptr()));
    if (!zz.is_valid()) throw nb::python_error();
    if (!tf->plan_identity()) {
      x = np.attr("array")(x, "float64");
      y = np.attr("array")(y, "float64");
      nb::ndarray<double, nb::c_contig, nb::device::cpu> xa, ya;
      if (!nb::try_cast(x, xa) || !nb::try_cast(y, ya) || xa.size() != ya.size())
        throw velmora::ValueError("x and y must be arrays of the same length");
      double* px = xa.data();
      double* py = ya.data();
      size_t n = xa.size();
      glue::nogil([&] { tf->transform_xy(px, py, n, 1); });
    }
    return np.attr("column_stack")(nb::make_tuple(x, y, zz));
  }
};

nb::object to_epsg(nb::handle lf, nb::handle epsg) {
  return nb::cast(ToEpsg{to_epsg_engine(lf, epsg)});
}

nb::object to_fennik(nb::handle xyz_epsg, nb::handle origin) {
  nb::object np = numpy();
  nb::object o = np.attr("asarray")(origin, "float64");
  const double ox = as_double(o[nb::int_(0)]), oy = as_double(o[nb::int_(1)]);
  nb::object a = np.attr("ascontiguousarray")(xyz_epsg, "float64");
  nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> v;
  if (!nb::try_cast(a, v) || v.shape(1) < 3)
    throw velmora::ValueError("xyz must be an (n, 3) array of points");
  const size_t n = v.shape(0), stride = (size_t)v.stride(0);
  const double* p = v.data();
  std::vector<double> out = glue::nogil([&] { return lidar::to_local(p, n, stride, ox, oy); });
  return to_numpy(std::move(out), {n, 3});
}

// ---------------------------------------------------------------- survey

nb::dict survey(nb::handle cls, nb::handle path, nb::handle epsg, nb::handle crs,
                nb::handle progress, nb::handle cancel) {
  nb::object lf = open_las(cls, path, crs);
  std::shared_ptr<lidar::ToEpsg> tf;
  std::optional<lidar::Crs> fcrs_engine;
  if (glue::py_truth(epsg))
    tf = to_epsg_engine(lf, epsg, &fcrs_engine);
  else
    fcrs_engine = crs_of_py(lf.attr("crs"));
  nb::object bnd = lf.attr("bounds");
  double bounds[6];
  for (int i = 0; i < 6; ++i) bounds[i] = as_double(bnd[nb::int_(i)]);
  const Settings s = read_settings();
  const uint64_t n = as_u64(lf.attr("n"));
  lidar::Layout lay = layout_of(lf);
  if (glue::py_truth(lf.attr("has_rgb"))) lf.attr("rgb16")();

  // Block source: the engine maps plain files itself; LAZ blocks come from laspy.
  const bool compressed = glue::py_truth(lf.attr("compressed"));
  const std::string fpath = text(lf.attr("path"));
  const uint64_t offset = as_u64(lf.attr("offset"));
  nb::object raw = nb::none(), held = nb::none();
  const size_t rec = lay.rec;
  const uint64_t chunk = (uint64_t)s.CHUNK;
  lidar::BlockSource source;
  if (!compressed) {
    source = lidar::plain_blocks(fpath, offset, n, rec, chunk);
  } else {
    raw = lf.attr("_raw_blocks")(nb::int_(chunk));
    source = [&](lidar::RawRows& out) -> bool {
      nb::gil_scoped_acquire gil;
      held = nb::none();
      nb::object b = builtins().attr("next")(raw, nb::none());
      if (b.is_none()) return false;
      BlockView v = block_view(b);
      if (v.rows.rows > 0 && (v.rows.cols != rec || v.rows.stride != rec))
        throw velmora::ValueError("LAZ block rows do not match the record length");
      held = v.keep;
      out.rows = v.rows.data;
      out.m = v.rows.rows;
      return true;
    };
  }
  velmora::Progress prog = glue::progress_fn(progress);
  velmora::Cancel canc = glue::cancel_fn(cancel);
  const lidar::Crs* fc = fcrs_engine ? &*fcrs_engine : nullptr;
  lidar::SurveyReport r;
  try {
    r = glue::nogil(
        [&] { return lidar::survey(lay, n, bounds, tf.get(), fc, source, prog, canc, s); });
  } catch (...) {
    if (raw.is_valid() && !raw.is_none() && nb::hasattr(raw, "close")) raw.attr("close")();
    throw;
  }
  held = nb::none();
  if (!raw.is_none() && nb::hasattr(raw, "close")) raw.attr("close")();

  const lidar::SurveyCounts& c = r.counts;
  nb::object fcrs = lf.attr("crs");
  nb::tuple ver = nb::tuple(lf.attr("version"));
  nb::dict d;
  d["path"] = lf.attr("path");
  d["version"] = pystr(text(ver[0]) + "." + text(ver[1]));
  d["fmt"] = nb::int_(lay.fmt);
  d["compressed"] = nb::bool_(compressed);
  d["points"] = nb::int_(n);
  d["kept"] = nb::int_(c.kept);
  d["withheld"] = nb::int_(c.withheld);
  d["crs"] = fcrs.is_none() ? nb::none() : fcrs.attr("name");
  d["crs_source"] = lf.attr("crs_source");
  d["vertical"] = pystr(r.vertical);
  d["vertical_name"] = pystr(r.vertical_name);
  d["epsg"] = nb::borrow(epsg);
  if (c.kept == 0) {
    d["bounds"] = nb::none();
  } else {
    nb::list b;
    for (int a = 0; a < 3; ++a) {
      b.append(nb::float_(c.lo[a]));
      b.append(nb::float_(c.hi[a]));
    }
    d["bounds"] = b;
  }
  d["area_m2"] = nb::float_(c.area);
  d["grid_cell"] = nb::float_(c.grid.cell);
  d["density"] = nb::float_(c.dens);
  d["pulse_density"] = nb::float_(c.pdens);
  d["spacing"] = r.spacing ? nb::object(nb::float_(*r.spacing)) : nb::none();
  d["multi_return"] = nb::float_(r.multi_return);
  d["classified"] = nb::bool_(r.classified);
  nb::dict classes;
  for (int k = 0; k < 256; ++k)
    if (c.classes[k] > 0) classes[nb::int_(k)] = nb::int_(c.classes[k]);
  d["classes"] = classes;
  d["rgb"] = nb::bool_(glue::py_truth(lf.attr("has_rgb")));
  return d;
}

// ---------------------------------------------------------------- describe

lidar::Number number(nb::handle v) {
  if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
  if (PyIndex_Check(v.ptr())) return as_ll(v);
  return as_double(v);
}

std::string describe(nb::handle s) {
  auto get = [&](const char* k) { return nb::object(s[k]); };
  lidar::Summary d;
  d.version = text(get("version"));
  d.fmt = text(get("fmt"));
  d.compressed = glue::py_truth(get("compressed"));
  d.points = number(get("points"));
  d.withheld = number(get("withheld"));
  nb::object crs = get("crs");
  if (!crs.is_none() && glue::py_truth(crs)) d.crs = text(crs);
  d.crs_source = text(get("crs_source"));
  d.vertical = text(get("vertical"));
  nb::object vname = get("vertical_name");
  if (glue::py_truth(vname)) d.vertical_name = text(vname);
  d.kept = number(get("kept"));
  if (std::visit([](auto x) { return x != 0; }, d.kept)) {
    nb::object b = get("bounds");
    d.area_m2 = number(get("area_m2"));
    d.zmin = number(b[nb::int_(4)]);
    d.zmax = number(b[nb::int_(5)]);
    nb::object spacing = get("spacing");
    if (!spacing.is_none()) d.spacing = number(spacing);
    d.density = number(get("density"));
    d.pulse_density = number(get("pulse_density"));
    d.multi_return = number(get("multi_return"));
    d.classified = glue::py_truth(get("classified"));
    if (d.classified) {
      nb::object classes = get("classes");
      for (nb::handle it : classes.attr("items")())
        d.classes.emplace_back(as_ll(it[nb::int_(0)]), number(it[nb::int_(1)]));
    }
    d.rgb = glue::py_truth(get("rgb"));
  }
  return lidar::describe(d);
}

}  // namespace

VELMORA_MODULE(lidar, m) {
  glue::init_module(m);
  m.doc() = kModuleDoc;

  g_las_error = PyErr_NewExceptionWithDoc("velmora.geodata.lidar.LasError",
                                          "Loi doc tep LAS / LAZ.", PyExc_ValueError, nullptr);
  m.attr("LasError") = nb::steal(g_las_error);
  // Registered after the glue's translator, so it is tried first.
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void*) {
        try {
          std::rethrow_exception(p);
        } catch (const LasError& e) {
          PyErr_SetString(g_las_error, e.what());
        } catch (const lidar::CrsError& e) {
          // A CRS PROJ cannot read is the host CRS library's own error.
          nb::object err = nb::module_::import_("pyproj.exceptions").attr("CRSError");
          PyErr_SetString(err.ptr(), e.what());
        }
      },
      nullptr);

  // Module constants.
  kSettings.define(m, Settings{});
  nb::dict base_len, rgb_at, unit_m;
  for (int f = 0; f < lidar::kFormats; ++f) {
    base_len[nb::int_(f)] = nb::int_(lidar::BASE_LEN[f]);
    if (lidar::RGB_AT[f] >= 0) rgb_at[nb::int_(f)] = nb::int_(lidar::RGB_AT[f]);
  }
  for (auto u : lidar::UNIT_M) unit_m[nb::int_(u.code)] = nb::float_(u.metres);
  m.attr("BASE_LEN") = base_len;
  m.attr("RGB_AT") = rgb_at;
  m.attr("US_FT") = nb::float_(lidar::US_FT);
  m.attr("UNIT_M") = unit_m;

  nb::class_<BlockIter>(m, "_BlockIter")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &BlockIter::next)
      .def("close", &BlockIter::close);
  nb::class_<ChunkIter>(m, "_ChunkIter")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &ChunkIter::next);
  nb::class_<ToEpsg>(m, "_ToEpsg")
      .def("__call__", &ToEpsg::call, nb::arg("xyz"))
      .def_prop_ro("zf", &ToEpsg::zf);

  nb::class_<LasFileObj> las_file(m, "LasFile", kLasFileDoc, nb::dynamic_attr());
  las_file
      .def(
          "__init__",
          [](LasFileObj* self, nb::handle path, nb::handle crs) {
            new (self) LasFileObj();
            init_lasfile(nb::find(self), path, crs);
          },
          nb::arg("path"), nb::arg("crs").none() = nb::none())
      .def(
          "_raw_blocks",
          [](nb::handle self, long long size) { return BlockIter(nb::borrow(self), size); },
          nb::arg("size"), kRawBlocksDoc)
      .def(
          "_decode",
          [](nb::handle self, nb::handle b) {
            lidar::Chunk c = decode_block(self, b, 1);
            return chunk_dict(std::move(c), (int)as_ll(self.attr("fmt")));
          },
          nb::arg("b"))
      .def(
          "rgb16", [](nb::handle self) { return rgb16(self); }, kRgb16Doc)
      .def(
          "chunks",
          [](nb::handle self, nb::handle size, long long step, bool keep_withheld) {
            long long sz = size.is_none() ? read_settings().CHUNK : as_ll(size);
            return ChunkIter(nb::borrow(self), sz, step, keep_withheld);
          },
          nb::arg("size").none() = nb::none(), nb::arg("step") = 1,
          nb::arg("keep_withheld") = false, kChunksDoc);

  nb::object cls = las_file;
  m.def(
      "open_las", [cls](nb::handle path, nb::handle crs) { return open_las(cls, path, crs); },
      nb::arg("path"), nb::arg("crs").none() = nb::none());
  m.def(
      "_geokeys",
      [](nb::handle vlrs) {
        nb::dict out;
        for (auto [k, v] : lidar::directory_keys(vlrs_of_py(vlrs))) out[nb::int_(k)] = nb::int_(v);
        return out;
      },
      nb::arg("vlrs"));
  m.def(
      "_crs_from_vlrs",
      [](nb::handle vlrs) { return choice_py(lidar::crs_from_vlrs(vlrs_of_py(vlrs))); },
      nb::arg("vlrs"));
  m.def(
      "vertical_datum", [](nb::handle crs) { return vertical_datum(crs); }, nb::arg("crs").none());
  m.def(
      "to_epsg", [](nb::handle lf, nb::handle epsg) { return to_epsg(lf, epsg); }, nb::arg("lf"),
      nb::arg("epsg"));
  m.def(
      "to_fennik", [](nb::handle xyz, nb::handle origin) { return to_fennik(xyz, origin); },
      nb::arg("xyz_epsg"), nb::arg("origin"));
  m.def(
      "survey",
      [cls](nb::handle path, nb::handle epsg, nb::handle crs, nb::handle progress,
            nb::handle cancel) { return survey(cls, path, epsg, crs, progress, cancel); },
      nb::arg("path"), nb::arg("epsg").none() = nb::none(), nb::arg("crs").none() = nb::none(),
      nb::arg("progress").none() = nb::none(), nb::arg("cancel").none() = nb::none(), kSurveyDoc);
  m.def(
      "describe", [](nb::handle s) { return describe(s); }, nb::arg("s"), kDescribeDoc);
  m.def(
      "main",
      [](nb::handle argv) {
        return nb::module_::import_("velmora.geodata._lidar_cli").attr("main")(argv);
      },
      nb::arg("argv").none() = nb::none());
}
