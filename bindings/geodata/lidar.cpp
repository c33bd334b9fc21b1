// velmora.geodata.lidar: LAS 1.0-1.4 / LAZ reader, coordinate systems, the one-pass
// survey and its command line.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geodata/lidar/blocks.hpp"
#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/reader.hpp"
#include "geodata/lidar/settings.hpp"
#include "geodata/lidar/survey.hpp"
#include "glue/convert/crs.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/las.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/laz.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace lidar = velmora::lidar;
using glue::py_int;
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

// The module's LasError class (owned by the module's dictionary).
PyObject* g_las_error = nullptr;

// ---------------------------------------------------------------- LasFile

struct LasFileObj {};

void init_lasfile(nb::handle self, nb::handle path, nb::handle crs) {
  const std::string p = nb::cast<std::string>(nb::str(path));
  lidar::Header h = glue::nogil([&] { return lidar::read_header(p); });
  std::optional<std::string> user;
  if (!crs.is_none()) user = glue::crs_input_text(crs);
  glue::set_las_attrs(self, p, h, lidar::choose_crs(h.vlrs, user));
}

// A host's raw blocks (the items of the iterator a file's `_raw_blocks` returns) as the
// engine's reader takes them; each call takes the interpreter lock itself.
class PyBlockFeed final : public lidar::BlockFeed {
 public:
  explicit PyBlockFeed(nb::object it) : it_(std::move(it)) {}
  ~PyBlockFeed() override {
    nb::gil_scoped_acquire gil;
    keep_ = nb::object();
    item_ = nb::object();
    it_ = nb::object();
  }

  bool advance() override {
    nb::gil_scoped_acquire gil;
    keep_ = nb::object();
    item_ = nb::object();
    std::optional<nb::object> b = glue::next_item(it_);
    if (!b) return false;
    item_ = std::move(*b);
    return true;
  }
  bool empty_mark() override { return item_.is_none(); }
  lidar::RowsView rows() override {
    nb::gil_scoped_acquire gil;
    glue::HeldRows v = glue::las_rows(item_);
    keep_ = std::move(v.keep);
    return v.rows;
  }
  void close() override {
    nb::gil_scoped_acquire gil;
    nb::object it = std::move(it_);
    glue::close_iter(it);
  }

 private:
  nb::object it_, item_, keep_;
};

// The host's LAZ decoder (laspy + lazrs) of a compressed file.
std::unique_ptr<velmora::lidar::LazDecoder> host_decoder(const std::string& path) {
  return std::make_unique<glue::PyLazDecoder>(path, g_las_error);
}

// The class's own `rgb16` and `_raw_blocks` (owned by the class).
nb::handle g_rgb16, g_raw_blocks;

// The method `name` of `lf` when the host has put its own in place of the class's `fn`
// (on the file, or by a subclass); nothing while it is the class's.
nb::object replaced(nb::handle lf, const char* name, nb::handle fn) {
  nb::object m = nb::getattr(lf, name);
  if (nb::hasattr(m, "__func__") && m.attr("__func__").is(fn) && m.attr("__self__").is(lf))
    return nb::object();
  return m;
}

// The file `lf` as the engine's reader takes it: its attributes as they are now, the
// decision it keeps written back to it, and its colour depth and raw blocks the engine's
// own unless the host has replaced the file's methods. `lf` must outlive the reader.
lidar::HeldFile held_file(nb::handle lf) {
  lidar::HeldFile f;
  f.attrs = glue::las_attrs(lf);
  f.remember = [lf](bool deep) {
    nb::gil_scoped_acquire gil;
    lf.attr("_rgb16") = nb::bool_(deep);
  };
  if (nb::object fn = replaced(lf, "rgb16", g_rgb16); fn.is_valid())
    f.rgb16 = [fn = glue::PyRef(fn)] { return glue::hosted([&] { return glue::py_truth(fn.get()()); }); };
  if (nb::object fn = replaced(lf, "_raw_blocks", g_raw_blocks); fn.is_valid())
    f.raw_blocks = [fn = glue::PyRef(fn)](long long size) -> std::unique_ptr<lidar::BlockFeed> {
      return glue::hosted([&] { return std::make_unique<PyBlockFeed>(fn.get()(nb::int_(size))); });
    };
  f.make_decoder = host_decoder;
  return f;
}

// `read(lf)` under the interpreter lock, for an engine reader that asks when it starts.
template <class Read>
auto when_asked(nb::handle lf, Read read) {
  return [lf, read] {
    nb::gil_scoped_acquire gil;
    return read(lf);
  };
}

// The file's own raw blocks: the engine's reader of its records as the file holds them at
// the first block.
class BlockIter {
 public:
  BlockIter(nb::object lf, long long size)
      : lf_(std::move(lf)), blocks_(when_asked(lf_, glue::las_records), host_decoder, size) {}

  nb::object next() {
    if (!glue::nogil([&] { return blocks_.advance(); })) throw nb::stop_iteration();
    try {
      return glue::raw_block_py(blocks_.take(), blocks_.rec());
    } catch (...) {
      close();
      throw;
    }
  }
  void close() { blocks_.close(); }

 private:
  nb::object lf_;
  lidar::RecordFeed blocks_;
};

// Decoded chunks as the engine's reader makes them over the file as it is at the first
// chunk.
class ChunkIter {
 public:
  ChunkIter(nb::object lf, long long size, long long step, bool keep_withheld)
      : lf_(std::move(lf)), reader_(when_asked(lf_, held_file), size, step, keep_withheld) {}

  nb::object next() {
    lidar::Chunk c;
    int fmt = 0;
    if (!glue::nogil([&] { return reader_.next(c, fmt); })) throw nb::stop_iteration();
    return glue::chunk_py(std::move(c), fmt);
  }

 private:
  nb::object lf_;
  lidar::ChunkReader reader_;
};

// Rows 0, step, 2 step ... of a raw block decoded with the file's layout and colour depth.
nb::dict decode_block(nb::handle lf, nb::handle b) {
  lidar::HeldFile f = held_file(lf);
  const lidar::Layout lay = f.attrs.layout();
  glue::HeldRows v = glue::las_rows(b);
  lidar::Chunk c = glue::nogil(
      [&] { return lidar::decode_block(v.rows, 1, lay, [&] { return lidar::file_rgb16(f); }); });
  return glue::chunk_py(std::move(c), lay.fmt);
}

// ---------------------------------------------------------------- transforms

// The engine's mapping of a file's blocks into a target EPSG code.
std::shared_ptr<lidar::ToEpsg> to_epsg_engine(const glue::LasCrs& c, nb::handle epsg) {
  const long long code = c.crs ? py_int(epsg) : 0;
  return std::make_shared<lidar::ToEpsg>(c.get(), c.zunit, c.source, code);
}

// The function `to_epsg` returns: plan coordinates reprojected (or left as they are when
// the target is the file's own horizontal system), heights times the Z factor.
struct ToEpsg {
  std::shared_ptr<lidar::ToEpsg> tf;

  double zf() const { return tf->zf(); }

  nb::object call(nb::handle xyz) const {
    if (tf->passes_unchanged()) return nb::borrow(xyz);
    nb::object a = glue::contiguous(xyz, "float64");
    nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> v;
    if (!nb::try_cast(a, v) || v.shape(1) < 3) {
      // A block without three columns fails as numpy's own column access does.
      (void)nb::object(a[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 2)]);
      throw velmora::ValueError("xyz must be an (n, 3) array of points");
    }
    const size_t n = v.shape(0), row = v.shape(1);
    std::vector<double> out = glue::nogil([&] { return tf->map_block(v.data(), n, row, 1); });
    return glue::vec_to_numpy(std::move(out), {n, 3});
  }
};

nb::object to_fennik(nb::handle xyz_epsg, nb::handle origin) {
  nb::object o = glue::asarray(origin, "float64");
  const double ox = glue::py_float(o[nb::int_(0)]), oy = glue::py_float(o[nb::int_(1)]);
  nb::object a = glue::contiguous(xyz_epsg, "float64");
  nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> v;
  if (!nb::try_cast(a, v) || v.shape(1) < 3)
    throw velmora::ValueError("xyz must be an (n, 3) array of points");
  const size_t n = v.shape(0), stride = (size_t)v.stride(0);
  std::vector<double> out =
      glue::nogil([&] { return lidar::to_local(v.data(), n, stride, ox, oy); });
  return glue::vec_to_numpy(std::move(out), {n, 3});
}

// ---------------------------------------------------------------- survey

nb::dict survey(nb::handle cls, nb::handle path, nb::handle epsg, nb::handle crs,
                nb::handle progress, nb::handle cancel) {
  nb::object lf = nb::borrow(cls)(path, crs);
  const glue::LasCrs fcrs = glue::las_crs(lf);
  std::shared_ptr<lidar::ToEpsg> tf;
  if (glue::py_truth(epsg)) tf = to_epsg_engine(fcrs, epsg);
  nb::object bnd = lf.attr("bounds");
  double bounds[6];
  for (int i = 0; i < 6; ++i) bounds[i] = glue::py_float(bnd[nb::int_(i)]);
  const Settings s = kSettings.read();
  lidar::HeldFile f = held_file(lf);
  velmora::Progress prog = glue::progress_fn(progress);
  velmora::Cancel canc = glue::cancel_fn(cancel);
  const lidar::FileSurvey r = glue::nogil(
      [&] { return lidar::survey_file(std::move(f), bounds, tf.get(), fcrs.get(), prog, canc, s); });
  return glue::survey_py(lf, r.report, r.layout, r.records.n, r.records.compressed, epsg);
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
          glue::set_crs_error(e.what());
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
          "_decode", [](nb::handle self, nb::handle b) { return decode_block(self, b); },
          nb::arg("b"))
      .def(
          "rgb16",
          [](nb::handle self) {
            lidar::HeldFile f = held_file(self);
            return glue::nogil([&] { return lidar::colour_depth(f); });
          },
          kRgb16Doc)
      .def(
          "chunks",
          [](nb::handle self, nb::handle size, long long step, bool keep_withheld) {
            long long sz = size.is_none() ? kSettings.read().CHUNK : py_int(size);
            return ChunkIter(nb::borrow(self), sz, step, keep_withheld);
          },
          nb::arg("size").none() = nb::none(), nb::arg("step") = 1,
          nb::arg("keep_withheld") = false, kChunksDoc);

  nb::object cls = las_file;
  g_rgb16 = nb::object(las_file.attr("rgb16")).release();
  g_raw_blocks = nb::object(las_file.attr("_raw_blocks")).release();
  m.def(
      "open_las", [cls](nb::handle path, nb::handle crs) { return cls(path, crs); },
      nb::arg("path"), nb::arg("crs").none() = nb::none());
  m.def(
      "_geokeys",
      [](nb::handle vlrs) {
        nb::dict out;
        for (auto [k, v] : lidar::directory_keys(glue::vlrs_from_py(vlrs)))
          out[nb::int_(k)] = nb::int_(v);
        return out;
      },
      nb::arg("vlrs"));
  m.def(
      "_crs_from_vlrs",
      [](nb::handle vlrs) {
        return glue::crs_choice_py(lidar::crs_from_vlrs(glue::vlrs_from_py(vlrs)));
      },
      nb::arg("vlrs"));
  m.def(
      "vertical_datum",
      [](nb::handle crs) {
        glue::LasCrs c;
        if (std::optional<std::string> wkt = glue::crs_wkt(crs)) c.crs = lidar::Crs::from_wkt(*wkt);
        auto [kind, name] = lidar::vertical_datum(c.get());
        return nb::make_tuple(kind, name);
      },
      nb::arg("crs").none());
  m.def(
      "to_epsg",
      [](nb::handle lf, nb::handle epsg) {
        return nb::cast(ToEpsg{to_epsg_engine(glue::las_crs(lf), epsg)});
      },
      nb::arg("lf"), nb::arg("epsg"));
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
      "describe", [](nb::handle s) { return lidar::describe(glue::summary_from_py(s)); },
      nb::arg("s"), kDescribeDoc);
  m.def(
      "main",
      [](nb::handle argv) {
        return nb::module_::import_("velmora.geodata._lidar_cli").attr("main")(argv);
      },
      nb::arg("argv").none() = nb::none());
}
