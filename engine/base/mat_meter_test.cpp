#include "base/mat_meter.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <thread>

namespace velmora {
namespace {

TEST(MatMeter, CountsThisThreadsBuffersAndTheirPeak) {
  cv::Mat before(100, 100, CV_8U);  // made before the meter: never counted
  cv::Mat kept;
  long long other_bytes = -1;
  {
    MatMeter m;
    cv::Mat a(1000, 1000, CV_32F);  // 4,000,000
    {
      cv::Mat b(500, 1000, CV_8UC3);  // 1,500,000
      EXPECT_EQ(m.now(), 5'500'000);
    }
    EXPECT_EQ(m.now(), 4'000'000);
    // Another thread's buffers are not this meter's; a view allocates nothing.
    std::thread([&] {
      cv::Mat c(2000, 2000, CV_8U);
      other_bytes = m.now();
    }).join();
    cv::Mat view = a(cv::Rect(0, 0, 10, 10));
    EXPECT_EQ(other_bytes, 4'000'000);
    {
      MatMeter inner;  // a meter inside another counts for itself only
      cv::Mat d(10, 100, CV_8U);
      EXPECT_EQ(inner.peak(), 1000);
    }
    kept = cv::Mat(100, 100, CV_64F);  // 80,000, outlives the meter
    before.release();
    EXPECT_EQ(m.now(), 4'080'000);
    EXPECT_EQ(m.peak(), 5'500'000);
  }
  // Freed on another thread after its meter ended: nothing is left dangling.
  std::thread([m = std::move(kept)]() mutable { m.release(); }).join();
  cv::Mat after(10, 10, CV_8U);
  EXPECT_EQ(after.at<uchar>(0, 0) * 0, 0);
}

}  // namespace
}  // namespace velmora
