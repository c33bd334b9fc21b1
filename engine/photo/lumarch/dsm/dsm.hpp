#pragma once
// The surface grid every step exchanges, its sparse build from the 3D points, and
// sampling at ground positions.
//
// Grid convention: cell (i, j) is centred at (x0 + (j + 0.5) res, y1 - (i + 0.5) res);
// row 0 is the northernmost. A ground point (x, y) lies at fractional column
// (x - x0) / res - 0.5 and row (y1 - y) / res - 0.5.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace velmora::lumarch {

using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

struct Dsm {
  double x0 = 0, y1 = 0;
  cv::Mat Z;  // float32, finite everywhere
  double res = 0;
  cv::Mat support;  // uint8, > 0 trusted
};

// The heights (third column) of the points, in row order.
std::vector<double> point_heights(const Points& X);

// Bytes the machine can still give this process: the system's available memory, lowered
// by a cgroup limit when one is set.
std::size_t free_memory_bytes();

// Sparse DSM: two 9-neighbour outlier passes (|z - median of the others| < outlier_m),
// Delaunay-linear heights over the kept points, the nearest point's height outside their
// hull, support where a kept point lies within support_m of the cell centre, the median
// height of the kept points on unsupported cells, then a Gaussian of 1 m. Rows with a
// non-finite coordinate take no part. ValueError when fewer than three points remain or
// they lie on one line; MemoryError when the grid would not fit in free memory.
Dsm build_dsm(const Eigen::Ref<const Points>& X, double margin, double res, double support_m,
              double outlier_m);

// Bilinear heights at (xx[i], yy[i]) with edge cells replicated beyond the outer centres,
// and the support of the cell holding each position (false outside the grid). `Z` float32
// or float64; positions are taken to float32 grid coordinates first, as the tile
// renderer's maps are. Safe from any number of threads.
template <class P>
void sample_dsm(const Dsm& d, std::span<const P> xx, std::span<const P> yy, void* z_out,
                std::uint8_t* sup_out);

// The 10th percentile of the point heights (numpy's linear rule); 0 without points.
double ground_z(std::span<const double> heights);

}  // namespace velmora::lumarch
