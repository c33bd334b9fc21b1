// The floor under one seam expansion move: a bare Boykov-Kolmogorov max-flow on a
// 4-connected grid with as many nodes as the move's graph, with capacities of the same
// size as the move's (seam edges of tens of units, data links of up to 24 units, times 8).
// Usage: seams_floor_bench ROWS COLS [REPEATS]; prints the median seconds of one flow.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#define MAXFLOW_INCLUDE_TEMPLATE_IMPLEMENTATION
#include <maxflow.h>

using BK = maxflow::Graph<int32_t, int64_t, int64_t>;

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 256, cols = argc > 2 ? std::atoi(argv[2]) : 256;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  std::mt19937 rng(1);
  // a move's cells mostly prefer one side by region, seams cost tens of units times 8
  std::uniform_int_distribution<int> edge(16, 400), noise(-8, 8);
  std::vector<double> times;
  long long flow = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    BK g(rows * cols, 2 * rows * cols);
    g.add_node(rows * cols);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        int i = y * cols + x;
        int pref = (int)(192.0 * (2.0 * x / cols - 1.0)) + noise(rng);
        g.add_tweights(i, std::max(0, -pref), std::max(0, pref));
        if (x + 1 < cols) {
          int c = edge(rng);
          g.add_edge(i, i + 1, c, c);
        }
        if (y + 1 < rows) {
          int c = edge(rng);
          g.add_edge(i, i + cols, c, c);
        }
      }
    flow += g.maxflow();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f %lld\n", times[times.size() / 2], flow);
  return 0;
}
