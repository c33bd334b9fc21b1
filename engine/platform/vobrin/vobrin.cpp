/*
 * Turns photographs into upright 8-bit JPEGs that carry the source's EXIF. The batch call picks an
 * output name for each file, reuses a result that is recent enough and hands the rest to the
 * single-file call. That one chooses a decoder by suffix, and both decoders deliver the same
 * record: BGR pixels plus where the EXIF is to be found. The JPEG is written under a temporary
 * name, given its EXIF, and only then renamed, so the final name never shows a half-made file. The
 * EXIF step runs under one process-wide lock.
 */
#include "platform/vobrin/vobrin.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "base/errors.hpp"

namespace velmora::vobrin {

namespace fs = std::filesystem;

const std::set<std::string>& passthrough_exts() {
  static const std::set<std::string> s = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};
  return s;
}

namespace {

const std::set<std::string>& heif_exts() {
  static const std::set<std::string> s = {".heic", ".heif", ".avif", ".hif"};
  return s;
}
const std::set<std::string>& raw_exts() {
  static const std::set<std::string> s = {".dng", ".cr2", ".cr3", ".nef", ".nrw", ".arw",
                                          ".orf", ".rw2", ".raf", ".pef", ".srw", ".raw"};
  return s;
}

// What a decoder hands on. The EXIF comes either as bytes in `tiff`, which take precedence, or
// from the source file when `exif_from_file` is set; with neither, the JPEG gets no EXIF.
struct Decoded {
  cv::Mat bgr;
  std::vector<unsigned char> tiff;  // the EXIF block as a TIFF structure (may be empty)
  bool exif_from_file = false;      // exiv2 reads the source's EXIF itself
};

void heif_ok(heif_error e, const std::string& path) {
  if (e.code != heif_error_Ok)
    throw RuntimeError("libheif: " + std::string(e.message ? e.message : "error") + ": " + path);
}

// libheif applies the stored rotation and mirroring, so the pixels come out displayed.
Decoded decode_heif(const std::string& path) {
  Decoded out;
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* h = nullptr;
  heif_image* img = nullptr;
  // libheif's handles are plain C pointers, so each exit has to release them. They start as null,
  // which lets the catch block free just those obtained before the failure.
  try {
    heif_ok(heif_context_read_from_file(ctx, path.c_str(), nullptr), path);
    heif_ok(heif_context_get_primary_image_handle(ctx, &h), path);
    heif_ok(heif_decode_image(h, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr),
            path);
    int stride = 0;
    const uint8_t* p = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(img, heif_channel_interleaved);
    const int hh = heif_image_get_height(img, heif_channel_interleaved);
    if (!p || w <= 0 || hh <= 0) throw RuntimeError("libheif: no image plane: " + path);
    // A view on libheif's own buffer, with its stride because rows may be padded. The colour
    // conversion writes into separate memory, so `out.bgr` outlives the release of the image
    // below.
    cv::Mat rgb(hh, w, CV_8UC3, const_cast<uint8_t*>(p), (size_t)stride);
    cv::cvtColor(rgb, out.bgr, cv::COLOR_RGB2BGR);
    heif_item_id id;
    // At most one EXIF block is asked for. If there is none, or it cannot be read, `tiff` stays
    // empty and the photograph is still converted.
    if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) == 1) {
      const size_t n = heif_image_handle_get_metadata_size(h, id);
      std::vector<unsigned char> blk(n);
      // The offset takes four bytes, so a shorter block holds no TIFF data.
      if (n > 4 && heif_image_handle_get_metadata(h, id, blk.data()).code == heif_error_Ok) {
        // A four-byte offset to the TIFF header, which may follow an "Exif\0\0" mark.
        size_t off = 4 + ((size_t)blk[0] << 24 | (size_t)blk[1] << 16 | (size_t)blk[2] << 8 |
                          (size_t)blk[3]);
        // Both layouts end at the same place. An offset of 6 gives off = 4 + 6 = 10, already past
        // the mark; an offset of 0 gives off = 4, where the mark is found and skipped, again
        // reaching 10. The bounds tests keep a wrong offset from reading past the block.
        if (off + 6 <= n && std::memcmp(blk.data() + off, "Exif\0\0", 6) == 0) off += 6;
        if (off < n) out.tiff.assign(blk.begin() + (long)off, blk.end());
      }
    }
  } catch (...) {
    if (img) heif_image_release(img);
    if (h) heif_image_handle_release(h);
    heif_context_free(ctx);
    throw;
  }
  heif_image_release(img);
  heif_image_handle_release(h);
  heif_context_free(ctx);
  return out;
}

// LibRaw's processed image, turned upright by the stored flip.
Decoded decode_raw(const std::string& path) {
  Decoded out;
  LibRaw raw;
  auto ok = [&](int e) {
    if (e != LIBRAW_SUCCESS) throw RuntimeError("libraw: " + std::string(libraw_strerror(e)) + ": " + path);
  };
  ok(raw.open_file(path.c_str()));
  // Parameters have to be set before dcraw_process, which applies them: the camera's own white
  // balance, and the 8 bits per channel that the layout test below insists on.
  raw.imgdata.params.use_camera_wb = 1;
  raw.imgdata.params.output_bps = 8;
  ok(raw.unpack());
  ok(raw.dcraw_process());
  int err = 0;
  libraw_processed_image_t* im = raw.dcraw_make_mem_image(&err);
  if (!im) ok(err ? err : LIBRAW_UNSPECIFIED_ERROR);
  // The processed image is a separate allocation that the LibRaw object does not free, so it is
  // cleared on both the failing and the normal path, after the pixels have been converted into
  // `out.bgr`.
  try {
    if (im->type != LIBRAW_IMAGE_BITMAP || im->colors != 3 || im->bits != 8)
      throw RuntimeError("libraw: unexpected image layout: " + path);
    cv::Mat rgb(im->height, im->width, CV_8UC3, im->data);
    cv::cvtColor(rgb, out.bgr, cv::COLOR_RGB2BGR);
  } catch (...) {
    LibRaw::dcraw_clear_mem(im);
    throw;
  }
  LibRaw::dcraw_clear_mem(im);
  out.exif_from_file = true;
  return out;
}

// Lets one thread at a time use exiv2 here; the log level set under it is global to the process.
std::mutex exiv2_mu;

// The source's EXIF onto the written JPEG; the pixels are already upright, so the copy
// says orientation 1. A source without readable EXIF leaves the JPEG without.
void copy_exif(const Decoded& d, const std::string& src, const std::string& jpg) {
  std::lock_guard<std::mutex> g(exiv2_mu);
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::ExifData exif;
  // Failing to read EXIF is tolerated and leaves the set empty, while failing to write it further
  // down raises, which makes convert_one discard the JPEG.
  try {
    if (!d.tiff.empty()) {
      Exiv2::ExifParser::decode(exif, d.tiff.data(), (uint32_t)d.tiff.size());
    } else if (d.exif_from_file) {
      auto in = Exiv2::ImageFactory::open(src);
      in->readMetadata();
      exif = in->exifData();
    }
  } catch (const Exiv2::AnyError&) {
    exif.clear();
  }
  if (exif.empty()) return;
  // Thumbnails and maker data of a raw file have no place in the JPEG.
  for (auto it = exif.begin(); it != exif.end();) {
    const std::string grp = it->groupName();
    if (grp != "Image" && grp != "Photo" && grp != "GPSInfo")
      it = exif.erase(it);
    else
      ++it;
  }
  exif["Exif.Image.Orientation"] = uint16_t(1);
  // The size comes from the decoded pixels, as turning the picture swaps the sides: a 4000 x 3000
  // frame stored on its side becomes 3000 x 4000.
  exif["Exif.Photo.PixelXDimension"] = uint32_t(d.bgr.cols);
  exif["Exif.Photo.PixelYDimension"] = uint32_t(d.bgr.rows);
  try {
    auto out = Exiv2::ImageFactory::open(jpg);
    out->readMetadata();
    out->setExifData(exif);
    out->writeMetadata();
  } catch (const Exiv2::AnyError& e) {
    throw RuntimeError(std::string("exiv2: ") + e.what() + ": " + jpg);
  }
}

}  // namespace

const std::set<std::string>& image_exts() {
  static const std::set<std::string> s = [] {
    std::set<std::string> all = passthrough_exts();
    all.insert(heif_exts().begin(), heif_exts().end());
    all.insert(raw_exts().begin(), raw_exts().end());
    return all;
  }();
  return s;
}

// "IMG.HEIC" gives ".heic" and "a.tar.gz" gives ".gz". A name whose last dot comes first, as in
// ".heic", or last, as in "photo.", counts as having no suffix.
std::string lower_suffix(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string s = name.substr(dot);
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

void convert_one(const std::string& src, const std::string& out) {
  const std::string suf = lower_suffix(src);
  if (!fs::exists(src)) throw OSError(ENOENT, src);
  Decoded d;
  if (heif_exts().count(suf))
    d = decode_heif(src);
  else if (raw_exts().count(suf))
    d = decode_raw(src);
  else
    throw ValueError("unsupported photo format: " + src);
  // The name ends in .jpg because imwrite picks its encoder by extension. It lies beside `out`, so
  // the rename stays within one file system, and the process number keeps parallel processes
  // apart.
  const std::string tmp = out + ".tmp" + std::to_string(::getpid()) + ".jpg";
  try {
    if (!cv::imwrite(tmp, d.bgr, {cv::IMWRITE_JPEG_QUALITY, 95}))
      throw OSError(EIO, tmp);
    copy_exif(d, src, tmp);
    fs::rename(tmp, out);
  } catch (...) {
    // Removal uses the non-throwing form so that the original exception is the one passed on.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

std::vector<std::string> convert_all(const std::vector<std::string>& files,
                                     const std::string& out_folder, const Progress& progress,
                                     const Cancel& cancel) {
  std::vector<std::string> out;
  out.reserve(files.size());
  std::set<std::string> taken;
  const size_t n = files.size();
  for (size_t i = 0; i < n; ++i) {
    if (cancelled(cancel)) throw RuntimeError("Đã hủy.");
    const std::string& src = files[i];
    const std::string suf = lower_suffix(src);
    if (passthrough_exts().count(suf)) {
      out.push_back(src);
      continue;
    }
    const fs::path sp(src);
    std::string name = sp.stem().string() + ".jpg";
    // Names are unique within one call. IMG.heic gives IMG.jpg, a following IMG.dng gives
    // IMG_dng.jpg, and a second IMG.dng from another folder finds both taken and gives IMG_2.jpg.
    if (taken.count(name)) name = sp.stem().string() + "_" + suf.substr(suf.empty() ? 0 : 1) + ".jpg";
    for (int k = 2; taken.count(name); ++k) name = sp.stem().string() + "_" + std::to_string(k) + ".jpg";
    taken.insert(name);
    const std::string dst = (fs::path(out_folder) / name).string();
    std::error_code ec;
    // Equal times count as fresh. A missing file on either side means conversion, where
    // convert_one reports a missing source.
    const bool fresh = fs::is_regular_file(dst, ec) && fs::is_regular_file(src, ec) &&
                       fs::last_write_time(dst, ec) >= fs::last_write_time(src, ec) && !ec;
    if (fresh) {
      report(progress, "  dùng lại ảnh đã chuyển " + std::to_string(i + 1) + "/" +
                           std::to_string(n) + ": " + name);
    } else {
      fs::create_directories(out_folder);
      convert_one(src, dst);
      report(progress, "  chuyển ảnh " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " +
                           sp.filename().string() + " → " + name);
    }
    out.push_back(dst);
  }
  return out;
}

}  // namespace velmora::vobrin
