#pragma once
// How much image memory a piece of work really takes: the bytes of the cv::Mat buffers the
// calling thread allocates while a MatMeter lives, less those of them freed meanwhile (by
// any thread), and the peak of that figure. The tile pools size themselves by it.
//
// The first meter installs a counting allocator as OpenCV's default for the process; it
// allocates as OpenCV's own does, and charges a buffer only when the thread that makes it
// has a meter running. Buffers made by other threads (decoders, other pools) and the
// small scratch OpenCV keeps outside cv::Mat are not counted.
#include <memory>

namespace velmora {

class MatMeter {
 public:
  MatMeter();
  ~MatMeter();
  MatMeter(const MatMeter&) = delete;
  MatMeter& operator=(const MatMeter&) = delete;

  // Bytes held now and at most, counted from the meter's start.
  long long now() const;
  long long peak() const;

  struct Counter;

 private:
  Counter* c_;
  Counter* outer_;  // the meter this one interrupts on the same thread, if any
};

}  // namespace velmora
