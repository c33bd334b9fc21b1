#include "platform/gpu/device.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <tuple>

#include "base/errors.hpp"
#include "platform/gpu/opencl.hpp"

namespace velmora::gpu {

void rethrow_cl(const cl::Error& e) {
  const std::string what = std::string(e.what()) + " failed (" + std::to_string(e.err()) + ")";
  if (e.err() == CL_MEM_OBJECT_ALLOCATION_FAILURE || e.err() == CL_OUT_OF_RESOURCES ||
      e.err() == CL_OUT_OF_HOST_MEMORY || e.err() == CL_INVALID_BUFFER_SIZE)
    throw MemoryError("OpenCL " + what);
  throw RuntimeError("OpenCL " + what);
}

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
    return {};
  }
  return out;
}

const cl::Device& cl_device(const Device& d) {
  if (!d.handle) throw ValueError("not an OpenCL device");
  return d.handle->dev;
}

namespace {

// Contexts and programs by device id. Never freed: they live as long as the process, and
// releasing them during exit races the driver's own teardown.
struct Cache {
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
  cl::Context ctx = context(dev);
  // Builds are serialised so that two engines asking for the same program compile it once.
  std::lock_guard<std::mutex> b(c.build_mu);
  {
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
      log = prog.getBuildInfo<CL_PROGRAM_BUILD_LOG>(dev);
    } catch (...) {}
    throw RuntimeError("OpenCL program build failed (" + std::to_string(e.err()) +
                       "): " + build_error(log));
  }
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
