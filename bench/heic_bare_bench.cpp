// The bare conversion of HEIC photos that vobrin.convert_all is measured against: libheif's
// decode to interleaved RGB and OpenCV's JPEG encode at quality 95 written to a file, nothing
// else (no EXIF copy, no temporary name). Prints the wall seconds per photo.
//
//   heic_bare_bench OUT_DIR PHOTO.HEIC [PHOTO.HEIC ...]
#include <chrono>
#include <cstdio>
#include <string>

#include <libheif/heif.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

bool convert(const std::string& in, const std::string& out) {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* h = nullptr;
  heif_image* img = nullptr;
  bool ok = heif_context_read_from_file(ctx, in.c_str(), nullptr).code == heif_error_Ok &&
            heif_context_get_primary_image_handle(ctx, &h).code == heif_error_Ok &&
            heif_decode_image(h, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                    .code == heif_error_Ok;
  if (ok) {
    int stride = 0;
    const uint8_t* p = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(img, heif_channel_interleaved);
    const int hh = heif_image_get_height(img, heif_channel_interleaved);
    cv::Mat rgb(hh, w, CV_8UC3, const_cast<uint8_t*>(p), (size_t)stride), bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    ok = cv::imwrite(out, bgr, {cv::IMWRITE_JPEG_QUALITY, 95});
  }
  if (img) heif_image_release(img);
  if (h) heif_image_handle_release(h);
  heif_context_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: heic_bare_bench OUT_DIR PHOTO.HEIC [PHOTO.HEIC ...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 2; k < argc; ++k)
    if (!convert(argv[k], dir + "/bare" + std::to_string(k - 2) + ".jpg")) {
      std::fprintf(stderr, "cannot convert %s\n", argv[k]);
      return 1;
    }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f\n", s / (argc - 2));
  return 0;
}
