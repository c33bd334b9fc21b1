/*
 * Flattens a distance volume or a mesh into plain arrays, runs repeated OpenCL passes over them
 * and copies the result back. Both entry points keep two buffers that swap roles after each pass,
 * so a pass reads what the one before it wrote and never its own output. Results reach the
 * caller's volume or mesh only after the last device read has returned.
 */
#include "platform/meshing/smooth_gpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/gpu/opencl.hpp"

namespace velmora::meshing {

namespace {

// A work item's id is block * 512 + voxel: g = 1000 is block 1, voxel 488, so i = 0, j = 5, k = 7.
// A step across a block's border wraps with & 7, -1 to 7 and 8 to 0, in the neighbour block.
const char* kSmoothKernels = R"CLC(
// One pass of hole filling over the voxels of all blocks (8 x 8 x 8 each, x fastest):
// a voxel that is filled (state 2), or open to filling (state 0) while growing, takes the
// mean distance of its face neighbours in the truncation band (state 1) or filled; firm
// truncated voxels (state 3) neither feed nor take the filling.
__kernel void fill_pass(__global const float* t, __global const uchar* state,
                        __global float* t_out, __global uchar* state_out,
                        __global const int* nbr, const int growing) {
  const int g = get_global_id(0);
  const int b = g >> 9, a = g & 511;
  const int i = a & 7, j = (a >> 3) & 7, k = a >> 6;
  const uchar st = state[g];
  t_out[g] = t[g];
  state_out[g] = st;
  if (st == 1 || st == 3 || (st == 0 && !growing)) return;
  const int di[6] = {-1, 1, 0, 0, 0, 0}, dj[6] = {0, 0, -1, 1, 0, 0}, dk[6] = {0, 0, 0, 0, -1, 1};
  float s = 0.0f;
  int n = 0;
  for (int f = 0; f < 6; ++f) {
    int x = i + di[f], y = j + dj[f], z = k + dk[f];
    int bb = b;
    if (x < 0 || x > 7 || y < 0 || y > 7 || z < 0 || z > 7) {
      bb = nbr[b * 6 + f];
      if (bb < 0) continue;
      x &= 7;
      y &= 7;
      z &= 7;
    }
    const int h = (bb << 9) | (z << 6) | (y << 3) | x;
    if (state[h] != 1 && state[h] != 2) continue;
    s += t[h];
    ++n;
  }
  if (n == 0) return;
  t_out[g] = s / (float)n;
  state_out[g] = 2;
}

// One Laplacian step: p' = p + f (mean of the neighbours - p).
__kernel void laplace(__global const float* p, __global float* q, __global const int* start,
                      __global const int* adj, const float f, const int n) {
  const int i = get_global_id(0);
  if (i >= n) return;
  const int a = start[i], b = start[i + 1];
  float3 v = vload3(i, p);
  if (a == b) {
    vstore3(v, i, q);
    return;
  }
  float3 m = (float3)(0.0f);
  for (int k = a; k < b; ++k) m += vload3(adj[k], p);
  m /= (float)(b - a);
  vstore3(v + f * (m - v), i, q);
}
)CLC";

struct Device {
  cl::Device dev;
  cl::Context ctx;
  cl::CommandQueue q;
  cl::Program prog;
};

Device device_for(const Settings& s) {
  for (const gpu::Device& d : gpu::available()) {
    // A device of 10e9 bytes passes a SMOOTH_GPU_BYTES of up to 6e9.
    if (0.6 * (double)d.global_mem_size < (double)s.SMOOTH_GPU_BYTES) continue;
    Device out;
    out.dev = gpu::cl_device(d);
    out.ctx = gpu::context(out.dev);
    out.q = cl::CommandQueue(out.ctx, out.dev);
    out.prog = gpu::program(out.dev, kSmoothKernels, "");
    return out;
  }
  throw RuntimeError("no OpenCL device has the memory for smoothing (" +
                     std::to_string(s.SMOOTH_GPU_BYTES) + " bytes at 0.6 of its memory)");
}

// The copy is made while the buffer is created, so the host vector can later receive the results.
template <class T>
cl::Buffer upload(const cl::Context& ctx, std::vector<T>& v, cl_mem_flags f = CL_MEM_READ_WRITE) {
  return cl::Buffer(ctx, f | CL_MEM_COPY_HOST_PTR, std::max<size_t>(v.size(), 1) * sizeof(T),
                    v.empty() ? nullptr : v.data());
}

}  // namespace

void fill_holes_gpu(Volume& vol, int reach, const Settings& s, float fill_weight) {
  if (reach <= 0) return;
  // This can add blocks, so it must run before the block count sizes the arrays below.
  vol.prepare_fill();
  const size_t nb = vol.size();
  if (nb == 0) return;
  try {
    Device d = device_for(s);
    std::vector<float> t(nb * kBlockVoxels);
    std::vector<cl_uchar> st(nb * kBlockVoxels);
    std::vector<cl_int> nbr(nb * 6);
    // The order must match di, dj and dk in fill_pass, which looks up nbr[b * 6 + f] by the same
    // f.
    static const int off[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (size_t b = 0; b < nb; ++b) {
      const Block& bl = vol.block(b);
      for (int a = 0; a < kBlockVoxels; ++a) {
        t[b * kBlockVoxels + a] = bl.t[(size_t)a];
        // The band test comes first: a voxel that is both banded and firm gets 1 and feeds the
        // filling.
        st[b * kBlockVoxels + a] = vol.banded(bl, a) ? 1 : vol.firm(bl, a) ? 3 : 0;
      }
      // A neighbour that is not allocated is stored as -1, which the kernel skips.
      for (int f = 0; f < 6; ++f)
        nbr[b * 6 + f] =
            (cl_int)vol.find(vol.key(b) + Eigen::Vector3i(off[f][0], off[f][1], off[f][2]));
    }
    cl::Buffer bt[2] = {upload(d.ctx, t), cl::Buffer(d.ctx, CL_MEM_READ_WRITE, t.size() * sizeof(float))};
    cl::Buffer bs[2] = {upload(d.ctx, st), cl::Buffer(d.ctx, CL_MEM_READ_WRITE, st.size())};
    cl::Buffer bn = upload(d.ctx, nbr, CL_MEM_READ_ONLY);
    cl::Kernel k(d.prog, "fill_pass");
    // With reach 4, passes 0 to 3 grow the filled region and passes 4 to 11 only relax it.
    const int passes = 3 * reach;
    int cur = 0;
    for (int pass = 0; pass < passes; ++pass) {
      k.setArg(0, bt[cur]);
      k.setArg(1, bs[cur]);
      k.setArg(2, bt[1 - cur]);
      k.setArg(3, bs[1 - cur]);
      k.setArg(4, bn);
      k.setArg(5, (cl_int)(pass < reach ? 1 : 0));
      d.q.enqueueNDRangeKernel(k, cl::NullRange, cl::NDRange(t.size()));
      cur = 1 - cur;
    }
    // After the last swap, cur names the buffers written last. The blocking read waits for the
    // queued passes, which run in order.
    d.q.enqueueReadBuffer(bt[cur], CL_TRUE, 0, t.size() * sizeof(float), t.data());
    d.q.enqueueReadBuffer(bs[cur], CL_TRUE, 0, st.size(), st.data());
    for (size_t b = 0; b < nb; ++b) {
      Block& bl = vol.block(b);
      for (int a = 0; a < kBlockVoxels; ++a)
        if (st[b * kBlockVoxels + a] == 2) {
          bl.t[(size_t)a] = t[b * kBlockVoxels + a];
          bl.w[(size_t)a] = fill_weight;
          // The other source bits, such as kFromDsm, stay set.
          bl.from[(size_t)a] |= kFilled;
        }
    }
  } catch (const cl::Error& e) {
    gpu::rethrow_cl(e);
  }
}

void taubin_gpu(Verts& V, const FacesRef& F, int iters, const Settings& s, double lambda, double mu) {
  const size_t n = (size_t)V.rows();
  if (n == 0 || iters <= 0) return;
  std::vector<std::vector<int>> nb(n);
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int j = 0; j < 3; ++j) {
      const int a = F(f, j), b = F(f, (j + 1) % 3);
      // Both directions are stored, so an edge with one face still links its two ends.
      nb[(size_t)a].push_back(b);
      nb[(size_t)b].push_back(a);
    }
  std::vector<cl_int> start(n + 1, 0), adj;
  for (size_t i = 0; i < n; ++i) {
    std::sort(nb[i].begin(), nb[i].end());
    // An edge shared by two faces was listed twice; without this its end would count double in the
    // mean.
    nb[i].erase(std::unique(nb[i].begin(), nb[i].end()), nb[i].end());
    adj.insert(adj.end(), nb[i].begin(), nb[i].end());
    // Neighbour counts 3, 0, 2 give start = 0, 3, 3, 5; the empty range leaves vertex 1 in place.
    start[i + 1] = (cl_int)adj.size();
  }
  // Floats near 1e6 are 0.0625 apart, near 100 about 8e-6, so coordinates are taken about the
  // mean. The shift does not alter the smoothing, which uses differences only.
  const Eigen::RowVector3d c = V.colwise().mean();
  std::vector<float> p(3 * n);
  for (size_t i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) p[3 * i + d] = (float)(V((Eigen::Index)i, d) - c[d]);
  try {
    Device d = device_for(s);
    cl::Buffer bp[2] = {upload(d.ctx, p), cl::Buffer(d.ctx, CL_MEM_READ_WRITE, p.size() * sizeof(float))};
    cl::Buffer bstart = upload(d.ctx, start, CL_MEM_READ_ONLY), badj = upload(d.ctx, adj, CL_MEM_READ_ONLY);
    cl::Kernel k(d.prog, "laplace");
    int cur = 0;
    // Each iteration is two steps: lambda pulls a vertex towards its neighbours' mean, then the
    // negative mu pushes it away to counter the shrinking.
    for (int it = 0; it < 2 * iters; ++it) {
      k.setArg(0, bp[cur]);
      k.setArg(1, bp[1 - cur]);
      k.setArg(2, bstart);
      k.setArg(3, badj);
      k.setArg(4, (cl_float)(it % 2 == 0 ? lambda : mu));
      k.setArg(5, (cl_int)n);
      d.q.enqueueNDRangeKernel(k, cl::NullRange, cl::NDRange(n));
      cur = 1 - cur;
    }
    d.q.enqueueReadBuffer(bp[cur], CL_TRUE, 0, p.size() * sizeof(float), p.data());
  } catch (const cl::Error& e) {
    gpu::rethrow_cl(e);
  }
  for (size_t i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) V((Eigen::Index)i, d) = (double)p[3 * i + d] + c[d];
}

}  // namespace velmora::meshing
