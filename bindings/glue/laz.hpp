#pragma once
// LAZ point records for engine readers that read plain LAS themselves: the host's LAZ
// back end (velmora.geodata.lidar's reader over laspy + lazrs, with its checks of the
// LASzip record and chunk table) decompresses the file block by block, so only one block
// is held at a time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "geodata/lidar/survey.hpp"

namespace velmora::glue {

// The records of the LAZ file `path` in blocks of at most `block` records of `rec` bytes
// each. Callable with or without the GIL: the source takes it for each block and to let
// the reader go. The back end's errors arrive as Python errors (the reader's LasError).
lidar::BlockSource laz_blocks(const std::string& path, uint64_t block, size_t rec);

}  // namespace velmora::glue
