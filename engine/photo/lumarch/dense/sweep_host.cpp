/*
 * Connects the height sweep's interfaces to the OpenCL engine and to a set of callbacks supplied
 * by the caller. PartsDenseHost::gray fetches and normalises the grey images once and hands out
 * pointers to them. gpu_gray turns such pointers into pixel views that hold their buffers, and a
 * provider built on those views lists devices, each of which opens a tile engine on request. gray
 * has to run before gpu, because the engine callback receives the pointer list that gray fills.
 */
#include "photo/lumarch/dense/sweep_host.hpp"

#include "base/errors.hpp"

namespace velmora::lumarch {

namespace {

class GpuTiles final : public TileEngine {
 public:
  explicit GpuTiles(std::shared_ptr<gpu::DenseGPU> e) : e_(std::move(e)) {}
  bool paged() override { return e_->paged(); }
  long long nslots() override { return e_->nslots(); }
  std::optional<std::vector<float>> tile_volume(const std::vector<int>& views, double x, double y,
                                                double res, const std::vector<double>& pz, int h,
                                                int w, double p1, double p2, long long win,
                                                bool sgm, bool var, bool eight) override {
    // The engine gets only a bare pointer, so this is the last place where the length is known: a
    // 2 x 2 tile needs exactly 4 heights. The casts come before the product so that it is not
    // formed in int.
    if (pz.size() != (size_t)h * (size_t)w) throw ValueError("pz must hold h x w base heights");
    return e_->tile_volume(views, x, y, res, pz.data(), h, w, p1, p2, win, sgm, var, eight);
  }

 private:
  std::shared_ptr<gpu::DenseGPU> e_;
};

class GpuDeviceEngine final : public GpuDevice {
 public:
  GpuDeviceEngine(gpu::Device d, scene::Cameras cams, std::vector<gpu::GrayImage> gray,
                  std::vector<double> levels, const gpu::Settings& s)
      : d_(std::move(d)),
        cams_(std::move(cams)),
        gray_(std::move(gray)),
        levels_(std::move(levels)),
        s_(s) {}
  std::string name() override { return d_.name; }
  std::unique_ptr<TileEngine> open() override {
    try {
      // The members are passed without being moved from, so open can be called again and build
      // another engine from the same inputs.
      return gpu_tiles(std::make_shared<gpu::DenseGPU>(d_, cams_, gray_, levels_, s_));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      throw RuntimeError(e.what());
    }
  }

 private:
  gpu::Device d_;
  scene::Cameras cams_;
  std::vector<gpu::GrayImage> gray_;
  std::vector<double> levels_;
  gpu::Settings s_;
};

class GpuEngines final : public GpuProvider {
 public:
  GpuEngines(scene::Cameras cams, std::vector<gpu::GrayImage> gray, std::vector<double> levels,
             const gpu::Settings& s)
      : cams_(std::move(cams)), gray_(std::move(gray)), levels_(std::move(levels)), s_(s) {}
  std::vector<std::unique_ptr<GpuDevice>> available() override {
    std::vector<std::unique_ptr<GpuDevice>> out;
    // Each device gets its own cameras, levels and image descriptors, so it does not refer back to
    // this provider; the pixels stay shared through the descriptors' keep.
    for (gpu::Device& d : gpu::available()) out.push_back(gpu_device(d, cams_, gray_, levels_, s_));
    return out;
  }

 private:
  scene::Cameras cams_;
  std::vector<gpu::GrayImage> gray_;
  std::vector<double> levels_;
  gpu::Settings s_;
};

}  // namespace

std::unique_ptr<TileEngine> gpu_tiles(std::shared_ptr<gpu::DenseGPU> e) {
  return std::make_unique<GpuTiles>(std::move(e));
}

std::vector<gpu::GrayImage> gpu_gray(size_t n, const std::vector<const GrayEntry*>& gray) {
  std::vector<gpu::GrayImage> imgs(n);
  for (size_t i = 0; i < n && i < gray.size(); ++i) {
    if (!gray[i]) continue;
    const cv::Mat& g = gray[i]->g;
    gpu::GrayImage& gi = imgs[i];
    gi.data = g.ptr<float>();
    gi.rows = g.rows;
    gi.cols = g.cols;
    // The stride counts floats, not bytes, and equals the width only for continuous rows, which is
    // how PartsDenseHost::gray leaves its images.
    gi.stride = (size_t)g.cols;
    gi.sc = gray[i]->sc;
    // Copying the Mat header adds a reference to its buffer without copying pixels, so data stays
    // valid after the GrayEntry is gone, provided the Mat owns that buffer.
    gi.keep = std::make_shared<cv::Mat>(g);
  }
  return imgs;
}

std::unique_ptr<GpuDevice> gpu_device(gpu::Device d, scene::Cameras cams,
                                      std::vector<gpu::GrayImage> gray, std::vector<double> levels,
                                      const gpu::Settings& s) {
  return std::make_unique<GpuDeviceEngine>(std::move(d), std::move(cams), std::move(gray),
                                           std::move(levels), s);
}

std::unique_ptr<GpuProvider> machine_gpus(const scene::Cameras& cams,
                                          const std::vector<const GrayEntry*>& gray,
                                          const std::vector<double>& levels, const gpu::Settings& s) {
  return std::make_unique<GpuEngines>(cams, gpu_gray(cams.size(), gray), levels, s);
}

const std::vector<const GrayEntry*>& PartsDenseHost::gray(double target) {
  // Once the set is ready, target is ignored. ready_ is set only at the end, so a call that throws
  // leaves the next one to ask again.
  if (ready_) return ptrs_;
  entries_ = parts_.gray(target);
  ptrs_.assign(n_, nullptr);
  for (size_t i = 0; i < n_ && i < entries_.size(); ++i) {
    std::optional<GrayEntry>& e = entries_[i];
    if (!e) continue;
    if (e->g.dims != 2) throw ValueError("a grey image must be 2-D");
    if (!e->g.isContinuous() || e->g.type() != CV_32F) {
      cv::Mat c;
      e->g.convertTo(c, CV_32F);
      // cv::Mat c starts empty, so convertTo allocates it afresh; the clone covers a result that
      // is still not continuous. Values are not rescaled: an 8-bit 7 becomes 7.0.
      e->g = c.isContinuous() ? c : c.clone();
    }
    // Points into entries_, so that vector must not be resized or reassigned while the pointers
    // are in use.
    ptrs_[i] = &*e;
  }
  ready_ = true;
  return ptrs_;
}

GpuProvider* PartsDenseHost::gpu(const std::vector<double>& levels) {
  // Destroys the previous provider before the next is made, so a pointer returned by an earlier
  // call is no longer valid.
  gpu_.reset();
  if (parts_.gpu) gpu_ = parts_.gpu(levels, ptrs_);
  return gpu_.get();
}

void PartsDenseHost::record_c2f(double out_frac, bool used) {
  Facts f;
  f.set("out_frac", out_frac);
  f.set("used", used);
  if (parts_.facts) parts_.facts->set_record("dsm_c2f", f);
}

}  // namespace velmora::lumarch
