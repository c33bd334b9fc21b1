// Photo files in the formats a phone or a camera writes: JPEG with its EXIF segment, PNG and
// TIFF with the EXIF block put in by exiv2, HEIC encoded by libheif with its Exif item.
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "simflight.hpp"

namespace simflight {
namespace {

// exiv2 0.27 and the HEVC encoder keep global state: one file at a time through each.
std::mutex exiv2_mu, heif_mu;

// Puts the EXIF block into an already encoded PNG or TIFF and returns the whole new file.
// Everything happens in memory: exiv2 opens the encoded bytes, takes the decoded tags and rewrites
// its own buffer, which is then read back. Errors of exiv2 leave as std::runtime_error.
std::string with_exiv2(const std::vector<uint8_t>& encoded, const std::vector<uint8_t>& tiff) {
  std::lock_guard<std::mutex> g(exiv2_mu);
  static std::once_flag quiet;
  // The log level is a setting of the whole exiv2 library, so muting it once for the process is
  // enough.
  std::call_once(quiet, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
  try {
    auto img = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
    if (!img.get()) throw std::runtime_error("exiv2 cannot open the encoded photo");
    img->readMetadata();
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, tiff.data(), static_cast<uint32_t>(tiff.size()));
    img->setExifData(exif);
    img->writeMetadata();
    Exiv2::BasicIo& io = img->io();
    // Reading starts at the current position, so go back to the first byte before asking for the
    // full size.
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(buf.pData_), buf.size_);
  } catch (const Exiv2::AnyError& e) {
    throw std::runtime_error(std::string("exiv2: ") + e.what());
  }
}

// Turns a libheif status into an exception, so that heic can leave through its one clean-up path;
// what names the step that failed.
void heif_check(heif_error e, const char* what) {
  if (e.code != heif_error_Ok)
    throw std::runtime_error(std::string("libheif: ") + what + ": " + (e.message ? e.message : ""));
}

// Writer callback: user is the string that heic hands to heif_context_write. It appends, so the
// file comes out whole however many pieces it arrives in.
heif_error append_bytes(heif_context*, const void* data, size_t size, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

std::string heic(const std::vector<uint8_t>& bgr, int w, int h, int quality,
                 const std::vector<uint8_t>& tiff) {
  std::lock_guard<std::mutex> g(heif_mu);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_image* img = nullptr;
  heif_image_handle* handle = nullptr;
  std::string out;
  try {
    heif_check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc),
               "no HEVC encoder");
    heif_check(heif_encoder_set_lossy_quality(enc, quality), "quality");
    // full chroma where the encoder offers it, so that colour edges survive
    heif_encoder_set_parameter_string(enc, "chroma", "444");
    heif_check(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img),
               "image");
    heif_check(heif_image_add_plane(img, heif_channel_interleaved, w, h, 8), "plane");
    int stride = 0;
    uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* q = &bgr[3 * (static_cast<size_t>(y) * w + x)];
        // Rows of the plane may be padded, so the offset uses libheif's stride and not 3 * w. The
        // input is packed BGR and the plane is RGB, hence the swap of the first and third bytes.
        uint8_t* r = p + static_cast<size_t>(y) * stride + 3 * x;
        r[0] = q[2];
        r[1] = q[1];
        r[2] = q[0];
      }
    heif_check(heif_context_encode_image(ctx, img, enc, nullptr, &handle), "encoding");
    // the Exif item: the block as a JPEG's APP1 holds it, after the four-byte offset
    std::vector<uint8_t> item{'E', 'x', 'i', 'f', 0, 0};
    item.insert(item.end(), tiff.begin(), tiff.end());
    heif_check(
        heif_context_add_exif_metadata(ctx, handle, item.data(), static_cast<int>(item.size())),
        "Exif item");
    heif_writer writer{1, append_bytes};
    heif_check(heif_context_write(ctx, &writer, &out), "writing");
  } catch (...) {
    // The pointers start as null, so only what was created before the failure is released; the
    // context goes last, as on the normal path.
    if (handle) heif_image_handle_release(handle);
    if (img) heif_image_release(img);
    if (enc) heif_encoder_release(enc);
    heif_context_free(ctx);
    throw;
  }
  heif_image_handle_release(handle);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

}  // namespace

std::string encode_photo(const std::vector<uint8_t>& bgr, int w, int h, const std::string& format,
                         int quality, const std::vector<uint8_t>& tiff) {
  if (format == "heic") return heic(bgr, w, h, quality, tiff);
  // A header over the caller's pixels, without a copy. cv::Mat wants a non-const pointer, but
  // imencode only reads through it.
  cv::Mat img(h, w, CV_8UC3, const_cast<uint8_t*>(bgr.data()));
  std::vector<uint8_t> enc;
  if (format == "jpg") {
    if (!cv::imencode(".jpg", img, enc, {cv::IMWRITE_JPEG_QUALITY, quality}))
      throw std::runtime_error("JPEG encoding failed");
    auto full = jpeg_with_exif(enc, tiff);
    return std::string(full.begin(), full.end());
  }
  if (format == "png" || format == "tif") {
    if (!cv::imencode(format == "png" ? ".png" : ".tif", img, enc))
      throw std::runtime_error(format + " encoding failed");
    return with_exiv2(enc, tiff);
  }
  throw std::runtime_error("unknown photo format " + format);
}

}  // namespace simflight
