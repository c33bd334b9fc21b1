#pragma once
// One input through the array readers: as one .npy member and as an .npz archive.
#include <span>

#include "memfile.hpp"
#include "base/errors.hpp"
#include "base/npz.hpp"

namespace velmora::fuzz {

inline int npz_one(const uint8_t* data, size_t size) {
  try {
    (void)parse_npy(std::span<const uint8_t>(data, size));
  } catch (const velmora::Error&) {}
  MemFile m(data, size);
  if (!m.ok()) return 0;
  try {
    (void)read_npz(m.path());
  } catch (const velmora::Error&) {}
  return 0;
}

}  // namespace velmora::fuzz
