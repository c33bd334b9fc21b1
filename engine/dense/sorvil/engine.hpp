#pragma once
// The PatchMatch depth engine of one OpenCL device: the program built with a window step,
// its own in-order queue, and the grey images of the working views, uploaded once (full
// mode) or per reference with its sources (windowed mode). One thread uses an engine at a
// time; engines on different devices run side by side and share the views.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dense/sorvil/settings.hpp"
#include "dense/sorvil/view.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::sorvil {

// Most sources one launch may use (the kernels' per-pixel cost list).
constexpr int kNsMax = 16;
// Message of the memory error when not even one reference's window fits the device.
inline constexpr const char* kNoFit = "anh khong vua bo nho GPU";

// The memory mode for grey images of `total_px` pixels in all, the largest `biggest_px`,
// on a device of the given sizes (bytes): false for full mode, true for windowed. Full
// mode needs the images (2 bytes a pixel) within 0.6 of the global memory and one
// allocation, and fewer than 2^31 pixels (the kernels' offsets are 32-bit). Windowed
// mode (forced, or when full mode does not fit) needs max_src + 1 of the largest image
// within half the global memory and one allocation, equality fitting; else MemoryError.
bool choose_windowed(unsigned long long total_px, unsigned long long biggest_px, bool forced,
                     unsigned long long global_mem_size, unsigned long long max_mem_alloc_size,
                     long long max_src);

struct DepthMap {
  int w = 0, h = 0;
  std::vector<float> depth;   // (h, w), 0 in the margin
  std::vector<float> normal;  // (h, w, 3), reference camera frame, (0, 0, -1) in the margin
  std::vector<float> cost;    // (h, w), 0 to 2
};

// A starting map for the reference: depth (h, w) and normals (h, w, 3), row-major. A
// depth of 0 or less, or a non-finite depth or normal, starts at random.
struct DepthInit {
  const float* depth = nullptr;
  size_t depth_n = 0;
  const float* normal = nullptr;
  size_t normal_n = 0;
};

class Engine {
 public:
  // `views` in the mapping's order (keys unique). `stream` forces windowed mode; without
  // it VELMORA_SORVIL_WINDOWED="1" does. Every view needs its int16 grey of its own
  // (h, w), checked before any device work (ValueError naming the view), as are an empty
  // view list and a window step below 1. Build and allocation errors raise.
  Engine(const gpu::Device& device, std::vector<std::pair<int, View>> views, const Settings& s,
         bool stream = false, long long wstep = 2);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool windowed() const;
  // After construction always equal to windowed().
  bool stream() const;
  long long wstep() const;
  const gpu::Device& device() const;
  // Full mode: element offset of each view's grey image in the uploaded buffer, in the
  // views' order; windowed: empty.
  const std::vector<std::pair<int, long long>>& off() const;
  // The views as the engine reads them.
  const std::vector<std::pair<int, View>>& views() const;
  // Replaces the camera and grey of the view under `key` (KeyError when absent). A full
  // engine keeps its uploaded pixels: the new grey must have the uploaded size.
  void set_view(int key, View v);

  // Depth, normal and cost of reference `ref` against `srcs` within [dmin, dmax]: one
  // initialisation and 2 iters half-iterations on the device, one read-back. KeyError for
  // an index the engine lacks; ValueError, before any device work, for more than 16
  // sources, a source equal to the reference, a grey image not of its view's size or a
  // starting map of other sizes. Every buffer the call makes is released on every path.
  DepthMap depth_map(int ref, const std::vector<int>& srcs, double dmin, double dmax,
                     long long iters = 6, unsigned int seed = 1,
                     const DepthInit* init = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Device buffers held now by engines and their calls (all released when none runs).
long long live_buffers();

}  // namespace velmora::sorvil
