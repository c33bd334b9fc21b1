#include "platform/ombrel/ombrel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/crs.hpp"
#include "base/errors.hpp"

namespace velmora::ombrel {

namespace {

struct Buf {
  std::string b;
  template <class T>
  void put(T v) {
    char tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    b.append(tmp, sizeof(T));
  }
  void text(const std::string& s, size_t n) {
    std::string t = s.substr(0, n);
    t.resize(n, '\0');
    b += t;
  }
};

constexpr double kScale = 0.001;
constexpr uint16_t kHeader = 375;
constexpr uint16_t kRecord = 36;
std::atomic<unsigned> g_tmp{0};

// llround's value (halves away from zero) for the millimetre counts a record holds: the
// fractional part of a double is exact, so the comparison with one half is too.
inline long long round_half_away(double v) {
  const double t = std::trunc(v);
  const double f = v - t;
  return (long long)t + (f >= 0.5 ? 1 : (f <= -0.5 ? -1 : 0));
}

// A point record of format 7 after its coordinates, little-endian, as the header announces it.
inline void put_record_tail(char* o, const std::uint8_t* c) {
  const unsigned r = c[0], g = c[1], b = c[2];
  const std::uint16_t intensity = (std::uint16_t)(((r * 77 + g * 150 + b * 29) >> 8) * 257);  // luma
  std::memcpy(o + 12, &intensity, 2);
  o[14] = 1 | (1 << 4);  // return 1 of 1
  o[15] = 0;
  o[16] = 0;  // classification: never classified
  o[17] = 0;
  std::memset(o + 18, 0, 12);  // scan angle, point source, GPS time
  const std::uint16_t rgb16[3] = {(std::uint16_t)(r * 257), (std::uint16_t)(g * 257), (std::uint16_t)(b * 257)};
  std::memcpy(o + 30, rgb16, 6);
}

// One point record: the millimetre counts from the offsets, then the rest.
inline void put_record(char* o, const double* p, const double* off, const std::uint8_t* c) {
  std::int32_t q[3];
  for (int k = 0; k < 3; ++k) q[k] = (std::int32_t)round_half_away((p[k] - off[k]) / kScale);
  std::memcpy(o, q, 12);
  put_record_tail(o, c);
}

// The millimetre counts of four points at once: the same subtraction, division and rounding
// as round_half_away, so the same counts to the bit. The rest of each record as put_record.
__attribute__((target("avx2"))) inline __m128i counts4(__m256d v, __m256d o4) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d q = _mm256_div_pd(_mm256_sub_pd(v, o4), _mm256_set1_pd(kScale));
  const __m256d t = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(q, t);
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
  return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(t, up), down));
}

__attribute__((target("avx2"))) void put_records_avx2(char* o, const double* p, const double* off,
                                                      const std::uint8_t* c, size_t m) {
  const __m256d oa = _mm256_setr_pd(off[0], off[1], off[2], off[0]);
  const __m256d ob = _mm256_setr_pd(off[1], off[2], off[0], off[1]);
  const __m256d oc = _mm256_setr_pd(off[2], off[0], off[1], off[2]);
  size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    alignas(16) std::int32_t q[12];
    const double* x = p + 3 * j;
    _mm_store_si128(reinterpret_cast<__m128i*>(q), counts4(_mm256_loadu_pd(x), oa));
    _mm_store_si128(reinterpret_cast<__m128i*>(q + 4), counts4(_mm256_loadu_pd(x + 4), ob));
    _mm_store_si128(reinterpret_cast<__m128i*>(q + 8), counts4(_mm256_loadu_pd(x + 8), oc));
    for (int k = 0; k < 4; ++k) {
      char* r = o + (j + (size_t)k) * kRecord;
      std::memcpy(r, q + 3 * k, 12);
      put_record_tail(r, c + 3 * (j + (size_t)k));
    }
  }
  for (; j < m; ++j) put_record(o + j * kRecord, p + 3 * j, off, c + 3 * j);
}

void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    p += w;
    n -= (size_t)w;
  }
}

}  // namespace

long long write_las_points(const std::vector<double>& xyz, const std::vector<std::uint8_t>& rgb,
                           long long epsg, const std::string& path) {
  const size_t n = xyz.size() / 3;
  if (xyz.size() != 3 * n || rgb.size() != 3 * n)
    throw ValueError("points and colours must both be n x 3 (" + std::to_string(xyz.size() / 3) +
                     " points, " + std::to_string(rgb.size() / 3) + " colours)");
  return write_las_points(xyz.data(), rgb.data(), n, epsg, path);
}

long long write_las_points(const double* xyz, const std::uint8_t* rgb, size_t n, long long epsg,
                           const std::string& path) {
  double mn[3], mx[3];
  for (int k = 0; k < 3; ++k) {
    mn[k] = n ? std::numeric_limits<double>::infinity() : 0.0;
    mx[k] = n ? -std::numeric_limits<double>::infinity() : 0.0;
  }
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      const double v = xyz[3 * i + (size_t)k];
      if (!std::isfinite(v)) throw ValueError("point " + std::to_string(i) + " has a non-finite coordinate");
      mn[k] = std::min(mn[k], v);
      mx[k] = std::max(mx[k], v);
    }
  double off[3];
  for (int k = 0; k < 3; ++k) {
    off[k] = std::floor(mn[k] / kScale) * kScale;
    if (std::llround((mx[k] - off[k]) / kScale) > (long long)std::numeric_limits<int32_t>::max())
      throw ValueError("the cloud spans more than 32-bit millimetre coordinates can hold (axis " +
                       std::to_string(k) + ": " + std::to_string(mx[k] - mn[k]) + " m)");
  }
  const std::string wkt = crs::epsg_wkt(epsg);
  Buf vlr;
  vlr.put<uint16_t>(0);
  vlr.text("LASF_Projection", 16);
  vlr.put<uint16_t>(2112);
  std::string payload = wkt + '\0';
  if (payload.size() > 65535) throw ValueError("coordinate-system text too long for a LAS record");
  vlr.put<uint16_t>((uint16_t)payload.size());
  vlr.text("OGC WKT", 32);
  vlr.b += payload;

  Buf h;
  h.text("LASF", 4);
  h.put<uint16_t>(0);       // file source
  h.put<uint16_t>(1u << 4); // global encoding: the coordinate system is WKT
  h.text("", 16);
  h.put<uint8_t>(1);
  h.put<uint8_t>(4);
  h.text("velmora", 32);
  h.text("velmora ombrel", 32);
  h.put<uint16_t>(1);
  h.put<uint16_t>(2026);
  h.put<uint16_t>(kHeader);
  h.put<uint32_t>((uint32_t)(kHeader + vlr.b.size()));
  h.put<uint32_t>(1);
  h.put<uint8_t>(7);
  h.put<uint16_t>(kRecord);
  h.put<uint32_t>(0);  // legacy counts: 0 for format 7
  for (int k = 0; k < 5; ++k) h.put<uint32_t>(0);
  for (int k = 0; k < 3; ++k) h.put<double>(kScale);
  for (int k = 0; k < 3; ++k) h.put<double>(off[k]);
  for (int k = 0; k < 3; ++k) {
    h.put<double>(mx[k]);
    h.put<double>(mn[k]);
  }
  h.put<uint64_t>(0);  // waveform data
  h.put<uint64_t>(0);  // first extended record
  h.put<uint32_t>(0);
  h.put<uint64_t>((uint64_t)n);
  h.put<uint64_t>((uint64_t)n);  // all single returns
  for (int k = 0; k < 14; ++k) h.put<uint64_t>(0);
  if (h.b.size() != kHeader) throw RuntimeError("LAS header size");

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(g_tmp++) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw OSError(errno, path);
  }
  try {
    write_all(fd, h.b.data(), h.b.size(), path);
    write_all(fd, vlr.b.data(), vlr.b.size(), path);
    // Records packed a block at a time into one buffer, written as each block fills. Every
    // 8 MB written is handed to the disk at once (a hint; the fsync below decides), so the
    // disk works while the next blocks are packed.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const size_t chunk = std::min<size_t>(n, 1 << 15);
    std::vector<char> body(chunk * kRecord);
    off_t written = (off_t)(h.b.size() + vlr.b.size()), handed = 0;
    for (size_t i = 0; i < n; i += chunk) {
      const size_t m = std::min(chunk, n - i);
      if (avx2)
        put_records_avx2(body.data(), &xyz[3 * i], off, &rgb[3 * i], m);
      else
        for (size_t j = 0; j < m; ++j) put_record(body.data() + j * kRecord, &xyz[3 * (i + j)], off, &rgb[3 * (i + j)]);
      write_all(fd, body.data(), m * kRecord, path);
      written += (off_t)(m * kRecord);
      if (written - handed >= (off_t)8 << 20) {
        (void)::sync_file_range(fd, handed, written - handed, SYNC_FILE_RANGE_WRITE);
        handed = written;
      }
    }
    if (::fsync(fd) != 0) throw OSError(errno, path);
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw OSError(errno, path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
  return (long long)st.st_size;
}

}  // namespace velmora::ombrel
