#include "geodata/tralmet/tralmet.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cpl_http.h>
#include <cpl_string.h>

#include "base/errors.hpp"

namespace velmora::tralmet {
namespace fs = std::filesystem;

void Settings::Check() const {
  if (MAX_BYTES < 1) throw ValueError("MAX_BYTES must be positive");
}

std::string tile_url(const std::string& tmpl, long long z, long long x, long long y) {
  std::string out;
  // A single pass: inserted digits are not scanned again, and other text is copied as it stands.
  // With z = 3 and x = 5, "{z}/{x}.png" becomes "3/5.png".
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 3, "{z}") == 0)
      out += std::to_string(z), i += 3;
    else if (tmpl.compare(i, 3, "{x}") == 0)
      out += std::to_string(x), i += 3;
    else if (tmpl.compare(i, 3, "{y}") == 0)
      out += std::to_string(y), i += 3;
    else
      out += tmpl[i++];
  }
  return out;
}

std::string cache_root() {
  // A variable that is set but empty counts as unset, here and below; without HOME the path starts
  // at /tmp.
  if (const char* v = std::getenv("VELMORA_TILE_CACHE"); v && *v) return v;
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v)
    return (fs::path(v) / "velmora" / "tiles").string();
  const char* home = std::getenv("HOME");
  return (fs::path(home && *home ? home : "/tmp") / ".cache" / "velmora" / "tiles").string();
}

namespace {

// FNV-1a: the cache folder of a source is named from a hash, never from its text.
std::string source_key(const std::string& url, const std::string& sid) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The extra byte marks the end of each string, so the pairs ("ab", "c") and ("a", "bc") feed
    // different sequences into the hash.
    h = (h ^ 0xff) * 1099511628211ull;
  };
  add(url);
  add(sid);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
  return buf;
}

// The key comes from the unfilled template, so the tiles of one source share a folder, laid out as
// key/z/x/y.tile.
fs::path cache_file(const std::string& url, const std::string& sid, long long z, long long x,
                    long long y) {
  return fs::path(cache_root()) / source_key(url, sid) / std::to_string(z) / std::to_string(x) /
         (std::to_string(y) + ".tile");
}

std::optional<std::string> read_file(const fs::path& p, long long max_bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  // Tested before the read, so a file over the limit throws without being loaded.
  if ((long long)size > max_bytes) throw RuntimeError("tile larger than the limit: " + p.string());
  std::ifstream f(p, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file that cannot be opened has failbit without eofbit and throws here instead of passing for
  // an empty tile.
  if (!f.good() && !f.eof()) throw RuntimeError("cannot read " + p.string());
  return data;
}

void write_cache(const fs::path& p, const std::string& data) {
  static std::atomic<unsigned long long> counter{0};
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return;  // a cache that cannot be written is only slower
  std::ostringstream name;
  // The counter gives each write in this process its own name, even when two threads store the
  // same tile.
  name << p.filename().string() << "." << std::hash<std::thread::id>{}(std::this_thread::get_id())
       << "." << counter++ << ".part";
  fs::path tmp = p.parent_path() / name.str();
  {
    std::ofstream f(tmp, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
    if (!f.good()) {
      f.close();
      fs::remove(tmp, ec);
      return;
    }
  }
  // The temporary file lies in the target's folder, so the rename stays on one file system and
  // replaces an older tile in one step.
  fs::rename(tmp, p, ec);
  if (ec) fs::remove(tmp, ec);
}

// State of one download, handed to write_body as its argument; over tells a stop for size from
// other transfer errors.
struct Body {
  std::string data;
  long long cap;
  bool over = false;
};

// Called for each piece of the body; returning anything but len makes libcurl stop. The sum is
// tested before the append: with cap 10 and 8 bytes held, a piece of 3 is refused and data stays
// at 8.
size_t write_body(void* buf, size_t size, size_t n, void* arg) {
  Body* b = static_cast<Body*>(arg);
  size_t len = size * n;
  if ((long long)(b->data.size() + len) > b->cap) {
    b->over = true;
    return 0;  // aborts the transfer
  }
  b->data.append(static_cast<const char*>(buf), len);
  return len;
}

}  // namespace

std::optional<std::string> fetch_url_tile(const std::string& url, const std::string& sid,
                                          long long z, long long x, long long y, int attempts,
                                          double timeout, const Settings& s) {
  s.Check();
  const std::string addr = tile_url(url, z, x, y);
  if (addr.rfind("file://", 0) == 0) {
    auto data = read_file(fs::path(addr.substr(7)), s.MAX_BYTES);
    if (!data || data->empty()) return std::nullopt;
    return data;
  }
  if (addr.rfind("http://", 0) != 0 && addr.rfind("https://", 0) != 0)
    throw ValueError("unsupported tile address: " + addr);
  const fs::path cached = cache_file(url, sid, z, x, y);
  // An empty cached file counts as a miss and is fetched again.
  if (auto hit = read_file(cached, s.MAX_BYTES); hit && !hit->empty()) return hit;

  const int tries = std::max(1, attempts);
  std::string last = "no answer";
  for (int k = 0; k < tries; ++k) {
    CPLStringList opt;
    // Rounded up to whole seconds, at least one: 2.5 becomes 3 and 0.2 becomes 1.
    const long long secs = std::max(1LL, (long long)std::ceil(timeout));
    opt.SetNameValue("TIMEOUT", std::to_string(secs).c_str());
    opt.SetNameValue("CONNECTTIMEOUT", std::to_string(secs).c_str());
    // New for each try, so bytes of a broken transfer do not mix with the next answer.
    Body body{{}, s.MAX_BYTES};
    // The wait grows with each retry: 100 ms before the second try, 200 ms before the third.
    if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * k));
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLHTTPResult* r =
        CPLHTTPFetchEx(addr.c_str(), opt.List(), nullptr, nullptr, write_body, &body);
    CPLPopErrorHandler();
    if (!r) {
      last = "no answer";
      continue;
    }
    const int curl_status = r->nStatus;
    std::string err = r->pszErrBuf ? r->pszErrBuf : "";
    CPLHTTPDestroyResult(r);
    // Comes before the status tests, because a stop for size also ends as a transfer error and
    // would otherwise be retried.
    if (body.over) throw RuntimeError("tile larger than the limit: " + addr);
    // GDAL reports an HTTP error status as "HTTP error code : N" with no transfer error.
    int code = 0;
    if (curl_status == 0 && err.rfind("HTTP error code", 0) == 0) {
      auto colon = err.find(':');
      if (colon != std::string::npos) code = std::atoi(err.c_str() + colon + 1);
    }
    // A 404 is final, while other HTTP errors fall through to the next try.
    if (curl_status == 0 && code == 404) return std::nullopt;
    if (curl_status == 0 && err.empty()) {
      if (body.data.empty()) return std::nullopt;  // 204 or an empty answer: no data
      write_cache(cached, body.data);
      return std::move(body.data);
    }
    last = err.empty() ? "transfer error " + std::to_string(curl_status) : err;
  }
  throw RuntimeError("cannot fetch " + addr + ": " + last);
}

}  // namespace velmora::tralmet
