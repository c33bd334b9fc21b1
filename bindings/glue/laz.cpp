#include "glue/laz.hpp"

#include <memory>

#include "base/errors.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace {

// The block iterator and the block last handed out (the engine reads its rows until it
// asks for the next one). Made and let go with the GIL held.
struct LazReader {
  nb::object blocks, held;
  size_t rec = 0;
  bool done = false;

  void close() {
    held = nb::object();
    if (blocks.is_valid()) {
      nb::object b = std::move(blocks);
      if (nb::hasattr(b, "close")) b.attr("close")();
    }
    done = true;
  }
  ~LazReader() {
    try {
      close();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("closing a LAZ block reader");
    }
  }
};

}  // namespace

lidar::BlockSource laz_blocks(const std::string& path, uint64_t block, size_t rec) {
  std::shared_ptr<LazReader> r;
  {
    nb::gil_scoped_acquire gil;
    nb::object cls = nb::module_::import_("velmora.geodata.lidar").attr("LasFile");
    nb::object lf = cls(nb::str(path.c_str(), path.size()), nb::none());
    auto* p = new LazReader;
    p->rec = rec;
    r = std::shared_ptr<LazReader>(p, [](LazReader* q) {
      nb::gil_scoped_acquire g;
      delete q;
    });
    r->blocks = lf.attr("_raw_blocks")(nb::int_(block));
  }
  return [r](lidar::RawRows& out) -> bool {
    nb::gil_scoped_acquire gil;
    if (r->done) return false;
    r->held = nb::object();
    try {
      nb::object b = nb::module_::import_("builtins").attr("next")(r->blocks, nb::none());
      if (b.is_none()) {
        r->close();
        return false;
      }
      auto a = nb::cast<nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(b);
      if (a.shape(0) > 0 && a.shape(1) != r->rec)
        throw ValueError("LAZ block rows of " + std::to_string(a.shape(1)) +
                         " bytes, the header's records are " + std::to_string(r->rec));
      r->held = std::move(b);
      out.rows = a.data();
      out.m = a.shape(0);
      return true;
    } catch (...) {
      try {
        r->close();
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("closing a LAZ block reader");
      }
      throw;
    }
  };
}

}  // namespace velmora::glue
