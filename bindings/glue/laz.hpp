#pragma once
// LAZ point records for engine readers that read plain LAS themselves: the host's LAZ
// back end (velmora.geodata.lidar's reader over laspy + lazrs, with its checks of the
// LASzip record and chunk table) decompresses the file block by block, so only one block
// is held at a time.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geodata/lidar/laz.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::glue {

// The records of the LAZ file `path` in blocks of at most `block` records of `rec` bytes
// each. Callable with or without the GIL: the source takes it for each block and to let
// the reader go. The back end's errors arrive as Python errors (the reader's LasError).
lidar::BlockSource laz_blocks(const std::string& path, uint64_t block, size_t rec);

// The host's LAZ decoder (laspy + lazrs) as the engine's LAZ reader drives it. Any error
// of the back end (its own, laspy's, a Rust panic, which is no Exception) becomes the
// reader's LasError `las_error` naming the file, raised from the original; an interrupt
// stays one. Every call, `close` and the destructor too, takes the interpreter lock itself
// (so the engine may let it go on any thread).
class [[gnu::visibility("hidden")]] PyLazDecoder final : public lidar::LazDecoder {
 public:
  PyLazDecoder(std::string path, nanobind::handle las_error);
  ~PyLazDecoder() override;
  PyLazDecoder(const PyLazDecoder&) = delete;
  PyLazDecoder& operator=(const PyLazDecoder&) = delete;

  void require() override;
  void open(const std::string& path, const std::string& record) override;
  std::vector<std::pair<uint64_t, uint64_t>> chunk_table(uint64_t offset) override;
  void start(uint64_t offset, bool parallel) override;
  void decompress(uint8_t* out, size_t bytes) override;
  // Lets the decoder and the file go.
  void close();

 private:
  [[noreturn]] void failed(nanobind::python_error& e) const;
  [[noreturn]] void raise_from(const std::string& msg, nanobind::handle cause) const;

  struct State;  // the Python objects in use
  std::unique_ptr<State> s_;
};

}  // namespace velmora::glue
