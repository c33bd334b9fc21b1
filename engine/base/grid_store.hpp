#pragma once
// Working grids laid over a buffer that only grows: the memory of the largest grid asked
// for so far serves every smaller one, so that grids remade for each block or tile reuse
// pages already in use instead of new ones the system must find and clear.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>

namespace velmora {

// A continuous rows x cols grid of `type` over the start of `store`, which is made larger
// (never smaller) when it cannot hold it. The grid does not own its memory: it is valid
// until `store` grows or is released. OpenCV's functions write into such a grid in place
// when it has their output's size and type.
inline cv::Mat grid_in(cv::Mat& store, int rows, int cols, int type) {
  const size_t need = (size_t)std::max(rows, 0) * (size_t)std::max(cols, 0) * CV_ELEM_SIZE(type);
  if (store.empty() || store.total() * store.elemSize() < need) {
    store.release();
    // (in rows of 64 KiB, so that no side overflows an int)
    constexpr size_t row = 1 << 16;
    store.create((int)std::max<size_t>((need + row - 1) / row, 1), (int)row, CV_8U);
  }
  return cv::Mat(rows, cols, type, store.data);
}

}  // namespace velmora
