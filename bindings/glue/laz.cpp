/*
 * Gives the engine LAZ point records through Python, in two ways. laz_blocks wraps the block
 * iterator of the Python LasFile class and hands out one array at a time, without copying its rows
 * into engine memory. PyLazDecoder drives lazrs directly: open must come before chunk_table and
 * start, since both use its file and record, and start before decompress. The entry points take
 * the interpreter lock themselves, and Python objects are released under it.
 */
#include "glue/laz.hpp"

#include <memory>

#include "base/errors.hpp"
#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/header.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace {

// The block iterator and the block last handed out (the engine reads its rows until it
// asks for the next one). Made and let go with the GIL held.
struct LazReader {
  // `held` keeps the last array alive, because the engine has only a raw pointer to its rows.
  nb::object blocks, held;
  size_t rec = 0;
  bool done = false;

  void close() {
    held = nb::object();
    if (blocks.is_valid()) {
      // Moved out before the call, so a close that raises is not tried again by the destructor.
      nb::object b = std::move(blocks);
      // A generator has close(), but a plain iterator need not.
      if (nb::hasattr(b, "close")) b.attr("close")();
    }
    done = true;
  }
  ~LazReader() {
    // An exception must not leave a destructor, so a Python error is only reported.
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
    // The last copy of the returned function may be dropped by a thread without the lock, so the
    // deleter takes it before any Python reference goes.
    r = std::shared_ptr<LazReader>(p, [](LazReader* q) {
      nb::gil_scoped_acquire g;
      delete q;
    });
    r->blocks = lf.attr("_raw_blocks")(nb::int_(block));
  }
  return [r](lidar::RawRows& out) -> bool {
    nb::gil_scoped_acquire gil;
    // After the end or a failure, further calls keep answering false without touching Python.
    if (r->done) return false;
    // Lets the previous block go before the next is made; pointers from the last call are invalid
    // from here on.
    r->held = nb::object();
    try {
      // The None default turns the iterator's end into a value instead of a StopIteration error.
      nb::object b = nb::module_::import_("builtins").attr("next")(r->blocks, nb::none());
      if (b.is_none()) {
        r->close();
        return false;
      }
      auto a = nb::cast<nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(b);
      // The engine steps through rows by the record size, so a different width would misread each
      // row after the first: with rec 34, a block 30 bytes wide throws. An empty block passes
      // whatever its width.
      if (a.shape(0) > 0 && a.shape(1) != r->rec)
        throw ValueError("LAZ block rows of " + std::to_string(a.shape(1)) +
                         " bytes, the header's records are " + std::to_string(r->rec));
      r->held = std::move(b);
      out.rows = a.data();
      out.m = a.shape(0);
      return true;
    } catch (...) {
      // A failure while closing is only reported, so the final rethrow still carries the error
      // that ended the read.
      try {
        r->close();
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("closing a LAZ block reader");
      }
      throw;
    }
  };
}

// ---------------------------------------------------------------- the host's decoder

namespace {

constexpr const char* kNoLazrs =
    "Tep LAZ (nen) can thu vien giai nen lazrs (pip install lazrs); hoac xuat LAS khong "
    "nen tu phan mem hang.";

uint64_t as_u64(nb::handle h) {
  // Python's int() also accepts numpy integers; a negative or over-wide value makes the cast
  // throw.
  return nb::cast<unsigned long long>(nb::module_::import_("builtins").attr("int")(h));
}

}  // namespace

struct PyLazDecoder::State {
  std::string path;
  nb::handle las_error;  // owned by the reader's module
  nb::object lazrs, record, file, dec;
};

PyLazDecoder::PyLazDecoder(std::string path, nb::handle las_error) : s_(new State) {
  s_->path = std::move(path);
  s_->las_error = las_error;
}

PyLazDecoder::~PyLazDecoder() {
  // Held past close(), because resetting the state drops further Python references.
  nb::gil_scoped_acquire gil;
  close();
  s_.reset();
}

void PyLazDecoder::raise_from(const std::string& msg, nb::handle cause) const {
  nb::object err = nb::borrow(s_->las_error)(nb::str(msg.c_str(), msg.size()));
  // Does what `raise err from cause` does in Python. SetCause steals a reference, hence the
  // inc_ref.
  PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(s_->las_error.ptr(), err.ptr());
  // Picks up the error set on the line before.
  throw nb::python_error();
}

void PyLazDecoder::require() {
  nb::gil_scoped_acquire gil;
  nb::object laspy;
  try {
    laspy = nb::module_::import_("laspy");
  } catch (nb::python_error& e) {
    // Only a missing library gets the install hint; other errors raised during the import pass
    // unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(
        "Tep LAZ (nen) can thu vien laspy + lazrs; hoac xuat LAS khong nen tu phan mem hang.",
        e.value());
  }
  // laspy can be imported with no LAZ back end installed, and then this list is empty.
  if (!py_truth(laspy.attr("LazBackend").attr("detect_available")()))
    throw lidar::LasError(kNoLazrs);
}

void PyLazDecoder::open(const std::string& path, const std::string& record) {
  nb::gil_scoped_acquire gil;
  try {
    s_->lazrs = nb::module_::import_("lazrs");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(kNoLazrs, e.value());
  }
  // Kept as bytes because both chunk_table and start pass it to lazrs.
  s_->record = nb::bytes(record.data(), record.size());
  try {
    s_->file =
        nb::module_::import_("builtins").attr("open")(nb::str(path.c_str(), path.size()), "rb");
  } catch (nb::python_error& e) {
    failed(e);
  }
}

std::vector<std::pair<uint64_t, uint64_t>> PyLazDecoder::chunk_table(uint64_t offset) {
  nb::gil_scoped_acquire gil;
  std::vector<std::pair<uint64_t, uint64_t>> t;
  try {
    // lazrs reads from the file's current position, so each use seeks first, whatever ran before.
    s_->file.attr("seek")(nb::int_(offset));
    nb::object table =
        s_->lazrs.attr("read_chunk_table")(s_->file, s_->lazrs.attr("LazVlr")(s_->record));
    // No table gives an empty vector, not an error.
    if (!table.is_none())
      for (nb::handle e : table) t.emplace_back(as_u64(e[nb::int_(0)]), as_u64(e[nb::int_(1)]));
  } catch (nb::python_error& e) {
    // failed() always throws, so the return below is reached only on success.
    failed(e);
  }
  return t;
}

void PyLazDecoder::start(uint64_t offset, bool parallel) {
  nb::gil_scoped_acquire gil;
  try {
    s_->file.attr("seek")(nb::int_(offset));
    // lazrs's parallel decoder decodes chunks on threads of its own, as laspy's default
    // LAZ back end does; an older lazrs has only the serial one.
    const bool par = parallel && nb::hasattr(s_->lazrs, "ParLasZipDecompressor");
    s_->dec =
        s_->lazrs.attr(par ? "ParLasZipDecompressor" : "LasZipDecompressor")(s_->file, s_->record);
  } catch (nb::python_error& e) {
    failed(e);
  }
}

void PyLazDecoder::decompress(uint8_t* out, size_t bytes) {
  nb::gil_scoped_acquire gil;
  // The array's length tells lazrs how much to decode, so `bytes` should be a whole number of
  // records. Successive calls continue where the last one stopped.
  size_t shape[1] = {bytes};
  // A view of the engine's buffer, not a copy: the decoder writes the records into it.
  nb::object buf = nb::cast(nb::ndarray<nb::numpy, uint8_t>(out, 1, shape, nb::handle()),
                            nb::rv_policy::reference);
  try {
    s_->dec.attr("decompress_many")(buf);
  } catch (nb::python_error& e) {
    failed(e);
  }
}

void PyLazDecoder::close() {
  nb::gil_scoped_acquire gil;
  // The decoder was built on the file, so it goes first.
  s_->dec = nb::object();
  if (s_->file.is_valid()) {
    // Emptying the member first makes a second close(), such as the destructor's, do nothing.
    nb::object f = std::move(s_->file);
    try {
      f.attr("close")();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("closing a LAZ file");
    }
  }
}

// Call only from inside a catch block: the bare throw re-raises the exception being handled.
// Interrupts, exit requests and errors already of the reader's type pass unchanged.
void PyLazDecoder::failed(nb::python_error& e) const {
  if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(s_->las_error))
    throw;
  nb::object type = nb::borrow(e.type());
  std::string what = str_text(type.attr("__name__"));
  std::string msg = str_text(e.value());
  // ValueError("bad chunk") reads "ValueError: bad chunk"; with no message the type name stands
  // alone.
  if (!msg.empty()) what += ": " + msg;
  raise_from("Tep LAZ " + lidar::file_name(s_->path) + " hong: loi giai nen (" + what + ").",
             e.value());
}

}  // namespace velmora::glue
