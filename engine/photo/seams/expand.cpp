// One alpha-expansion move: region and nodes, data costs, seam costs between nodes (with
// an auxiliary node per pair of different labels), seam costs towards fixed neighbours
// folded into the terminal links, then the cut. All costs stay float32 and are summed in
// a fixed order, since the rounding to integer capacities depends on it.
#include <algorithm>
#include <cmath>

#define MAXFLOW_INCLUDE_TEMPLATE_IMPLEMENTATION
#include <maxflow.h>

#include "base/errors.hpp"
#include "photo/seams/seams.hpp"

// Arc capacities fit 32 bits (an arc holds at most its own and its sister's capacity, 2 * INF);
// terminal capacities and the flow need 64.
template class maxflow::Graph<int32_t, int64_t, int64_t>;

namespace velmora::seams {
namespace {

using BK = maxflow::Graph<int32_t, int64_t, int64_t>;

// Colour of layer L at grid cell (y, x); false (and black) outside its box or where w is 0.
inline bool sample(const Layer& L, long long y, long long x, float c[3]) {
  long long yy = y - L.r0, xx = x - L.c0;
  if (yy >= 0 && yy < L.h && xx >= 0 && xx < L.wd && L.w.at<float>((int)yy, (int)xx) > 0.0f) {
    const float* p = L.rgb.ptr<float>((int)yy) + 3 * xx;
    c[0] = p[0], c[1] = p[1], c[2] = p[2];
    return true;
  }
  c[0] = c[1] = c[2] = 0.0f;
  return false;
}

inline float diff3(const float a[3], bool oka, const float b[3], bool okb, float cap_diff) {
  if (!(oka && okb)) return cap_diff;
  float s = std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]);
  s = s + std::fabs(a[2] - b[2]);
  return s / 3.0f;
}

// Difference of photographs a and b at grid cell (y, x).
inline float diff_at(const std::vector<Layer>& layers, int a, int b, long long y, long long x,
                     float cap_diff) {
  float ca[3], cb[3];
  bool oa = sample(layers[a], y, x, ca), ob = sample(layers[b], y, x, cb);
  return diff3(ca, oa, cb, ob, cap_diff);
}

// cost * Q rounded half to even, clipped to [0, INF]; a non-finite cost counts as 0 or INF.
inline int64_t capacity(float cost, float q, long long inf) {
  float v = std::nearbyint(cost * q);
  if (!(v > 0.0f)) return 0;
  if (v >= (float)inf) return inf;
  return std::min<int64_t>((int64_t)v, inf);
}

struct HcView {
  const cv::Mat* m = nullptr;
  // sl + (hc[p] + hc[q]) in hc's own precision, stored as float32
  float add(float sl, long long py, long long px, long long qy, long long qx) const {
    if (!m || m->empty()) return sl;
    if (m->depth() == CV_32F) {
      float s = m->at<float>((int)py, (int)px) + m->at<float>((int)qy, (int)qx);
      return sl + s;
    }
    double s = m->at<double>((int)py, (int)px) + m->at<double>((int)qy, (int)qx);
    return (float)((double)sl + s);
  }
};

}  // namespace

void gather(const std::vector<Layer>& layers, const int32_t* lab, const int64_t* ys,
            const int64_t* xs, size_t n, float* out, uint8_t* ok) {
  for (size_t k = 0; k < n; ++k) {
    if (lab[k] < 0 || (size_t)lab[k] >= layers.size())
      throw IndexError("label " + std::to_string(lab[k]) + " names no layer");
    ok[k] = sample(layers[lab[k]], ys[k], xs[k], out + 3 * k) ? 1 : 0;
  }
}

void cdiff(const float* a, const uint8_t* oka, const float* b, const uint8_t* okb, size_t n,
           float cap_diff, float* out) {
  for (size_t k = 0; k < n; ++k) out[k] = diff3(a + 3 * k, oka[k], b + 3 * k, okb[k], cap_diff);
}

Samples gather(const std::vector<Layer>& layers, std::span<const int32_t> lab,
               std::span<const int64_t> ys, std::span<const int64_t> xs) {
  const size_t n = lab.size();
  if (ys.size() != n || xs.size() != n) throw ValueError("lab, ys and xs differ in length");
  Samples out{std::vector<float>(3 * n), std::vector<uint8_t>(n)};
  gather(layers, lab.data(), ys.data(), xs.data(), n, out.rgb.data(), out.ok.data());
  return out;
}

std::vector<float> cdiff(std::span<const float> a, std::span<const uint8_t> oka,
                         std::span<const float> b, std::span<const uint8_t> okb, float cap_diff) {
  const size_t n = oka.size();
  if (a.size() != 3 * n || b.size() != 3 * n || okb.size() != n)
    throw ValueError("the samples differ in length");
  std::vector<float> out(n);
  cdiff(a.data(), oka.data(), b.data(), okb.data(), n, cap_diff, out.data());
  return out;
}

bool build_move(const std::vector<Layer>& layers, const cv::Mat& lab, int alpha, double lam,
                const HCost& hc, const cv::Mat& fixed, const Settings& s, MoveGraph& g) {
  if (alpha < 0 || (size_t)alpha >= layers.size())
    throw IndexError("layer index " + std::to_string(alpha) + " out of range");
  const Layer& A = layers[alpha];
  const int H = lab.rows, W = lab.cols;
  if ((!hc.empty() && hc.size() != lab.size()) || (!fixed.empty() && fixed.size() != lab.size()))
    throw ValueError("hc and fixed must have the shape of the label grid");
  const int r0 = std::max(A.r0 - 1, 0), r1 = std::min(A.r0 + A.h + 1, H);
  const int c0 = std::max(A.c0 - 1, 0), c1 = std::min(A.c0 + A.wd + 1, W);
  const int R = std::max(r1 - r0, 0), K = std::max(c1 - c0, 0);
  const int ar0 = A.r0 - r0, ac0 = A.c0 - c0;
  const float q = (float)s.Q, cap_diff = (float)s.CAP_DIFF;
  const float inf_q = (float)((double)s.INF / (double)s.Q);

  // node cells: inside A's box where its weight is positive, numbered row-major
  std::vector<int64_t> nid((size_t)R * K, -1);
  std::vector<float> wa_n;
  g = MoveGraph{};
  bool other = false;
  for (int y = 0; y < R; ++y)
    for (int x = 0; x < K; ++x) {
      int by = y - ar0, bx = x - ac0;
      if (by < 0 || by >= A.h || bx < 0 || bx >= A.wd) continue;
      float w = A.w.at<float>(by, bx);
      if (!(w > 0.0f)) continue;
      nid[(size_t)y * K + x] = g.n_s++;
      g.glob_y.push_back(y + r0);
      g.glob_x.push_back(x + c0);
      int32_t l = lab.at<int32_t>(y + r0, x + c0);
      g.lp.push_back(l);
      wa_n.push_back(w);
      if (l != alpha) other = true;
    }
  if (g.n_s == 0 || !other) return false;
  const long long n_s = g.n_s, snk = n_s + 1;
  long long nxt = n_s + 2;

  // data costs and pins
  const float lamf = (float)lam, consf = (float)s.CONS_LAM;
  std::vector<float> un_src(n_s), un_snk(n_s);
  for (long long i = 0; i < n_s; ++i) {
    // every node shows a layer that has data there; anything else would read outside a box
    if (g.lp[i] < 0 || (size_t)g.lp[i] >= layers.size())
      throw ValueError("a cell of the expanding layer carries no valid label");
    const Layer& L = layers[g.lp[i]];
    int yy = (int)(g.glob_y[i] - L.r0), xx = (int)(g.glob_x[i] - L.c0);
    if (yy < 0 || yy >= L.h || xx < 0 || xx >= L.wd)
      throw ValueError("a cell is labelled with a layer whose box does not cover it");
    float wn = L.w.at<float>(yy, xx);
    float pn = L.pen.empty() ? 0.0f : L.pen.at<float>(yy, xx);
    float d_alpha = lamf * (1.0f - std::clamp(wa_n[i], 0.0f, 1.0f));
    float d_keep = lamf * (1.0f - std::clamp(wn, 0.0f, 1.0f));
    if (!A.pen.empty()) {
      float pa = A.pen.at<float>((int)(g.glob_y[i] - A.r0), (int)(g.glob_x[i] - A.c0));
      d_alpha = d_alpha + consf * pa;
    }
    d_keep = d_keep + consf * pn;
    un_src[i] = d_alpha;
    un_snk[i] = d_keep;
    if (g.lp[i] == alpha) un_snk[i] = inf_q;
    if (!fixed.empty()) {
      int32_t fx = fixed.at<int32_t>((int)g.glob_y[i], (int)g.glob_x[i]);
      if (fx >= 0 && fx != alpha) un_src[i] = inf_q;
      if (fx == alpha) un_snk[i] = inf_q;
    }
  }

  HcView hv{hc.empty() ? nullptr : &hc};
  const float seam_len = (float)s.SEAM_LEN;
  struct Pair {
    int py, px, qy, qx;
    bool p_in, q_in;
    int32_t lp, lq;
    float sl;
  };
  std::vector<Pair> pairs;
  const int dirs[2][2] = {{0, 1}, {1, 0}};
  for (const auto& d : dirs) {
    const int dy = d[0], dx = d[1];
    pairs.clear();
    for (int py = 0; py < R - dy; ++py)
      for (int px = 0; px < K - dx; ++px) {
        int qy = py + dy, qx = px + dx;
        bool p_in = nid[(size_t)py * K + px] >= 0, q_in = nid[(size_t)qy * K + qx] >= 0;
        int32_t lp = lab.at<int32_t>(py + r0, px + c0), lq = lab.at<int32_t>(qy + r0, qx + c0);
        if (lp < 0 || lq < 0 || !(p_in || q_in)) continue;
        float sl = hv.add(seam_len, py + r0, px + c0, qy + r0, qx + c0);
        pairs.push_back({py, px, qy, qx, p_in, q_in, lp, lq, sl});
      }
    // same-label inner pairs: one undirected edge priced V(alpha, l)
    for (const Pair& p : pairs) {
      if (!(p.p_in && p.q_in) || p.lp != p.lq) continue;
      long long gpy = p.py + r0, gpx = p.px + c0, gqy = p.qy + r0, gqx = p.qx + c0;
      float v = diff_at(layers, alpha, p.lp, gpy, gpx, cap_diff) +
                diff_at(layers, alpha, p.lp, gqy, gqx, cap_diff);
      v = v + p.sl;
      g.edge_u.push_back(nid[(size_t)p.py * K + p.px]);
      g.edge_v.push_back(nid[(size_t)p.qy * K + p.qx]);
      g.edge_cap.push_back(capacity(v, q, s.INF));
    }
    // different-label inner pairs: an auxiliary node with three edges
    for (const Pair& p : pairs) {
      if (!(p.p_in && p.q_in) || p.lp == p.lq) continue;
      long long gpy = p.py + r0, gpx = p.px + c0, gqy = p.qy + r0, gqx = p.qx + c0;
      float v_pa = diff_at(layers, p.lp, alpha, gpy, gpx, cap_diff) +
                   diff_at(layers, p.lp, alpha, gqy, gqx, cap_diff);
      v_pa = (v_pa + p.sl) * (p.lp != alpha ? 1.0f : 0.0f);
      float v_aq = diff_at(layers, alpha, p.lq, gpy, gpx, cap_diff) +
                   diff_at(layers, alpha, p.lq, gqy, gqx, cap_diff);
      v_aq = (v_aq + p.sl) * (p.lq != alpha ? 1.0f : 0.0f);
      float v_pq = diff_at(layers, p.lp, p.lq, gpy, gpx, cap_diff) +
                   diff_at(layers, p.lp, p.lq, gqy, gqx, cap_diff);
      v_pq = v_pq + p.sl;
      long long aux = nxt++;
      g.edge_u.push_back(nid[(size_t)p.py * K + p.px]);
      g.edge_v.push_back(aux);
      g.edge_cap.push_back(capacity(v_pa, q, s.INF));
      g.edge_u.push_back(nid[(size_t)p.qy * K + p.qx]);
      g.edge_v.push_back(aux);
      g.edge_cap.push_back(capacity(v_aq, q, s.INF));
      g.aux_snk_node.push_back(aux);
      g.aux_snk_cap.push_back(capacity(v_pq, q, s.INF));
    }
    // border pairs: the seam towards a cell that keeps its label goes on the terminals
    for (int side = 0; side < 2; ++side) {
      const bool mine_is_p = side == 0;
      for (const Pair& p : pairs) {
        if (mine_is_p ? !(p.p_in && !p.q_in) : !(p.q_in && !p.p_in)) continue;
        long long my = (mine_is_p ? p.py : p.qy) + r0, mx = (mine_is_p ? p.px : p.qx) + c0;
        int32_t lm = mine_is_p ? p.lp : p.lq, lo = mine_is_p ? p.lq : p.lp;
        float v_sw = (2.0f * diff_at(layers, alpha, lo, my, mx, cap_diff) + p.sl) *
                     (lo != alpha ? 1.0f : 0.0f);
        float v_ke =
            (2.0f * diff_at(layers, lm, lo, my, mx, cap_diff) + p.sl) * (lm != lo ? 1.0f : 0.0f);
        int64_t id = mine_is_p ? nid[(size_t)p.py * K + p.px] : nid[(size_t)p.qy * K + p.qx];
        un_src[id] = un_src[id] + v_sw;
        un_snk[id] = un_snk[id] + v_ke;
      }
    }
  }
  g.n_nodes = nxt;
  g.cap_src.resize(n_s);
  g.cap_snk.resize(n_s);
  for (long long i = 0; i < n_s; ++i) {
    g.cap_src[i] = capacity(un_src[i], q, s.INF);
    g.cap_snk[i] = capacity(un_snk[i], q, s.INF);
  }
  (void)snk;
  return true;
}

std::vector<uint8_t> cut_sink_side(const MoveGraph& g) {
  // graph nodes: cells 0..n_s-1, then the auxiliary nodes (terminals are implicit)
  const long long n_aux = g.n_nodes - g.n_s - 2;
  auto node = [&](int64_t id) { return (int)(id < g.n_s ? id : id - 2); };
  BK bk((int)(g.n_s + n_aux), (int)g.edge_u.size() + 1);
  bk.add_node((int)(g.n_s + n_aux));
  for (long long i = 0; i < g.n_s; ++i) bk.add_tweights((int)i, g.cap_src[i], g.cap_snk[i]);
  for (size_t k = 0; k < g.edge_u.size(); ++k)
    bk.add_edge(node(g.edge_u[k]), node(g.edge_v[k]), (int32_t)g.edge_cap[k],
                (int32_t)g.edge_cap[k]);
  for (size_t k = 0; k < g.aux_snk_node.size(); ++k)
    bk.add_tweights(node(g.aux_snk_node[k]), 0, g.aux_snk_cap[k]);
  bk.maxflow();
  std::vector<uint8_t> sink(g.n_s);
  // Nodes the search left free are not reachable from the source: they go to the sink.
  for (long long i = 0; i < g.n_s; ++i) sink[i] = bk.what_segment((int)i, BK::SINK) == BK::SINK;
  return sink;
}

long long expand(const std::vector<Layer>& layers, cv::Mat& lab, int alpha, double lam,
                 const HCost& hc, const cv::Mat& fixed, const Settings& s) {
  MoveGraph g;
  if (!build_move(layers, lab, alpha, lam, hc, fixed, s, g)) return 0;
  std::vector<uint8_t> sink = cut_sink_side(g);
  long long changed = 0;
  for (long long i = 0; i < g.n_s; ++i)
    if (sink[i] && g.lp[i] != alpha) {
      lab.at<int32_t>((int)g.glob_y[i], (int)g.glob_x[i]) = alpha;
      ++changed;
    }
  return changed;
}

}  // namespace velmora::seams
