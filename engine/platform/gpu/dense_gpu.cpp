/*
 * Computes a tile's cost volume over height levels on an OpenCL device. The constructor compiles
 * the kernels, uploads per-camera tables and places the grey images, either all at fixed offsets
 * or in a limited set of slots refilled per tile. Each tile_volume() call checks its input, takes
 * the lock and lets run() drop views too close to the ground, page in images, queue projection,
 * cost, box and optional path kernels, and read the result back. Buffers, kernel arguments and
 * slot tables are shared between calls, so tiles run one at a time.
 */
#include "platform/gpu/dense_gpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/errors.hpp"
#include "platform/gpu/kernels.hpp"
#include "platform/gpu/opencl.hpp"

namespace velmora::gpu {

namespace {

// A device buffer that grows to the largest size asked of it.
struct Grow {
  cl::Buffer buf;
  size_t cap = 0;
  cl::Buffer& at_least(const cl::Context& ctx, size_t bytes) {
    // OpenCL refuses a buffer of zero bytes, hence the floor of 16. Growing does not carry the old
    // contents over, so each tile has to fill again whatever it reads.
    bytes = std::max<size_t>(bytes, 16);
    if (bytes > cap) {
      buf = cl::Buffer();
      buf = cl::Buffer(ctx, CL_MEM_READ_WRITE, bytes);
      cap = bytes;
    }
    return buf;
  }
};

// Work-items per group along a kernel's first axis.
constexpr size_t kGroup = 64;

// Widened before multiplying, so that a large image does not overflow int.
size_t image_floats(const GrayImage& g) { return (size_t)g.rows * (size_t)g.cols; }

}  // namespace

void Settings::Check() const {
  if (MEM_BUDGET < 0) throw ValueError("MEM_BUDGET must be 0 or a number of bytes");
  if (!FAULT.empty() && FAULT != "build" && FAULT != "tile")
    throw ValueError("FAULT must be \"\", \"build\" or \"tile\"");
}

struct DenseGPU::Impl {
  std::string name;
  std::vector<Camera> cams;
  std::vector<GrayImage> gray;
  std::vector<double> levels;
  Settings s;
  bool fp64 = false;

  cl::Device device;
  cl::Context ctx;
  cl::CommandQueue q;
  cl::Program prog;
  cl::Kernel k_project, k_cost, k_box, k_paths, k_sum;

  // Grey images: all of them at fixed offsets, or `slots` slots of `slot_floats`.
  cl::Buffer images;
  std::vector<unsigned long long> offset;  // per camera, floats; resident images only
  bool paged = false;
  long long slots = 0;
  size_t slot_floats = 0;
  std::vector<int> slot_cam;         // camera in each slot, -1 empty
  std::vector<long long> slot_tick;  // last tile that used the slot
  std::vector<int> cam_slot;         // slot of each camera, -1 none
  long long tick = 0;

  // Per camera, uploaded once: R, C and k = f sc (double); the per-level float32
  // scalars d wz, d a, d b; bx, by; the image's columns and rows.
  std::vector<double> camtab;
  cl::Buffer cam_buf, lv_buf, vb_buf, dim_buf;

  // Kept from tile to tile, so that a tile no larger than the earlier ones allocates nothing.
  Grow pz, A0, B0, W0, vidx, voff, cost, boxed, dirs, scratch, dtab, out;
  Traffic traffic;
  // Host data of the writes a tile queues without waiting: kept past a failing call
  // until its queue has drained.
  struct Staging {
    std::vector<cl_int> vix, tab;
    std::vector<cl_ulong> offs;
    std::vector<float> A0, B0, W0;
  } stage;
  // Held for a whole tile: kernel arguments, the growing buffers, the slot tables and `stage`
  // would be mixed up by two tiles at once.
  std::mutex mu;

  void build() {
    std::string src = kDenseKernels;
    // An #error line makes the real compiler fail, so the injected fault takes the same path as a
    // genuine build failure.
    if (s.FAULT == "build") src += "\n#error injected build failure\n";
    std::string opts;
    if (fp64) opts += "-DHAVE_FP64 ";
    const cl_device_fp_config fc = device.getInfo<CL_DEVICE_SINGLE_FP_CONFIG>();
    // Requested only when the device reports the capability, since a device without it rejects the
    // option and the build would fail.
    if (fc & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) opts += "-cl-fp32-correctly-rounded-divide-sqrt ";
    prog = program(device, src, opts);
    // Created only with double precision; without it run() computes the same three terms on the
    // host.
    if (fp64) k_project = cl::Kernel(prog, "project");
    k_cost = cl::Kernel(prog, "cost");
    k_box = cl::Kernel(prog, "box");
    k_paths = cl::Kernel(prog, "sgm_paths");
    k_sum = cl::Kernel(prog, "sgm_sum");
  }

  void camera_tables() {
    const size_t nc = cams.size(), nl = levels.size();
    // Thirteen doubles per camera: R row by row at 0 to 8, C at 9 to 11 and k at 12. A camera
    // without a grey image keeps zeros, and tile_volume() refuses it as a view.
    camtab.assign(nc * 13, 0.0);
    std::vector<float> lvt(std::max<size_t>(nc * nl * 3, 1)), vbt(std::max<size_t>(nc * 2, 1));
    std::vector<cl_int> dimt(std::max<size_t>(nc * 2, 1));
    for (size_t i = 0; i < nc; ++i) {
      if (!gray[i].data) continue;
      const Camera& cm = cams[i];
      const double sc = gray[i].sc, k = cm.f * sc;
      double* p = camtab.data() + 13 * i;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) p[3 * a + b] = cm.R(a, b);
      p[9] = cm.C.x();
      p[10] = cm.C.y();
      p[11] = cm.C.z();
      p[12] = k;
      // Camera coordinates are (P - C) R, so raising a ground point by d adds d times the third
      // row of R. That makes the level's effect a plain addition: looking straight down, R(2, 2)
      // is -1 and a level of 2 m takes 2 m off the depth.
      const double wz = cm.R(2, 2), ea = k * cm.R(2, 0), eb = k * cm.R(2, 1);
      for (size_t li = 0; li < nl; ++li) {
        const double d = levels[li];
        float* L = lvt.data() + (i * nl + li) * 3;
        L[0] = (float)(d * wz);
        L[1] = (float)(d * ea);
        L[2] = (float)(d * eb);
      }
      // Scales the principal point to grey pixels and moves it by half a pixel, so that whole
      // coordinates fall on pixel centres: cx = 403 at scale 0.5 gives 201.
      vbt[2 * i] = (float)(cm.cx * sc - 0.5);
      vbt[2 * i + 1] = (float)(cm.cy * sc - 0.5);
      dimt[2 * i] = gray[i].cols;
      dimt[2 * i + 1] = gray[i].rows;
    }
    auto make = [&](const void* data, size_t bytes) {
      return cl::Buffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, std::max<size_t>(bytes, 16),
                        const_cast<void*>(data));
    };
    std::vector<double> ct = camtab;
    ct.resize(std::max<size_t>(ct.size(), 2));
    cam_buf = make(ct.data(), ct.size() * sizeof(double));
    lv_buf = make(lvt.data(), lvt.size() * sizeof(float));
    vb_buf = make(vbt.data(), vbt.size() * sizeof(float));
    dim_buf = make(dimt.data(), dimt.size() * sizeof(cl_int));
  }

  // Rows are packed on the device without the host's stride gaps: one write when the image is
  // already contiguous, else one per row. The writes block, so the host pixels are no longer
  // needed by the queue once this returns.
  void upload(size_t at_float, const GrayImage& g) {
    const size_t bytes_row = (size_t)g.cols * sizeof(float);
    if (g.stride == (size_t)g.cols) {
      q.enqueueWriteBuffer(images, CL_TRUE, at_float * sizeof(float), bytes_row * g.rows, g.data);
    } else {
      for (int r = 0; r < g.rows; ++r)
        q.enqueueWriteBuffer(images, CL_TRUE, (at_float + (size_t)r * g.cols) * sizeof(float),
                             bytes_row, g.data + (size_t)r * g.stride);
    }
  }

  void place_images(const cl::Device& dev) {
    size_t total = 0, largest = 0;
    for (const GrayImage& g : gray)
      if (g.data) {
        total += image_floats(g);
        largest = std::max(largest, image_floats(g));
      }
    const unsigned long long mem = dev.getInfo<CL_DEVICE_GLOBAL_MEM_SIZE>();
    const unsigned long long max_alloc = dev.getInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>();
    // The images share a single buffer, so the device's limit for one allocation caps the budget,
    // however much memory is asked for.
    const unsigned long long budget = std::min<unsigned long long>(
        s.MEM_BUDGET > 0 ? (unsigned long long)s.MEM_BUDGET : mem / 2, max_alloc);
    // The largest value marks a camera with no image on the device.
    offset.assign(gray.size(), std::numeric_limits<unsigned long long>::max());
    cam_slot.assign(gray.size(), -1);
    // Images that all fit are laid end to end: one of 400 x 300 followed by another puts the
    // second at float 120000.
    if (total * sizeof(float) <= budget) {
      images = cl::Buffer(ctx, CL_MEM_READ_ONLY, std::max<size_t>(total, 4) * sizeof(float));
      size_t at = 0;
      for (size_t i = 0; i < gray.size(); ++i)
        if (gray[i].data) {
          upload(at, gray[i]);
          offset[i] = at;
          at += image_floats(gray[i]);
        }
      q.finish();
      // Drops this engine's hold on the host pixels. `data` stays set, but from here on it only
      // marks the camera as usable and must not be read.
      for (GrayImage& g : gray) g.keep.reset();
      return;
    }
    paged = true;
    slot_floats = largest;
    // Slots are as large as the largest image, so any image fits any slot. A budget of 100 MB with
    // a largest image of 30 MB gives 3 slots.
    slots = (long long)(budget / (largest * sizeof(float)));
    // A cost compares views with each other, and run() needs two of them, so a single slot could
    // not serve any tile.
    if (slots < 2)
      throw MemoryError("device memory holds " + std::to_string(slots) +
                        " grey images, at least 2 are needed");
    images = cl::Buffer(ctx, CL_MEM_READ_ONLY, (size_t)slots * slot_floats * sizeof(float));
    slot_cam.assign((size_t)slots, -1);
    // Tick -1 is older than any real tile, so empty slots are filled before an image is evicted.
    slot_tick.assign((size_t)slots, -1);
  }

  // Slots for the tile's views: those already held stay, the others take the slots
  // used longest ago. Returns the bytes uploaded.
  long long page_in(const std::vector<int>& views) {
    // Must hold before any eviction: with no more views than slots, a slot not needed by this tile
    // can be found for each missing view.
    if ((long long)views.size() > slots)
      throw RuntimeError("the tile needs " + std::to_string(views.size()) +
                         " photographs, the engine holds " + std::to_string(slots));
    ++tick;
    // The held views are stamped in a pass of their own, before anything is evicted. With slots
    // holding 5, 6 and 7 and a tile asking for 8 and 6, a single pass could throw out 6 to make
    // room for 8.
    for (int v : views)
      if (cam_slot[(size_t)v] >= 0) slot_tick[(size_t)cam_slot[(size_t)v]] = tick;
    long long bytes = 0;
    for (int v : views) {
      // Also covers a camera listed twice: the second time it is already in its slot.
      if (cam_slot[(size_t)v] >= 0) continue;
      size_t best = 0;
      for (size_t k = 1; k < slot_tick.size(); ++k)
        if (slot_tick[k] < slot_tick[best]) best = k;
      // The evicted camera loses both its slot and its offset, so that the two tables keep
      // agreeing with `slot_cam`.
      if (slot_cam[best] >= 0) {
        cam_slot[(size_t)slot_cam[best]] = -1;
        offset[(size_t)slot_cam[best]] = std::numeric_limits<unsigned long long>::max();
      }
      slot_cam[best] = v;
      slot_tick[best] = tick;
      cam_slot[(size_t)v] = (int)best;
      offset[(size_t)v] = best * slot_floats;
      upload(best * slot_floats, gray[(size_t)v]);
      bytes += (long long)(image_floats(gray[(size_t)v]) * sizeof(float));
    }
    return bytes;
  }

  // A launch over at least g0 x g1 x g2 work-items in groups of a fixed size along the
  // first axis (the kernels skip the work-items past their range), so that every tile
  // shape runs the same compiled work-group.
  void launch(cl::Kernel& k, size_t g0, size_t g1 = 1, size_t g2 = 1) {
    // The group shrinks when the device allows fewer than 64 work-items for this kernel.
    const size_t l0 = std::max<size_t>(
        1, std::min<size_t>(kGroup, k.getWorkGroupInfo<CL_KERNEL_WORK_GROUP_SIZE>(device)));
    // The global size must be a multiple of the group size: 100 work-items in groups of 64 become
    // 128, and the kernel has to ignore the last 28.
    const size_t r0 = (g0 + l0 - 1) / l0 * l0;
    q.enqueueNDRangeKernel(k, cl::NullRange, cl::NDRange(r0, g1, g2), cl::NDRange(l0, 1, 1));
  }

  // Waits for the commands already queued, whose host buffers a failing call is about to
  // free.
  void settle() {
    // A second error here is swallowed, because the caller is about to rethrow the first, which
    // tells what went wrong.
    try {
      q.finish();
    } catch (...) {}
  }

  std::vector<float> run(const std::vector<int>& views, double x0c, double y0c, double res,
                         const double* pz_h, int h, int w, double p1, double p2, long long win,
                         bool sgm, bool var, bool eight);
};

DenseGPU::DenseGPU(const Device& device, std::vector<Camera> cams, std::vector<GrayImage> gray,
                   std::vector<double> levels, const Settings& s)
    : impl_(std::make_unique<Impl>()) {
  s.Check();
  if (gray.size() > cams.size()) throw ValueError("grey images for cameras the record lacks");
  // Cameras past the end of the list get an entry without data, so `gray` and `cams` can share one
  // index.
  gray.resize(cams.size());
  for (const GrayImage& g : gray)
    if (g.data && (g.rows <= 0 || g.cols <= 0 || g.stride < (size_t)g.cols))
      throw ValueError("a grey image must be a non-empty 2-D float32 array");
  Impl& m = *impl_;
  m.name = device.name;
  m.cams = std::move(cams);
  m.gray = std::move(gray);
  m.levels = std::move(levels);
  m.s = s;
  // The order matters: build() reads `fp64` and the device, while the tables and images need the
  // context and the queue. OpenCL errors leave through rethrow_cl(), like those of a tile.
  try {
    const cl::Device& dev = cl_device(device);
    const std::string ext = dev.getInfo<CL_DEVICE_EXTENSIONS>();
    m.fp64 = s.DEVICE_FP64 && ext.find("cl_khr_fp64") != std::string::npos;
    m.device = dev;
    m.ctx = context(dev);
    m.q = cl::CommandQueue(m.ctx, dev);
    m.build();
    m.camera_tables();
    m.place_images(dev);
    m.q.finish();
  } catch (const cl::Error& e) {
    rethrow_cl(e);
  }
}

// Defined here, where Impl is complete, because the unique_ptr has to know how to destroy it.
DenseGPU::~DenseGPU() = default;

bool DenseGPU::paged() const { return impl_->paged; }
// With every image resident, this counts the cameras that have one.
long long DenseGPU::nslots() const {
  return impl_->paged ? impl_->slots
                      : (long long)std::count_if(impl_->gray.begin(), impl_->gray.end(),
                                                 [](auto& g) { return g.data; });
}
const std::string& DenseGPU::name() const { return impl_->name; }
Traffic DenseGPU::last_traffic() const { return impl_->traffic; }

std::vector<float> DenseGPU::tile_volume(const std::vector<int>& views, double x0c, double y0c,
                                         double res, const double* pz, int h, int w, double p1,
                                         double p2, long long win, bool sgm, bool var, bool eight) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (h <= 0 || w <= 0) throw ValueError("a tile needs at least one row and one column");
  if (win < 1) throw ValueError("the box window must be at least 1");
  // run() indexes cameras, offsets and slots with these numbers unchecked, so bad views are
  // refused here.
  for (int v : views)
    if (v < 0 || (size_t)v >= impl_->cams.size() || !impl_->gray[(size_t)v].data)
      throw ValueError("view " + std::to_string(v) + " has no grey image");
  try {
    return impl_->run(views, x0c, y0c, res, pz, h, w, p1, p2, win, sgm, var, eight);
  } catch (const cl::Error& e) {
    // Queued writes may still be reading the caller's `pz`, which could be freed as soon as the
    // exception leaves, so the queue is drained first.
    impl_->settle();
    rethrow_cl(e);
  } catch (...) {
    impl_->settle();
    throw;
  }
}

std::vector<float> DenseGPU::Impl::run(const std::vector<int>& views, double x0c, double y0c,
                                       double res, const double* pz_h, int h, int w, double p1,
                                       double p2, long long win, bool sgm, bool var, bool eight) {
  traffic = {};
  if (s.FAULT == "tile") {
    // The injected device fault, raised by the driver before anything is queued: a read
    // past the end of the images.
    float x = 0;
    q.enqueueReadBuffer(images, CL_TRUE, images.getInfo<CL_MEM_SIZE>(), sizeof x, &x);
  }
  const size_t n = (size_t)h * (size_t)w, nl = levels.size();
  // The depth guard, in double as on the processor: a view is kept when every cell lies
  // more than 1 m in front of it at every level.
  std::vector<int> kept;
  for (int i : views) {
    const Camera& cm = cams[(size_t)i];
    double wmin = std::numeric_limits<double>::infinity();
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const double dx = (x0c + (double)c * res) - cm.C.x();
        const double dy = (y0c - (double)r * res) - cm.C.y();
        const double dz = pz_h[(size_t)r * w + c] - cm.C.z();
        wmin = std::min(wmin, dx * cm.R(0, 2) + dy * cm.R(1, 2) + dz * cm.R(2, 2));
      }
    // Depth changes linearly with the level, so its smallest value is at one end of ascending or
    // descending levels and two checks are enough. A nearest depth of 10 m, wz = -1 and levels
    // from -8 to 8 leave 2 m, and the view is kept. An empty level list is caught before front()
    // is called.
    const double wz = cm.R(2, 2);
    if (nl == 0 || !(wmin + std::min(levels.front() * wz, levels.back() * wz) > 1.0)) continue;
    kept.push_back(i);
  }
  // One view has nothing to be compared with: every cell gets the cost 2 at every level, and no
  // kernel runs.
  if (kept.size() < 2) return std::vector<float>(nl * n, 2.0f);
  const int nv = (int)kept.size();
  // Done after the depth guard, so that dropped views take no slot, and before the offsets are
  // collected, since paging changes them.
  if (paged) traffic.to_device += page_in(kept);

  std::vector<cl_int>& vix = stage.vix;
  std::vector<cl_ulong>& offs = stage.offs;
  vix.assign((size_t)nv, 0);
  offs.assign((size_t)nv, 0);
  for (int v = 0; v < nv; ++v) {
    vix[(size_t)v] = kept[(size_t)v];
    offs[(size_t)v] = offset[(size_t)kept[(size_t)v]];
  }
  // Writes are queued without waiting: their host data is the caller's (pz) or stays in
  // `stage`.
  auto put = [&](Grow& g, const void* data, size_t bytes) -> cl::Buffer& {
    cl::Buffer& b = g.at_least(ctx, bytes);
    q.enqueueWriteBuffer(b, CL_FALSE, 0, bytes, data);
    traffic.to_device += (long long)bytes;
    return b;
  };
  // Per-view terms are stored view after view: cell k of view v is at v * n + k.
  const size_t vn = (size_t)nv * n;
  cl::Buffer& bA = A0.at_least(ctx, vn * 4);
  cl::Buffer& bB = B0.at_least(ctx, vn * 4);
  cl::Buffer& bW = W0.at_least(ctx, vn * 4);
  std::vector<float>&hA = stage.A0, &hB = stage.B0, &hW = stage.W0;
  cl::Buffer& bvix = put(vidx, vix.data(), vix.size() * sizeof(cl_int));
  cl::Buffer& boff = put(voff, offs.data(), offs.size() * sizeof(cl_ulong));
  if (fp64) {
    cl::Buffer& bpz = put(pz, pz_h, n * sizeof(double));
    k_project.setArg(0, bpz);
    k_project.setArg(1, cam_buf);
    k_project.setArg(2, bvix);
    k_project.setArg(3, (cl_int)h);
    k_project.setArg(4, (cl_int)w);
    k_project.setArg(5, x0c);
    k_project.setArg(6, y0c);
    k_project.setArg(7, res);
    k_project.setArg(8, bA);
    k_project.setArg(9, bB);
    k_project.setArg(10, bW);
    launch(k_project, n, (size_t)nv);
  } else {
    // No double precision on the device: the level-independent terms come from here.
    hA.resize(vn);
    hB.resize(vn);
    hW.resize(vn);
    for (int v = 0; v < nv; ++v) {
      const double* p = camtab.data() + 13 * (size_t)kept[(size_t)v];
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const size_t kk = (size_t)r * w + c, at = (size_t)v * n + kk;
          // The subtraction is done in double and only the result becomes float: near 500000 m a
          // float moves in steps of about 0.03 m, too coarse for the projection.
          const double dx = (x0c + (double)c * res) - p[9];
          const double dy = (y0c - (double)r * res) - p[10];
          const double dz = pz_h[kk] - p[11];
          hA[at] = (float)(p[12] * (dx * p[0] + dy * p[3] + dz * p[6]));
          hB[at] = (float)(p[12] * (dx * p[1] + dy * p[4] + dz * p[7]));
          hW[at] = (float)(dx * p[2] + dy * p[5] + dz * p[8]);
        }
    }
    // The buffers already have this size, so put() does not replace them and bA, bB and bW still
    // refer to them.
    put(A0, hA.data(), vn * 4);
    put(B0, hB.data(), vn * 4);
    put(W0, hW.data(), vn * 4);
  }
  // Volumes are stored level after level, with the n cells of a level together; the box, path and
  // sum steps keep this size.
  cl::Buffer& bcost = cost.at_least(ctx, nl * n * 4);
  k_cost.setArg(0, bA);
  k_cost.setArg(1, bB);
  k_cost.setArg(2, bW);
  k_cost.setArg(3, lv_buf);
  k_cost.setArg(4, vb_buf);
  k_cost.setArg(5, dim_buf);
  k_cost.setArg(6, bvix);
  k_cost.setArg(7, boff);
  k_cost.setArg(8, images);
  k_cost.setArg(9, (cl_int)nv);
  k_cost.setArg(10, (cl_int)n);
  k_cost.setArg(11, (cl_int)nl);
  k_cost.setArg(12, (cl_int)(var ? 1 : 0));
  k_cost.setArg(13, bcost);
  launch(k_cost, n, nl);

  cl::Buffer& bbox = boxed.at_least(ctx, nl * n * 4);
  k_box.setArg(0, bcost);
  k_box.setArg(1, bbox);
  k_box.setArg(2, (cl_int)h);
  k_box.setArg(3, (cl_int)w);
  k_box.setArg(4, (cl_int)win);
  launch(k_box, (size_t)w, (size_t)h, nl);

  std::vector<float> result(nl * n);
  std::vector<cl_int>& tab = stage.tab;
  // Points at the box output unless aggregation replaces it below.
  cl::Buffer* final_buf = &bbox;
  if (sgm) {
    // Directions in the order of the processor's sum: rows down and up, columns right
    // and left, then the diagonals.
    tab = {1, 0, -1, 0, 0, 1, 0, -1};
    if (eight) tab.insert(tab.end(), {1, 1, -1, 1, 1, -1, -1, -1});
    const int ndir = (int)tab.size() / 2;
    // The most parallel paths a direction can have: a tile of 24 rows and 20 columns has at most
    // 24 straight paths, but 43 along a diagonal. Directions with fewer leave some work-items
    // idle.
    const int maxp = eight ? w + h - 1 : std::max(w, h);
    cl::Buffer& btab = put(dtab, tab.data(), tab.size() * sizeof(cl_int));
    // Every direction keeps a full volume until the sum. With 4 directions, 33 levels and 24 x 20
    // cells that is 253440 bytes, so this buffer grows fastest with the tile.
    cl::Buffer& bdirs = dirs.at_least(ctx, (size_t)ndir * nl * n * 4);
    cl::Buffer& bscr = scratch.at_least(ctx, (size_t)ndir * nl * (size_t)maxp * 4);
    k_paths.setArg(0, bbox);
    k_paths.setArg(1, bdirs);
    k_paths.setArg(2, bscr);
    k_paths.setArg(3, btab);
    k_paths.setArg(4, (cl_int)h);
    k_paths.setArg(5, (cl_int)w);
    k_paths.setArg(6, (cl_int)nl);
    k_paths.setArg(7, (cl_float)p1);
    k_paths.setArg(8, (cl_float)p2);
    k_paths.setArg(9, (cl_int)maxp);
    launch(k_paths, (size_t)maxp, (size_t)ndir);
    cl::Buffer& bout = out.at_least(ctx, nl * n * 4);
    k_sum.setArg(0, bdirs);
    k_sum.setArg(1, bout);
    k_sum.setArg(2, (cl_int)ndir);
    k_sum.setArg(3, (cl_ulong)(nl * n));
    k_sum.setArg(4, (cl_float)(eight ? 8.0f : 4.0f));
    launch(k_sum, nl * n);
    final_buf = &bout;
  }
  // The queue runs in order, so this blocking read waits for everything queued before it. After
  // it, neither `pz` nor `stage` is in use by the device.
  q.enqueueReadBuffer(*final_buf, CL_TRUE, 0, nl * n * 4, result.data());
  traffic.from_device += (long long)(nl * n * 4);
  return result;
}

}  // namespace velmora::gpu
