#pragma once
// A texture result as files: an OBJ model with its material library and JPEG pages, and
// a compact package for a web viewer. Every file goes to a temporary name and is renamed
// over its target; the OBJ and the JSON come last, so a model that looks whole is whole.
#include <Eigen/Core>

#include <string>
#include <vector>

#include "dense/texturing/settings.hpp"
#include "dense/texturing/texture.hpp"

namespace velmora::texturing {

// The folder joined with a file name as the platform's path join does.
std::string path_join(const std::string& folder, const std::string& name);

// ValueError unless pos and uv hold three rows per face and every page is a uint8 BGR
// image: checked before anything is written.
void check_result(const TextureResult& tex);

struct ObjFiles {
  std::string obj, mtl;
  std::vector<std::string> pages;  // file names without folder
};

// name_kc<k>.jpg per page (JPEG quality jpg_quality), name.mtl (one material per page)
// and name.obj: vertices merged on keys round(x / 0.0001) in ascending key order with the
// first corner's coordinates + origin ("%.3f"), texture coordinates (u, 1 - v) merged on
// round(1e6 x) ("%.6f"), faces grouped by page under "usemtl kc<k>". OSError (naming the
// file) when the folder or a file cannot be written or a page cannot be encoded.
ObjFiles write_obj(const std::string& folder, const TextureResult& tex,
                   const Eigen::Vector3d& origin = Eigen::Vector3d::Zero(),
                   const std::string& name = "luoi", int jpg_quality = 90);

// name.bin (per corner x - cx, z - cz, -(y - cy), then u, v; little-endian float32),
// name_<k>.jpg (pages reduced to s.VIEW_MAX_PX pixels in all and 4096 a side, quality
// 88) and name.json (as Python's json.dumps writes it); returns the JSON path.
// ValueError for a result without faces.
std::string viewer_pack(const std::string& folder, const TextureResult& tex,
                        const std::string& name, const Settings& s);

}  // namespace velmora::texturing
