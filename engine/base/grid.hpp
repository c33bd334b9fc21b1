#pragma once
// Grid filters with scipy.ndimage's semantics, so that results computed here agree with
// the same steps done in scipy: borders by scipy's modes ("reflect" repeats the edge cell:
// c b a | a b c; "nearest" holds it), labelling in raster order, binary morphology with
// the outside false, and the exact Euclidean distance transform with nearest indices.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velmora::grid {

enum class Border { Reflect, Nearest };

// Index of position i (possibly outside [0, n)) inside a line of n cells.
int border_index(int i, int n, Border b);

// Grey opening (window minimum, then window maximum) of a float32 grid with a flat
// k x k square window, scipy's "reflect" border. k odd.
cv::Mat grey_opening(const cv::Mat& a, int k);
// Window minimum / maximum alone, same border.
cv::Mat grey_erosion(const cv::Mat& a, int k);
cv::Mat grey_dilation(const cv::Mat& a, int k);

// uniform_filter of a float32 grid over size x size, one pass per axis (rows first) in
// double with the float32 result stored between passes, as scipy does.
cv::Mat uniform_filter(const cv::Mat& a, int size, Border b = Border::Reflect);

// median_filter of a float32 grid over a square window of odd side. A window holding a
// NaN gives NaN.
cv::Mat median_filter(const cv::Mat& a, int size, Border b);

// 4-connected labels (CV_32S, 0 background, 1..n numbered by each region's first cell
// in raster order) of the non-zero cells of a CV_8U mask; returns n.
int label4(const cv::Mat& mask, cv::Mat& labels);
// 6-connected labels of the non-zero cells of a C-order 3-D grid of n0 x n1 x n2 uint8
// cells (the last axis fastest) into `labels` (same layout; 0 background), numbered
// 1..n by each component's first cell in that order; returns n.
int label3(const uint8_t* mask, int n0, int n1, int n2, std::vector<int32_t>& labels);

// gaussian_filter of a C-order 3-D float32 grid in place: the normalised 1-D Gaussian of
// `sigma` cells cut at int(truncate * sigma + 0.5) cells, one pass per axis in axis
// order, summed in double (pairs of mirrored taps first) with float32 stored between
// passes, scipy's "reflect" border.
void gaussian_filter3(float* a, int n0, int n1, int n2, double sigma, double truncate = 4.0);

// Bounding box of every label 1..n (an empty rect for a label without cells).
std::vector<cv::Rect> find_objects(const cv::Mat& labels, int n);

// 3 x 3 structuring elements: the cross (4-neighbourhood) and the full square.
enum class Structure { Cross, Square };
// Binary dilation / erosion / opening of a CV_8U mask (non-zero true; result 0/1), the
// outside of the grid false; iterations < 1 repeats until the result stops changing.
cv::Mat binary_dilation(const cv::Mat& mask, int iterations = 1, Structure s = Structure::Cross);
cv::Mat binary_erosion(const cv::Mat& mask, int iterations = 1, Structure s = Structure::Cross);
cv::Mat binary_opening(const cv::Mat& mask, int iterations = 1, Structure s = Structure::Cross);

// Exact Euclidean distance (CV_64F, in cells) of every non-zero cell of `mask` to the
// nearest zero cell, 0 on zero cells; `near_r`/`near_c` (CV_32S, optional) give that zero
// cell. Without any zero cell, the distance is +inf and the indices -1.
void edt(const cv::Mat& mask, cv::Mat& dist, cv::Mat* near_r = nullptr, cv::Mat* near_c = nullptr);

}  // namespace velmora::grid
