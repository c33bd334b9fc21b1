#include "base/mat_meter.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>

#include <atomic>
#include <mutex>

namespace velmora {

// Shared by the meter and by every buffer charged to it; the last of them frees it, so a
// buffer that outlives its meter (a result handed on) is released safely.
struct MatMeter::Counter {
  std::atomic<long long> now{0}, peak{0};
  std::atomic<long long> refs{1};

  void add(long long b) {
    const long long v = now.fetch_add(b, std::memory_order_relaxed) + b;
    long long p = peak.load(std::memory_order_relaxed);
    while (v > p && !peak.compare_exchange_weak(p, v, std::memory_order_relaxed)) {
    }
    refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Counter* c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
  }
};

namespace {

thread_local MatMeter::Counter* t_meter = nullptr;

// OpenCV's mark of a step to be computed (its C API's CV_AUTOSTEP).
constexpr size_t kAutoStep = 0x7fffffff;

// OpenCV's standard allocation (one fastMalloc'd block per matrix, user data left
// alone), with the block charged to the running meter of the allocating thread.
class CountingAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; i--) {
      if (step) {
        if (data0 && step[i] != kAutoStep) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= (size_t)sizes[i];
    }
    uchar* data = data0 ? (uchar*)data0 : (uchar*)cv::fastMalloc(total);
    cv::UMatData* u = new cv::UMatData(this);
    u->data = u->origdata = data;
    u->size = total;
    if (data0) {
      u->flags |= cv::UMatData::USER_ALLOCATED;
    } else if (MatMeter::Counter* c = t_meter) {
      c->add((long long)total);
      u->userdata = c;
    }
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0);
    CV_Assert(u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      cv::fastFree(u->origdata);
      u->origdata = nullptr;
      if (auto* c = static_cast<MatMeter::Counter*>(u->userdata)) {
        c->now.fetch_sub((long long)u->size, std::memory_order_relaxed);
        u->userdata = nullptr;
        MatMeter::Counter::release(c);
      }
    }
    delete u;
  }
};

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: matrices may be freed during the process's exit.
    static cv::MatAllocator* a = new CountingAllocator;
    cv::Mat::setDefaultAllocator(a);
  });
}

}  // namespace

MatMeter::MatMeter() : c_(new Counter), outer_(t_meter) {
  install();
  t_meter = c_;
}

MatMeter::~MatMeter() {
  t_meter = outer_;
  Counter::release(c_);
}

long long MatMeter::now() const { return c_->now.load(std::memory_order_relaxed); }
long long MatMeter::peak() const { return c_->peak.load(std::memory_order_relaxed); }

}  // namespace velmora
