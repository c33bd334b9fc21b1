/*
 * Turns a finished texture result into files, either an OBJ model with materials and JPEG pages or
 * a binary buffer with reduced pages and a JSON description. Both writers first run the same shape
 * check and create the folder, since the loops after it index corners as 3 * face + c without
 * further bounds tests. Large outputs go through a buffered temporary file that takes the target's
 * name on commit, while small ones are handed over whole. Files that are referred to are written
 * before the file that names them, so the order of the writes matters.
 */
#include "dense/texturing/writers.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/pyjson.hpp"
#include "base/stats.hpp"
#include "base/textfile.hpp"

namespace velmora::texturing {

namespace {

// A file written under a temporary name beside its target and renamed over it by
// commit(); dropped without commit, the temporary file goes.
class ReplacingFile {
 public:
  // The process id and a shared counter keep temporary names apart between processes and between
  // threads of one process. Mode x refuses to open a name that already exists. The error names the
  // target, which the caller knows, rather than the temporary file.
  explicit ReplacingFile(std::string path) : path_(std::move(path)) {
    static std::atomic<unsigned> counter{0};
    tmp_ = path_ + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    f_ = std::fopen(tmp_.c_str(), "wbx");
    if (!f_) throw OSError(errno, path_);
    // The spare 4096 bytes let the line that crosses the chunk size be appended without growing
    // the buffer.
    buf_.reserve(kChunk + 4096);
  }
  // f_ is still set here only if commit() did not get as far as closing the file, so an exception
  // part way leaves the old target as it was.
  ~ReplacingFile() {
    if (f_) {
      std::fclose(f_);
      std::remove(tmp_.c_str());
    }
  }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  std::string& buf() { return buf_; }
  // Hands the buffer to the file once it holds a chunk.
  void maybe_flush() {
    if (buf_.size() >= kChunk) flush();
  }
  // Flushes first, so that text already in the buffer lands before these bytes.
  void write(const void* p, size_t n) {
    flush();
    if (n && std::fwrite(p, 1, n, f_) != n) fail(errno);
  }
  void commit() {
    flush();
    if (std::fflush(f_) != 0) fail(errno);
    // f_ is cleared before fclose so that the destructor cannot close the file twice. From here on
    // the destructor does nothing, so each failure below removes the temporary file itself, saving
    // errno first because remove may change it.
    FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) {
      const int e = errno;
      std::remove(tmp_.c_str());
      throw OSError(e, path_);
    }
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
      const int e = errno;
      std::remove(tmp_.c_str());
      throw OSError(e, path_);
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) fail(errno);
    buf_.clear();
  }
  // Leaves f_ open: the destructor then closes and removes the temporary file as the exception
  // unwinds. An errno of 0 becomes EIO so that the error has a code.
  [[noreturn]] void fail(int e) { throw OSError(e ? e : EIO, path_); }

  std::string path_, tmp_;
  FILE* f_ = nullptr;
  std::string buf_;
};

void put_fixed(std::string& out, double x, int prec) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::fixed, prec);
  if (r.ec != std::errc()) {
    // Beyond the buffer only for magnitudes above 1e40: printf's text all the same.
    std::string big(400, '\0');
    // 400 bytes suffice for the largest double: 309 digits, a sign, a point and the few decimals
    // used here.
    const int n = std::snprintf(big.data(), big.size(), "%.*f", prec, x);
    out.append(big.data(), (size_t)std::max(n, 0));
    return;
  }
  out.append(b, r.ptr);
}

void put_int(std::string& out, long long v) {
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// An empty folder means the current directory and needs no creation; a folder that already exists
// is no error.
void make_folder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw OSError(ec.value(), folder);
}

// The page as JPEG bytes; OSError naming the file when the encoder fails.
std::vector<uchar> jpeg(const cv::Mat& img, int quality, const std::string& path) {
  std::vector<uchar> bytes;
  bool ok = false;
  try {
    ok = cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  } catch (const cv::Exception&) {
    // An exception from the encoder is treated like its false return, so callers see one kind of
    // error.
    ok = false;
  }
  if (!ok) throw OSError(EIO, path);
  return bytes;
}

// Rows of integer keys merged as numpy's unique along axis 0 does: the distinct rows in
// ascending order, the first row of each and every row's position among them.
template <int N>
void unique_rows(const std::vector<std::array<int64_t, N>>& keys, std::vector<size_t>& first,
                 std::vector<uint32_t>& inverse) {
  const size_t n = keys.size();
  std::vector<uint32_t> o(n);
  std::iota(o.begin(), o.end(), 0u);
  // Stability keeps equal rows in input order, which makes the entry in first the lowest index of
  // its group. Keys 5, 2, 5 sort as rows 1, 0, 2, giving first = {1, 0} and inverse = {1, 0, 1}.
  std::stable_sort(o.begin(), o.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  first.clear();
  inverse.assign(n, 0);
  for (size_t k = 0; k < n; ++k) {
    if (k == 0 || keys[o[k]] != keys[o[k - 1]]) first.push_back(o[k]);
    inverse[o[k]] = (uint32_t)(first.size() - 1);
  }
}

}  // namespace

// An absolute name replaces the folder, and an empty folder leaves the name relative.
std::string path_join(const std::string& folder, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Page numbers are not checked here: write_obj leaves out faces whose page does not exist, and
// viewer_pack leaves them out of its counts.
void check_result(const TextureResult& tex) {
  const size_t m = tex.page_of_face.size();
  if ((size_t)tex.pos.rows() != 3 * m)
    throw ValueError("the texture result's pos must hold 3 rows per face: " +
                     std::to_string(tex.pos.rows()) + " rows for " + std::to_string(m) + " faces");
  if (tex.uv.size() != 6 * m)
    throw ValueError("the texture result's uv must hold 3 rows per face: " +
                     std::to_string(tex.uv.size() / 2) + " rows for " + std::to_string(m) + " faces");
  for (size_t k = 0; k < tex.pages.size(); ++k)
    if (tex.pages[k].type() != CV_8UC3 || tex.pages[k].empty())
      throw ValueError("atlas page " + std::to_string(k) + " must be a uint8 image with 3 channels");
}

ObjFiles write_obj(const std::string& folder, const TextureResult& tex,
                   const Eigen::Vector3d& origin, const std::string& name, int jpg_quality) {
  check_result(tex);
  const size_t m = tex.page_of_face.size(), n = 3 * m;
  make_folder(folder);
  ObjFiles out;
  out.obj = path_join(folder, name + ".obj");
  out.mtl = path_join(folder, name + ".mtl");
  for (size_t k = 0; k < tex.pages.size(); ++k) {
    const std::string file = name + "_kc" + std::to_string(k) + ".jpg";
    const std::string path = path_join(folder, file);
    const std::vector<uchar> bytes = jpeg(tex.pages[k], jpg_quality, path);
    write_file_replace(path, std::string_view((const char*)bytes.data(), bytes.size()));
    // Stored without the folder because the material library refers to the pages relative to
    // itself.
    out.pages.push_back(file);
  }
  std::string mtl;
  for (size_t k = 0; k < out.pages.size(); ++k)
    mtl += "newmtl kc" + std::to_string(k) + "\nKa 1 1 1\nKd 1 1 1\nmap_Kd " + out.pages[k] + "\n\n";
  write_file_replace(out.mtl, mtl);

  // Vertices and texture coordinates merged on their quantised values.
  std::vector<std::array<int64_t, 3>> vkey(n);
  // Corners are merged before the origin is added: 1.23456 and 1.23463 both give key 12346 and
  // become one vertex. The key step is finer than the three decimals printed, so two separate
  // vertices may still print alike.
  for (size_t r = 0; r < n; ++r)
    for (int a = 0; a < 3; ++a)
      vkey[r][(size_t)a] = (int64_t)round_half_even(tex.pos(r, a) / 0.0001);
  std::vector<size_t> vfirst, tfirst;
  std::vector<uint32_t> vidx, tidx;
  unique_rows<3>(vkey, vfirst, vidx);
  vkey = {};
  std::vector<double> vt(2 * n);
  std::vector<std::array<int64_t, 2>> tkey(n);
  for (size_t r = 0; r < n; ++r) {
    vt[2 * r] = (double)tex.uv[2 * r];
    // v runs downwards in the page but upwards in OBJ, hence the flip.
    vt[2 * r + 1] = (double)(1.0f - tex.uv[2 * r + 1]);
    tkey[r] = {(int64_t)round_half_even(vt[2 * r] * 1000000.0),
               (int64_t)round_half_even(vt[2 * r + 1] * 1000000.0)};
  }
  unique_rows<2>(tkey, tfirst, tidx);
  tkey = {};

  ReplacingFile obj(out.obj);
  std::string& b = obj.buf();
  b += "# Velmora luoi 3D co ket cau; toa do he UTM (m), truc z len\nmtllib " + name + ".mtl\n";
  for (size_t r : vfirst) {
    b += "v ";
    put_fixed(b, tex.pos(r, 0) + origin[0], 3);
    b += ' ';
    put_fixed(b, tex.pos(r, 1) + origin[1], 3);
    b += ' ';
    put_fixed(b, tex.pos(r, 2) + origin[2], 3);
    b += '\n';
    obj.maybe_flush();
  }
  for (size_t r : tfirst) {
    b += "vt ";
    put_fixed(b, vt[2 * r], 6);
    b += ' ';
    put_fixed(b, vt[2 * r + 1], 6);
    b += '\n';
    obj.maybe_flush();
  }
  // Faces by page, each page's faces in ascending order.
  std::vector<size_t> by_page(m);
  std::iota(by_page.begin(), by_page.end(), 0);
  // The stable sort keeps faces of one page in their original order and brings negative pages to
  // the front, where the loop before the output steps over them.
  std::stable_sort(by_page.begin(), by_page.end(),
                   [&](size_t a, size_t c) { return tex.page_of_face[a] < tex.page_of_face[c]; });
  size_t j = 0;
  const long long npages = (long long)tex.pages.size();
  while (j < m && tex.page_of_face[by_page[j]] < 0) ++j;
  // j moves once through by_page while k counts the pages. A page without faces gets no usemtl
  // line, and faces numbered past the last page are not written.
  for (long long k = 0; k < npages && j < m; ++k) {
    if (tex.page_of_face[by_page[j]] != k) continue;
    b += "usemtl kc";
    put_int(b, k);
    b += '\n';
    for (; j < m && tex.page_of_face[by_page[j]] == k; ++j) {
      const size_t i = by_page[j];
      b += 'f';
      for (int c = 0; c < 3; ++c) {
        b += ' ';
        // OBJ counts from 1, while the merged positions count from 0.
        put_int(b, (long long)vidx[3 * i + (size_t)c] + 1);
        b += '/';
        put_int(b, (long long)tidx[3 * i + (size_t)c] + 1);
      }
      b += '\n';
      obj.maybe_flush();
    }
  }
  obj.commit();
  return out;
}

// Unlike write_obj, this merges nothing and keeps the faces in the result's order.
std::string viewer_pack(const std::string& folder, const TextureResult& tex,
                        const std::string& name, const Settings& s) {
  check_result(tex);
  const size_t N = (size_t)tex.pos.rows();
  make_folder(folder);
  if (N == 0) throw ValueError("zero-size array to reduction operation minimum which has no identity");
  // Subtracting the centre of the bounding box keeps the numbers small, so float32 loses less of
  // their precision.
  const Eigen::RowVector3d lo = tex.pos.colwise().minCoeff(), hi = tex.pos.colwise().maxCoeff();
  const Eigen::RowVector3d c = (lo + hi) / 2.0;
  // Laid out as two blocks, 3N position floats and then 2N texture floats, 20 bytes per corner in
  // total.
  std::vector<float> buf(5 * N);
  for (size_t r = 0; r < N; ++r) {
    // Turns z-up into y-up as (x, z, -y). This is a pure rotation, so the winding of the triangles
    // is kept.
    buf[3 * r] = (float)(tex.pos(r, 0) - c[0]);
    buf[3 * r + 1] = (float)(tex.pos(r, 2) - c[2]);
    buf[3 * r + 2] = (float)(-(tex.pos(r, 1) - c[1]));
  }
  // v stays downwards here, without the flip that write_obj makes.
  std::copy(tex.uv.begin(), tex.uv.end(), buf.begin() + 3 * N);
  static_assert(std::endian::native == std::endian::little, "the buffer is written as it lies in memory");
  std::vector<long long> per_page(tex.pages.size(), 0);
  for (int32_t p : tex.page_of_face)
    if (p >= 0 && (size_t)p < per_page.size()) ++per_page[(size_t)p];

  // Pages: one scale for all within the pixel budget, none larger than 4096 a side.
  double tot = 0;
  for (const cv::Mat& p : tex.pages) tot += (double)p.rows * (double)p.cols;
  // The root turns a ratio of areas into one of sides: four times the budget gives 0.5. The inner
  // max avoids a division by zero when there are no pages.
  const double sv = std::min(1.0, std::sqrt(s.VIEW_MAX_PX / std::max(tot, 1.0)));
  std::vector<std::vector<uchar>> jpgs;
  std::vector<std::string> files;
  for (size_t k = 0; k < tex.pages.size(); ++k) {
    const cv::Mat& p = tex.pages[k];
    // The side limit applies to each page on its own: 4096 x 16384 gets at most 0.25. Texture
    // coordinates are fractions of the page, so they hold at any scale.
    const double sk = std::min(sv, 4096.0 / (double)std::max(p.rows, p.cols));
    cv::Mat img = p;
    if (sk < 1.0) cv::resize(p, img, cv::Size(), sk, sk, cv::INTER_AREA);
    files.push_back(name + "_" + std::to_string(k) + ".jpg");
    jpgs.push_back(jpeg(img, 88, path_join(folder, files.back())));
  }
  // All pages are already encoded in memory by now, so an encoder failure leaves the files of an
  // earlier package untouched.
  ReplacingFile bin(path_join(folder, name + ".bin"));
  bin.write(buf.data(), buf.size() * sizeof(float));
  bin.commit();
  for (size_t k = 0; k < files.size(); ++k)
    write_file_replace(path_join(folder, files[k]),
                       std::string_view((const char*)jpgs[k].data(), jpgs[k].size()));
  nlohmann::ordered_json j;
  j["verts"] = (long long)N;
  j["tris"] = (long long)(N / 3);
  j["faces_per_page"] = per_page;
  j["pages"] = files;
  // Extent and centre are in the mesh's own axes, not the turned ones: a corner's y is center[1]
  // minus the third stored position value.
  j["extent"] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  j["center"] = {c[0], c[1], c[2]};
  j["untextured"] = tex.n_untextured;
  j["textured"] = true;
  const std::string path = path_join(folder, name + ".json");
  write_file_replace(path, py_json_dumps_ascii(j));
  return path;
}

}  // namespace velmora::texturing
