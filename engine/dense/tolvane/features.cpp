/*
 * Turns a list of photographs into one feature entry each, in input order, so an entry's index
 * still identifies its photograph. A photograph is decoded at half size, reduced further if it is
 * still too long, searched by one shared SIFT detector, and its key points are scaled back to the
 * full width the caller supplies. An unusable photograph leaves a default entry rather than
 * shortening the list.
 */
#include "dense/tolvane/features.hpp"

#include <cmath>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"

namespace velmora::tolvane {

std::vector<fennik::ImageFeatures> extract_features(const std::vector<std::string>& files,
                                                    const std::vector<long long>& widths,
                                                    const FeatureParams& p,
                                                    const Progress& progress) {
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(p.nfeat, 3, p.contrast);
  std::vector<fennik::ImageFeatures> out;
  out.reserve(files.size());
  const size_t n = files.size();
  for (size_t i = 0; i < n; ++i) {
    cv::Mat img =
        cv::imread(files[i], cv::IMREAD_REDUCED_GRAYSCALE_2 | cv::IMREAD_IGNORE_ORIENTATION);
    if (img.empty()) {
      out.emplace_back();
      continue;
    }
    const double sc = (double)p.side / (double)std::max(img.cols, img.rows);
    if (sc < 1.0) {
      cv::Mat small;
      cv::resize(img, small,
                 cv::Size((int)std::lround(img.cols * sc), (int)std::lround(img.rows * sc)), 0, 0,
                 cv::INTER_AREA);
      img = small;
    }
    if (i >= widths.size()) throw IndexError("list index out of range");
    if (widths[i] == 0) throw ZeroDivisionError("float division by zero");
    // Taken from the final width, so it covers both reductions: a landscape photograph 6000 px
    // wide decodes to 3000 and shrinks to 2400, and q = 0.4 sends x = 1200 back to 3000.
    const double q = (double)img.cols / (double)widths[i];
    std::vector<cv::KeyPoint> kps;
    cv::Mat des;
    sift->detectAndCompute(img, cv::noArray(), kps, des);
    if (des.empty() || (int)kps.size() < p.min_points) {
      out.emplace_back();
      continue;
    }
    fennik::ImageFeatures f;
    f.pts.create((int)kps.size(), 2, CV_32F);
    const float qf = (float)q;  // float32 positions divided in float32
    for (size_t k = 0; k < kps.size(); ++k) {
      f.pts.at<float>((int)k, 0) = kps[k].pt.x / qf;
      f.pts.at<float>((int)k, 1) = kps[k].pt.y / qf;
    }
    // Shares the descriptor buffer rather than copying it; des is declared inside the loop, so the
    // next photograph cannot write over it.
    f.des = des;
    f.present = true;
    out.push_back(std::move(f));
    report(progress, "  đặc trưng " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " +
                         std::to_string(kps.size()) + " điểm");
  }
  return out;
}

}  // namespace velmora::tolvane
