/*
 * Lists the machine's OpenCL devices, keeps one context per device and the programs built on it,
 * and measures multiply-add speed. A Device from available() carries a shared handle that
 * cl_device() unwraps; context() and program() then look in one process-wide cache keyed by the
 * raw device id. program() calls context() itself, and fma_peak_flops() runs through all three,
 * turning OpenCL exceptions into engine errors with rethrow_cl().
 */
#include "platform/gpu/device.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "base/errors.hpp"
#include "platform/gpu/opencl.hpp"

namespace velmora::gpu {

// The four codes below mean memory or resources ran out and become MemoryError:
// CL_OUT_OF_RESOURCES (-5) from a launch reads "OpenCL clEnqueueNDRangeKernel failed (-5)".
void rethrow_cl(const cl::Error& e) {
  const std::string what = std::string(e.what()) + " failed (" + std::to_string(e.err()) + ")";
  if (e.err() == CL_MEM_OBJECT_ALLOCATION_FAILURE || e.err() == CL_OUT_OF_RESOURCES ||
      e.err() == CL_OUT_OF_HOST_MEMORY || e.err() == CL_INVALID_BUFFER_SIZE)
    throw MemoryError("OpenCL " + what);
  throw RuntimeError("OpenCL " + what);
}

// Returns the first line containing "error", trimmed, or else the first non-blank line; an empty
// log gives an empty string.
std::string build_error(const std::string& log) {
  std::string first;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (first.empty()) first = line;
    if (line.find("error") == std::string::npos) continue;
    for (size_t e; (e = line.find("error: ")) != std::string::npos;) line.erase(e, 7);
    // The location ends at the last ":<digits>: ".
    size_t cut = 0;
    // For "f.cl:3:2: text" the colon before 3 is rejected, as its digits are followed by ":2",
    // while the one before 2 is followed by ": ", so the cut leaves "text".
    for (size_t i = 0; i + 2 < line.size(); ++i)
      if (line[i] == ':' && std::isdigit((unsigned char)line[i + 1])) {
        size_t j = i + 1;
        while (j < line.size() && std::isdigit((unsigned char)line[j])) ++j;
        if (j + 1 < line.size() && line[j] == ':' && line[j + 1] == ' ') cut = j + 2;
      }
    return line.substr(cut);
  }
  return first;
}

std::vector<Device> available() {
  std::vector<Device> out;
  try {
    std::vector<cl::Platform> plats;
    if (cl::Platform::get(&plats) != CL_SUCCESS) return {};
    for (const cl::Platform& p : plats) {
      std::vector<cl::Device> devs;
      try {
        p.getDevices(CL_DEVICE_TYPE_ALL, &devs);
      } catch (const cl::Error&) {
        continue;  // a platform without devices
      }
      for (const cl::Device& d : devs) {
        std::string name = d.getInfo<CL_DEVICE_NAME>();
        while (!name.empty() && name.back() == '\0') name.pop_back();
        auto h = std::make_shared<DeviceHandle>();
        h->dev = d;
        Device dv{std::move(name), std::move(h)};
        dv.global_mem_size = d.getInfo<CL_DEVICE_GLOBAL_MEM_SIZE>();
        dv.max_mem_alloc_size = d.getInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>();
        out.push_back(std::move(dv));
      }
    }
  } catch (...) {
    // An exception at any device also discards those already collected.
    return {};
  }
  return out;
}

// The reference points into the handle, so it is valid only while some copy of the Device keeps
// that handle alive.
const cl::Device& cl_device(const Device& d) {
  if (!d.handle) throw ValueError("not an OpenCL device");
  return d.handle->dev;
}

namespace {

// Contexts and programs by device id. Never freed: they live as long as the process, and
// releasing them during exit races the driver's own teardown.
struct Cache {
  // Guards both maps and `built`. Where both locks are held, build_mu is taken first; the reverse
  // order could deadlock.
  std::mutex mu;
  std::map<cl_device_id, cl::Context> contexts;
  std::map<std::tuple<cl_device_id, std::string, std::string>, cl::Program> programs;
  std::mutex build_mu;  // one compile at a time, outside `mu`
  long long built = 0;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

cl::Context context(const cl::Device& dev) {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  auto it = c.contexts.find(dev());
  if (it != c.contexts.end()) return it->second;
  // Created with `mu` held, so two threads cannot make two contexts for one device, whose buffers
  // and programs could not be used together.
  cl::Context ctx(std::vector<cl::Device>{dev});
  c.contexts.emplace(dev(), ctx);
  return ctx;
}

cl::Program program(const cl::Device& dev, const std::string& source, const std::string& options) {
  Cache& c = cache();
  auto key = std::make_tuple(dev(), source, options);
  {
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.programs.find(key);
    if (it != c.programs.end()) return it->second;
  }
  // Must run with `mu` released: context() locks it too, and a std::mutex cannot be locked twice
  // by one thread.
  cl::Context ctx = context(dev);
  // Builds are serialised so that two engines asking for the same program compile it once.
  std::lock_guard<std::mutex> b(c.build_mu);
  {
    // Looks again because another thread may have built this program while this one waited for
    // build_mu.
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.programs.find(key);
    if (it != c.programs.end()) return it->second;
  }
  cl::Program prog(ctx, source);
  try {
    prog.build(std::vector<cl::Device>{dev}, options.c_str());
  } catch (const cl::Error& e) {
    std::string log;
    try {
      // Reading the log can throw as well; the build failure is then still reported, with an empty
      // log.
      log = prog.getBuildInfo<CL_PROGRAM_BUILD_LOG>(dev);
    } catch (...) {}
    throw RuntimeError("OpenCL program build failed (" + std::to_string(e.err()) +
                       "): " + build_error(log));
  }
  // `mu` was free during the compile, so lookups of finished programs did not wait. Failed builds
  // never get here and are neither counted nor stored.
  std::lock_guard<std::mutex> g(c.mu);
  ++c.built;
  c.programs.emplace(std::move(key), prog);
  return prog;
}

long long programs_built() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  return c.built;
}

}  // namespace velmora::gpu

namespace velmora::gpu {

namespace {
// Eight independent chains let multiply-adds overlap, and writing their sum keeps the loop from
// being optimised away. Values drift towards c / (1 - b) = 1, so they stay finite for any n.
const char* const kPeakSource = R"CLC(
__kernel void fma_peak(__global float* out, int n) {
  const float b = 0.9999f, c = 0.0001f;
  float x0 = (float)get_global_id(0) * 1e-7f, x1 = x0 + 0.1f, x2 = x0 + 0.2f, x3 = x0 + 0.3f;
  float x4 = x0 + 0.4f, x5 = x0 + 0.5f, x6 = x0 + 0.6f, x7 = x0 + 0.7f;
  for (int i = 0; i < n; ++i) {
    x0 = fma(x0, b, c); x1 = fma(x1, b, c); x2 = fma(x2, b, c); x3 = fma(x3, b, c);
    x4 = fma(x4, b, c); x5 = fma(x5, b, c); x6 = fma(x6, b, c); x7 = fma(x7, b, c);
  }
  out[get_global_id(0)] = x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7;
}
)CLC";
}  // namespace

double fma_peak_flops(const Device& d) {
  try {
    const cl::Device& dev = cl_device(d);
    cl::Context ctx = context(dev);
    cl::CommandQueue q(ctx, dev);
    cl::Program prg = program(dev, kPeakSource, "");
    cl::Kernel k(prg, "fma_peak");
    const size_t items = 1 << 18;
    cl::Buffer out(ctx, CL_MEM_WRITE_ONLY, items * sizeof(float));
    k.setArg(0, out);
    double best = 0;
    for (int n : {64, 1024, 1024}) {  // the first launch warms the device up
      k.setArg(1, (cl_int)n);
      const auto t0 = std::chrono::steady_clock::now();
      q.enqueueNDRangeKernel(k, cl::NullRange, cl::NDRange(items), cl::NullRange);
      // Enqueueing only queues the work; without this wait the clock would miss the kernel's run
      // time.
      q.finish();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Eight chains at 2 operations each: 262144 * 1024 * 16 is about 4.29e9 operations, so 1 ms
      // gives 4.29e12 per second. The 64-step launch is left out.
      if (n > 64) best = std::max(best, (double)items * n * 8 * 2 / s);
    }
    return best;
  } catch (const cl::Error& e) {
    rethrow_cl(e);
  }
}

}  // namespace velmora::gpu
