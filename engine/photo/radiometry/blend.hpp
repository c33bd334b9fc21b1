#pragma once
// Multiband (Laplacian-pyramid) blending of colour-corrected blocks, after filling each
// block's data gaps with a smooth estimate so coarse bands are not pulled towards black.
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::radiometry {

// img CV_32FC3, valid CV_8UC1 of img's size. A new CV_32FC3: img where valid, elsewhere the
// normalised blur of the valid colours (at 1/k resolution when the block is large enough).
cv::Mat fill(const cv::Mat& img, const cv::Mat& valid, double sigma = 6.0, int k = 4);

// imgs CV_32FC3, wts CV_32FC1 (>= 0, 0 = no data), one common size; wts not empty.
// Returns the blended CV_32FC3 block and the has-data mask (CV_8U, 0/1).
std::pair<cv::Mat, cv::Mat> multiband(const std::vector<cv::Mat>& imgs,
                                      const std::vector<cv::Mat>& wts, int levels = 4);

// The scratch grids of `fill`, kept by a caller that fills many blocks. Each lies in a
// buffer of its own that only grows: blocks of changing sizes take no new memory.
struct FillScratch {
  cv::Mat v, iv, num, den, est, est_up;
  cv::Mat buf[6];
};

// `fill` into `out` (reused when it has the size), with the working grids in `k`.
void fill_into(const cv::Mat& img, const cv::Mat& valid, cv::Mat& out, FillScratch& k,
               double sigma = 6.0, int k_red = 4);

// `multiband` one block at a time: the blocks are added in order and need not outlive
// `add`; the working grids of a level are kept for the next block. The same values as
// `multiband` over the blocks added.
class MultibandBlend {
 public:
  // ValueError for levels < 0.
  MultibandBlend(int h, int w, int levels = 4);
  // ValueError unless img is CV_32FC3 and wt CV_32FC1, both h x w.
  void add(const cv::Mat& img, const cv::Mat& wt);
  bool empty() const { return num_[0].empty(); }
  // The blended CV_32FC3 block and the has-data mask (CV_8U, 0/1); zeros with no data.
  std::pair<cv::Mat, cv::Mat> result() const;

 private:
  int h_, w_;
  size_t L_;
  std::vector<cv::Mat> num_, den_;
  // Per block: the pyramid levels above the first and each level's upsampled next one,
  // the filled block and the weights of a crop, each in a buffer that only grows.
  std::vector<cv::Mat> gp_, gw_, up_, gp_buf_, gw_buf_, up_buf_;
  cv::Mat valid_, filled_, wcrop_, filled_buf_, wcrop_buf_;
  FillScratch fs_;
};

}  // namespace velmora::radiometry
