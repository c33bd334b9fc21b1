/*
 * Runs PatchMatch depth estimation on one OpenCL device. The constructor checks the views, builds
 * the program and picks a memory mode: either all greys go to the device once, or each call packs
 * just the reference and its sources. `depth_map` turns the chosen views into camera, offset and
 * relative-pose tables, launches one initialisation and the alternating half-iterations, then
 * reads depth, normal and cost back. Calls share the queue, the kernel objects and the view list,
 * so they must not overlap on one engine; the buffer counter is shared by all engines and is
 * therefore atomic.
 */
#include "dense/sorvil/engine.hpp"

#include <Eigen/Dense>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/errors.hpp"
#include "platform/gpu/opencl.hpp"

namespace velmora::sorvil {

namespace {

std::atomic<long long> g_live{0};

// A device buffer counted while it lives.
struct Buf {
  cl::Buffer b;
  Buf(const cl::Context& ctx, cl_mem_flags flags, size_t bytes, const void* host = nullptr) {
    // The count rises only once the buffer exists. If creation throws, the destructor does not run
    // for this object, so the count stays balanced.
    b = cl::Buffer(ctx, flags, bytes, const_cast<void*>(host));
    ++g_live;
  }
  // A copy would hold the same device buffer and lower the count a second time when destroyed.
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() {
    if (b()) --g_live;
  }
};

std::string view_name(int key) { return "view " + std::to_string(key); }

// The grey image a kernel may read whole: int16, one channel, the view's own (h, w),
// continuous rows.
void check_gray(int key, const View& v) {
  const cv::Mat& g = v.gray;
  if (g.empty()) throw ValueError(view_name(key) + " has no grey image");
  if (g.type() != CV_16SC1) throw ValueError(view_name(key) + ": the grey image must be int16");
  // Later copies take w * h values from the image's first row, so a view size that disagrees with
  // the matrix would read past its end or pack the wrong pixels.
  if (v.w < 1 || v.h < 1 || g.rows != v.h || g.cols != v.w)
    throw ValueError(view_name(key) + ": the grey image is " + std::to_string(g.rows) + " x " +
                     std::to_string(g.cols) + ", the view " + std::to_string(v.h) + " x " +
                     std::to_string(v.w));
  // Rows with padding between them would break the single memcpy that copies the whole image.
  if (!g.isContinuous()) throw ValueError(view_name(key) + ": the grey image must be contiguous");
}

constexpr unsigned long long kMaxPixels = 1ull << 31;  // kernel offsets are int32

}  // namespace

long long live_buffers() { return g_live.load(); }

bool choose_windowed(unsigned long long total_px, unsigned long long biggest_px, bool forced,
                     unsigned long long global_mem_size, unsigned long long max_mem_alloc_size,
                     long long max_src) {
  const long double gmem = (long double)global_mem_size;
  const unsigned long long total = 2 * total_px;
  const bool full_ok = (long double)total <= 0.6L * gmem && total <= max_mem_alloc_size &&
                       total_px < kMaxPixels;
  if (!forced && full_ok) return false;
  // Worst case for one launch: the reference and each of its max_src sources are all taken to be
  // as large as the biggest view.
  const long double need = (long double)(max_src + 1) * 2.0L * (long double)biggest_px;
  if (need > 0.5L * gmem || need > (long double)max_mem_alloc_size) throw MemoryError(kNoFit);
  return true;
}

// `index` maps a key to its position in `views`, which keeps its length and order after
// construction, so positions stay valid when `set_view` replaces an entry. `off` and `offset` hold
// the same numbers, one in view order for callers and one for lookup by key.
struct Engine::Impl {
  gpu::Device device;
  cl::Device dev;
  cl::Context ctx;
  cl::CommandQueue q;
  cl::Program prg;
  cl::Kernel k_init, k_init_from, k_iter;
  std::vector<std::pair<int, View>> views;
  std::unordered_map<int, size_t> index;
  std::vector<std::pair<int, long long>> off;
  std::unordered_map<int, long long> offset;
  bool windowed = false;
  long long wstep = 2;
  // Engaged in full mode only; windowed calls make their own buffer.
  std::optional<Buf> imgs;

  const View& at(int key) const {
    auto it = index.find(key);
    if (it == index.end()) throw KeyError(std::to_string(key));
    return views[it->second].second;
  }
};

Engine::Engine(const gpu::Device& device, std::vector<std::pair<int, View>> views,
               const Settings& s, bool stream, long long wstep)
    : impl_(std::make_unique<Impl>()) {
  s.Check();
  if (views.empty()) throw ValueError("Engine needs at least one view");
  if (wstep < 1) throw ValueError("wstep must be at least 1, got " + std::to_string(wstep));
  Impl& m = *impl_;
  unsigned long long total = 0, biggest = 0;
  for (size_t k = 0; k < views.size(); ++k) {
    const auto& [key, v] = views[k];
    check_gray(key, v);
    // `emplace` refuses a key already present, which is how duplicates are found.
    if (!m.index.emplace(key, k).second) throw ValueError(view_name(key) + " is given twice");
    const unsigned long long px = (unsigned long long)v.w * (unsigned long long)v.h;
    total += px;
    biggest = std::max(biggest, px);
  }
  m.device = device;
  m.wstep = wstep;
  m.dev = gpu::cl_device(device);
  try {
    m.ctx = gpu::context(m.dev);
    m.q = cl::CommandQueue(m.ctx, m.dev);
    // The window step is compiled into the program as a macro, so another step needs another
    // engine.
    m.prg = gpu::program(m.dev, s.KERNEL, "-DWSTEP=" + std::to_string(wstep) + " -cl-mad-enable");
    m.k_init = cl::Kernel(m.prg, "sorvil_init");
    m.k_init_from = cl::Kernel(m.prg, "sorvil_init_from");
    m.k_iter = cl::Kernel(m.prg, "sorvil_iter");
    const bool forced = stream || env_windowed();
    m.windowed = choose_windowed(total, biggest, forced, device.global_mem_size,
                                 device.max_mem_alloc_size, s.MAX_SRC);
    // Moved only after the sizes are summed and the mode is chosen. `index` stores positions, not
    // pointers, so the move leaves it valid.
    m.views = std::move(views);
    if (!m.windowed) {
      // Host-side staging: the greys are laid end to end and the position of each is recorded.
      // Views of 4 x 3 and 2 x 2 pixels get offsets 0 and 12 in a buffer of 16 values. The vector
      // may go afterwards because CL_MEM_COPY_HOST_PTR copies it at creation.
      std::vector<int16_t> all((size_t)total);
      long long pos = 0;
      for (const auto& [key, v] : m.views) {
        m.off.emplace_back(key, pos);
        m.offset[key] = pos;
        std::memcpy(all.data() + pos, v.gray.ptr<int16_t>(), (size_t)v.w * v.h * sizeof(int16_t));
        pos += (long long)v.w * v.h;
      }
      m.imgs.emplace(m.ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, all.size() * sizeof(int16_t),
                        all.data());
      // The device holds the pixels now; the caller's may go.
      for (auto& kv : m.views) kv.second.gray.release();
    }
  } catch (const cl::Error& e) {
    gpu::rethrow_cl(e);
  }
}

Engine::~Engine() {
  if (impl_) {
    try {
      // Waits for queued work before the members are released. An exception leaving a destructor
      // would end the program, so errors are swallowed.
      impl_->q.finish();
    } catch (...) {}
  }
}

bool Engine::windowed() const { return impl_->windowed; }
bool Engine::stream() const { return impl_->windowed; }
long long Engine::wstep() const { return impl_->wstep; }
const gpu::Device& Engine::device() const { return impl_->device; }
const std::vector<std::pair<int, long long>>& Engine::off() const { return impl_->off; }
const std::vector<std::pair<int, View>>& Engine::views() const { return impl_->views; }

void Engine::set_view(int key, View v) {
  Impl& m = *impl_;
  auto it = m.index.find(key);
  if (it == m.index.end()) throw KeyError(std::to_string(key));
  View& cur = m.views[it->second].second;
  if (!m.windowed) {
    // The uploaded pixels stay: only a view of the uploaded size can use them.
    if (v.w != cur.w || v.h != cur.h)
      throw ValueError(view_name(key) + ": the size differs from the grey image on the device");
  }
  // In windowed mode the new grey is accepted unchecked here; `depth_map` checks it when the view
  // is next used. In full mode it is dropped at once, so the call changes the camera but not the
  // pixels.
  cur = std::move(v);
  if (!m.windowed) cur.gray.release();
}

DepthMap Engine::depth_map(int ref, const std::vector<int>& srcs, double dmin, double dmax,
                           long long iters, unsigned int seed, const DepthInit* init) {
  Impl& m = *impl_;
  // Every check before device work.
  const View& vr = m.at(ref);
  // Pointers into `views`, valid for the whole call because nothing here resizes or replaces its
  // entries.
  std::vector<const View*> sv;
  for (int j : srcs) sv.push_back(&m.at(j));
  if (srcs.size() > (size_t)kNsMax)
    throw ValueError("at most " + std::to_string(kNsMax) + " sources, got " +
                     std::to_string(srcs.size()));
  for (int j : srcs)
    if (j == ref) throw ValueError(view_name(ref) + " is its own source");
  // Greys are checked again because `set_view` may have replaced one since construction. In full
  // mode they have been released, so the same check would reject every view.
  if (m.windowed) {
    check_gray(ref, vr);
    for (size_t k = 0; k < srcs.size(); ++k) check_gray(srcs[k], *sv[k]);
  }
  const int w = vr.w, h = vr.h;
  const size_t n = (size_t)w * (size_t)h;
  std::vector<float> d0, n0;
  if (init) {
    if (init->depth_n != n || init->normal_n != 3 * n)
      throw ValueError("init must hold a depth (" + std::to_string(h) + ", " + std::to_string(w) +
                       ") and normals (" + std::to_string(h) + ", " + std::to_string(w) + ", 3)");
    // Copied so that the cleaning below leaves the caller's maps untouched.
    d0.assign(init->depth, init->depth + n);
    n0.assign(init->normal, init->normal + 3 * n);
    // Non-finite starting values would pass the kernel's range tests: start at random.
    for (size_t k = 0; k < n; ++k)
      if (!std::isfinite(d0[k]) || !std::isfinite(n0[3 * k]) || !std::isfinite(n0[3 * k + 1]) ||
          !std::isfinite(n0[3 * k + 2])) {
        // One bad component resets the whole pixel. Depth 0 is the value that asks for a random
        // start, and the normal becomes a finite unit vector so that no NaN reaches the device.
        d0[k] = 0.0f;
        n0[3 * k] = n0[3 * k + 1] = 0.0f;
        n0[3 * k + 2] = -1.0f;
      }
  }
  const int ns = (int)srcs.size();
  // Slot 0 is the reference and slot k is source k - 1. `keys`, `offs`, `cam` and `vi` follow this
  // same order.
  std::vector<const View*> all{&vr};
  all.insert(all.end(), sv.begin(), sv.end());
  std::vector<int> keys{ref};
  keys.insert(keys.end(), srcs.begin(), srcs.end());

  std::vector<long long> offs(all.size());
  std::vector<int16_t> window;
  if (m.windowed) {
    unsigned long long pos = 0;
    for (size_t k = 0; k < all.size(); ++k) {
      offs[k] = (long long)pos;
      pos += (unsigned long long)all[k]->w * (unsigned long long)all[k]->h;
    }
    // Tested before the window is allocated; it also keeps each offset within the 32-bit integers
    // written to `vi`.
    if (pos >= kMaxPixels) throw MemoryError(kNoFit);
    window.resize((size_t)pos);
    for (size_t k = 0; k < all.size(); ++k)
      std::memcpy(window.data() + offs[k], all[k]->gray.ptr<int16_t>(),
                  (size_t)all[k]->w * all[k]->h * sizeof(int16_t));
  } else {
    for (size_t k = 0; k < all.size(); ++k) offs[k] = m.offset.at(keys[k]);
  }

  std::vector<float> cam(4 * all.size());
  std::vector<cl_int> vi(3 * all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    const View& v = *all[k];
    cam[4 * k] = (float)v.fx();
    cam[4 * k + 1] = (float)v.fy();
    cam[4 * k + 2] = (float)v.cx();
    cam[4 * k + 3] = (float)v.cy();
    vi[3 * k] = (cl_int)offs[k];
    vi[3 * k + 1] = v.w;
    vi[3 * k + 2] = v.h;
  }
  // Twelve floats per source: a row-major 3 x 3 rotation, then a translation. At least one entry
  // is kept because OpenCL refuses a buffer of size zero; with no sources the kernels are told a
  // count of 0.
  std::vector<float> rel(12 * (size_t)std::max(ns, 1), 0.0f);
  for (int j = 0; j < ns; ++j) {
    const View& vs = *sv[(size_t)j];
    // Taking world = Rcw x + C for both cameras, a point x in the reference frame becomes R x + t
    // in the source frame. With identity rotations, the reference at (0, 0, 0) and the source at
    // (1, 0, 0), t is (-1, 0, 0). The centres are subtracted in double before narrowing to float,
    // so large coordinates do not cost precision.
    const Eigen::Matrix3d R = vs.Rcw().transpose() * vr.Rcw();
    const Eigen::Vector3d t = vs.Rcw().transpose() * (vr.C() - vs.C());
    float* r = rel.data() + 12 * (size_t)j;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) r[3 * a + b] = (float)R(a, b);
    for (int a = 0; a < 3; ++a) r[9 + a] = (float)t(a);
  }

  DepthMap out;
  out.w = w;
  out.h = h;
  try {
    // Declared so that they are released in the order tables, results, window; the
    // queue is finished (by `drain`) before any of them goes.
    std::optional<Buf> win_buf;
    if (m.windowed)
      win_buf.emplace(m.ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                         window.size() * sizeof(int16_t), window.data());
    const cl::Buffer& img = m.windowed ? win_buf->b : m.imgs->b;
    Buf cost_b(m.ctx, CL_MEM_READ_WRITE, 4 * n);
    Buf nrm_b(m.ctx, CL_MEM_READ_WRITE, 12 * n);
    Buf depth_b(m.ctx, CL_MEM_READ_WRITE, 4 * n);
    Buf rel_b(m.ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, rel.size() * 4, rel.data());
    Buf vi_b(m.ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, vi.size() * 4, vi.data());
    Buf cam_b(m.ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, cam.size() * 4, cam.data());
    // Declared after the buffers, so it is destroyed first, on a normal exit and when a later call
    // throws.
    struct Drain {
      cl::CommandQueue& q;
      ~Drain() {
        try {
          q.finish();
        } catch (...) {}
      }
    } drain{m.q};

    // Both the initialisation and iteration kernels take these first ten arguments; those from
    // index 10 on differ, and the seed is at 10 in one and 13 in the other.
    auto common = [&](cl::Kernel& k) {
      k.setArg(0, img);
      k.setArg(1, cam_b.b);
      k.setArg(2, vi_b.b);
      k.setArg(3, rel_b.b);
      k.setArg(4, (cl_int)ns);
      k.setArg(5, depth_b.b);
      k.setArg(6, nrm_b.b);
      k.setArg(7, cost_b.b);
      k.setArg(8, (cl_float)dmin);
      k.setArg(9, (cl_float)dmax);
    };
    const cl::NDRange global((size_t)w, (size_t)h);
    // A starting map selects the kernel that begins from the depth and normal buffers, so these
    // are filled before it is launched.
    cl::Kernel& k0 = init ? m.k_init_from : m.k_init;
    if (init) {
      m.q.enqueueWriteBuffer(depth_b.b, CL_TRUE, 0, 4 * n, d0.data());
      m.q.enqueueWriteBuffer(nrm_b.b, CL_TRUE, 0, 12 * n, n0.data());
    }
    common(k0);
    k0.setArg(10, (cl_uint)seed);
    m.q.enqueueNDRangeKernel(k0, cl::NullRange, global, cl::NullRange);
    common(m.k_iter);
    // Each iteration launches colour 0, then colour 1, so 6 iterations make 12 launches, and zero
    // or fewer leave the initialised maps as the result. Arguments can change between launches
    // because OpenCL captures their values when a kernel is enqueued.
    for (long long it = 0; it < iters; ++it)
      for (int color = 0; color < 2; ++color) {
        m.k_iter.setArg(10, (cl_int)color);
        m.k_iter.setArg(11, (cl_int)it);
        m.k_iter.setArg(12, (cl_int)iters);
        m.k_iter.setArg(13, (cl_uint)seed);
        m.q.enqueueNDRangeKernel(m.k_iter, cl::NullRange, global, cl::NullRange);
      }
    out.depth.resize(n);
    out.normal.resize(3 * n);
    out.cost.resize(n);
    // These reads block, and the queue runs in order, so the first one also waits for every launch
    // before it.
    m.q.enqueueReadBuffer(depth_b.b, CL_TRUE, 0, 4 * n, out.depth.data());
    m.q.enqueueReadBuffer(nrm_b.b, CL_TRUE, 0, 12 * n, out.normal.data());
    m.q.enqueueReadBuffer(cost_b.b, CL_TRUE, 0, 4 * n, out.cost.data());
    m.q.finish();
  } catch (const cl::Error& e) {
    gpu::rethrow_cl(e);
  }
  return out;
}

}  // namespace velmora::sorvil
