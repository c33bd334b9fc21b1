// The fused cloud's PLY file: one packed buffer, written whole under a temporary name.
#include <cstring>

#include "base/errors.hpp"
#include "base/textfile.hpp"
#include "dense/tolvane/finish.hpp"

namespace velmora::tolvane {

std::string points_ply_bytes(const Eigen::Ref<const Points3>& xyz,
                             const Eigen::Ref<const meshing::Colors>& rgb) {
  // Checked first because the loop below indexes rgb by the row count of xyz.
  if (xyz.rows() != rgb.rows())
    throw ValueError("xyz and rgb differ in rows: " + std::to_string(xyz.rows()) + " and " +
                     std::to_string(rgb.rows()));
  const size_t n = (size_t)xyz.rows();
  std::string out =
      "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
      "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
      "property uchar green\nproperty uchar blue\nend_header\n";
  const size_t head = out.size();
  // Each vertex takes 15 bytes with no padding, 12 for three floats and 3 for the colour, so two
  // points add 30 bytes to the header.
  out.resize(head + 15 * n);
  // Taken after the resize, which may move the buffer and leave an earlier pointer dangling.
  char* p = out.data() + head;
  static_assert(sizeof(float) == 4);
  for (size_t i = 0; i < n; ++i, p += 15) {
    // Little-endian hosts only (x86-64, arm64), as every platform the system runs on.
    const float v[3] = {(float)xyz((Eigen::Index)i, 0), (float)xyz((Eigen::Index)i, 1),
                        (float)xyz((Eigen::Index)i, 2)};
    // Records of 15 bytes leave most floats unaligned, so the bytes are copied rather than stored
    // through a float pointer.
    std::memcpy(p, v, 12);
    for (int k = 0; k < 3; ++k) p[12 + k] = (char)rgb((Eigen::Index)i, k);
  }
  return out;
}

void write_points_ply(const std::string& path, const Eigen::Ref<const Points3>& xyz,
                      const Eigen::Ref<const meshing::Colors>& rgb) {
  write_file_replace(path, points_ply_bytes(xyz, rgb));
}

}  // namespace velmora::tolvane
