#pragma once
// NumPy .npy arrays and .npz archives, read and written without Python: the archives that
// hold reconstructions, checkpoints and caches. Little-endian numeric and bool arrays and
// fixed-width unicode text; object arrays are refused, never unpickled.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

struct NpyArray {
  // numpy's descr, normalised: "|b1", "|i1", "|u1", "<i2" ... "<u8", "<f4", "<f8", "<U12".
  std::string dtype;
  std::vector<size_t> shape;  // empty: a 0-d array (one element)
  std::vector<uint8_t> data;  // the element bytes, little-endian
  // The data is in Fortran (column-major) order. read_npz always gives C order; set this
  // only to write column-major data as it is.
  bool fortran = false;

  size_t size() const;      // number of elements
  size_t itemsize() const;  // bytes per element
  bool is_unicode() const { return dtype.size() >= 2 && dtype[1] == 'U'; }

  // The descr for a C++ element type (bool, the fixed-width integers, float, double).
  template <class T>
  static std::string descr_of() {
    static_assert(std::is_arithmetic_v<T>, "numeric element types only");
    char kind = std::is_same_v<T, bool>       ? 'b'
                : std::is_floating_point_v<T> ? 'f'
                : std::is_signed_v<T>         ? 'i'
                                              : 'u';
    return std::string(1, sizeof(T) == 1 ? '|' : '<') + kind + std::to_string(sizeof(T));
  }

  // A typed view of the elements (in the array's order); ValueError unless T is exactly
  // the array's element type.
  template <class T>
  std::span<const T> view() const {
    check_view(descr_of<T>());
    return {reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T)};
  }
  template <class T>
  std::span<T> view() {
    check_view(descr_of<T>());
    return {reinterpret_cast<T*>(data.data()), data.size() / sizeof(T)};
  }

  // Built from values in C order; without a shape the array is 1-D.
  template <class T>
  static NpyArray from(const std::vector<T>& values, std::vector<size_t> shape) {
    if constexpr (std::is_same_v<T, bool>) {
      std::vector<uint8_t> bytes(values.begin(), values.end());
      return from_bytes(descr_of<T>(), std::move(shape), bytes.data(), bytes.size());
    } else {
      return from_bytes(descr_of<T>(), std::move(shape), values.data(), values.size() * sizeof(T));
    }
  }
  template <class T>
  static NpyArray from(const std::vector<T>& values) {
    return from(values, {values.size()});
  }
  template <class T>
  static NpyArray scalar(T value) {
    return from(std::vector<T>{value}, {});
  }
  // Checks that the byte count fits dtype and shape (ValueError otherwise).
  static NpyArray from_bytes(std::string dtype, std::vector<size_t> shape, const void* bytes,
                             size_t nbytes);

  // Fixed-width unicode ('<U<n>', n the longest text in code points, at least 1) from UTF-8
  // texts; ValueError for invalid UTF-8 or a NUL character.
  static NpyArray from_strings(const std::vector<std::string>& texts, std::vector<size_t> shape);
  static NpyArray from_strings(const std::vector<std::string>& texts) {
    return from_strings(texts, {texts.size()});
  }
  // The texts of a unicode array as UTF-8 (trailing NULs dropped, as numpy does).
  std::vector<std::string> strings() const;

  // Numeric or bool elements converted, in the array's order (ValueError for text).
  std::vector<double> to_doubles() const;
  // Integer or bool elements (ValueError for floats, text, or a uint64 above the range).
  std::vector<long long> to_ints() const;

 private:
  void check_view(const std::string& want) const;
};

// IEEE half precision ("<f2" elements): rounded to nearest even, overflow to infinity,
// NaN kept (numpy's astype(float16)); and back, exactly.
std::uint16_t float_to_half(float f);
float half_to_float(std::uint16_t h);
// float_to_half over n values, with the processor's conversion instructions where it has
// them (the same bits either way).
void floats_to_halves(const float* src, std::uint16_t* dst, size_t n);

// Members in archive order, keyed as numpy does (member "name.npy" is key "name").
using NpzArchive = std::vector<std::pair<std::string, NpyArray>>;

// Reads a .npz archive (stored or deflate members, ZIP64, NPY versions 1.0, 2.0 and 3.0).
// OSError for a file that cannot be opened; ValueError for damaged or foreign content
// (not a zip, a CRC mismatch, a member that is not an .npy array, an unsupported or
// object dtype, duplicate keys).
NpzArchive read_npz(const std::string& path);

// An archive opened once and read member by member (by name), for readers that look at a
// few entries first and decide whether to read the rest. The constructor raises OSError for
// a file that cannot be opened and ValueError for one that is no archive; `get` raises
// KeyError for an absent member and ValueError for a damaged one.
class NpzReader {
 public:
  explicit NpzReader(const std::string& path);
  ~NpzReader();
  NpzReader(const NpzReader&) = delete;
  NpzReader& operator=(const NpzReader&) = delete;
  bool has(const std::string& key) const;
  NpyArray get(const std::string& key) const;
  // The keys of the .npy members, in archive order.
  const std::vector<std::string>& keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes an uncompressed .npz archive (ZIP64 where sizes, offsets or the member count need
// it, or everywhere with force_zip64) to a temporary name in the target's folder, then
// renames it over the target, so a reader never sees a half-written archive. ValueError
// for an invalid array or duplicate keys, OSError when the file cannot be written.
// Temporaries left by a writer that was killed ("<path>.<pid>.<n>.tmp" of a process that
// no longer runs) are removed first.
void write_npz(const std::string& path, const NpzArchive& archive, bool force_zip64 = false);

// An array to write whose element bytes stay with the caller: write_npz_views reads them in
// place, so they must live, unchanged, until it returns.
struct NpyView {
  std::string dtype;
  std::vector<size_t> shape;  // empty: a 0-d array
  const void* data = nullptr;
  size_t nbytes = 0;
  bool fortran = false;
  // When set, the element bytes are made as they are written instead of read from `data`:
  // fill(offset, n, out) puts bytes [offset, offset + n) into out. Pieces come in order,
  // each offset a multiple of 64; out is 64-byte aligned.
  std::function<void(size_t offset, size_t n, uint8_t* out)> fill;
  static NpyView of(const NpyArray& a) { return {a.dtype, a.shape, a.data.data(), a.data.size(), a.fortran, {}}; }
};
using NpzViews = std::vector<std::pair<std::string, NpyView>>;

// write_npz for arrays the caller holds: the same archive bytes, without copying them.
void write_npz_views(const std::string& path, const NpzViews& members, bool force_zip64 = false);

// Removes write_npz's temporaries of `path` whose writing process no longer runs; returns
// how many. Files of live processes and of other naming are left.
int remove_stale_temporaries(const std::string& path);

// One .npy file's bytes (header and data) and back, for members and tests.
std::vector<uint8_t> npy_bytes(const NpyArray& a);
NpyArray parse_npy(std::span<const uint8_t> bytes);

}  // namespace velmora
