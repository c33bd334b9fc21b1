#pragma once
// The fingerprint of a depth run and the depth cache archive: a finished depth set (with
// the host's DSM and water grid) written whole under a temporary name and moved over the
// target, and read back only under the host's key.
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "base/host.hpp"
#include "dense/sorvil/settings.hpp"
#include "dense/sorvil/view.hpp"

namespace velmora::sorvil {

// The SHA-1 hex digest of a run: `numbers` are R, C, f, K, k and X as float64 in C order
// (k empty when none), `paths` the photographs' texts (UTF-8), then the settings text and
// a non-empty `extra`.
std::string depth_key(const std::vector<std::vector<double>>& numbers,
                      const std::vector<std::string>& paths, double res_m, long long iters,
                      const std::string& extra, const Settings& s);

// The text after the last "/" of a path.
std::string path_name(const std::string& path);

// Rows of a bool grid packed eight pixels a byte, the first pixel in the high bit.
std::vector<std::uint8_t> pack_bits(const cv::Mat& mask);
// The first h·w bits as a CV_8U 0/1 grid; nothing when the bytes are not exactly
// ceil(h·w / 8).
std::optional<cv::Mat> unpack_bits(const std::vector<std::uint8_t>& bytes, int h, int w);

struct CacheMap {
  int r = 0;
  cv::Mat depth;  // CV_32F
  cv::Mat cost;   // CV_32F, or CV_16U half bits (stored as half precision)
  cv::Mat mask;   // CV_8U
};
struct CacheDsm {
  double x0 = 0, y1 = 0, res = 0;
  cv::Mat Z;        // CV_32F
  cv::Mat support;  // CV_8U
};
struct CacheWater {
  double x0 = 0, y1 = 0, res = 0;
  cv::Mat L;  // CV_32F
};
struct DepthCacheData {
  std::string key;
  std::vector<int> refs;
  double res_m = 0, zg = 0;
  Fact devices = Fact::array();
  std::vector<std::pair<int, std::vector<int>>> srcs;
  std::vector<CacheMap> maps;
  std::vector<std::pair<int, cv::Mat>> lidar;  // empty: none
  Fact lidar_info;                              // null or empty: "{}"
  std::optional<CacheDsm> dsm;
  std::optional<CacheWater> water;
};

// A host's value as the cache's JSON text sees it: plain values (their value in `leaf`),
// lists and tuples, dictionaries in their order, and anything else by its type's name.
struct PlainValue {
  enum class Kind { None, Bool, Int, Float, Text, List, Dict, Other };
  Kind kind = Kind::None;
  Fact leaf;         // None, Bool, Int, Float, Text
  std::string type;  // List, Dict, Other: the type's name
  std::vector<PlainValue> items;                           // List
  std::vector<std::pair<PlainValue, PlainValue>> entries;  // Dict
};

// The value as the cache stores it (json.dumps' rules): TypeError, before anything is
// built, for a value that is not plain data ("Object of type T is not JSON
// serializable") or a dictionary key that is no plain value ("keys must be str, int,
// float, bool or None, not T"); keys as JSON writes them (None "null", True "true",
// floats by their repr).
Fact cache_json(const PlainValue& v);

// Writes the archive to path + ".tmp.npz" and moves it over `path` in one rename; returns
// the size of the finished file. Every entry is built before the disk is touched.
long long save_depth(const DepthCacheData& d, const std::string& path);

struct LoadedDepth {
  std::vector<std::pair<int, View>> views;  // greys released
  std::vector<int> refs;
  struct Map {
    int r = 0;
    cv::Mat depth;  // CV_32F
    cv::Mat cost;   // CV_16U half bits (as stored)
    cv::Mat mask;   // CV_8U
  };
  std::vector<Map> maps;
  Fact srcs, devices;
  double res_m = 0, zg = 0;
  std::vector<std::pair<int, cv::Mat>> lidar;  // empty: none
  Fact lidar_info;                              // null: none
  std::optional<CacheDsm> dsm;
  std::optional<CacheWater> water;
};

// The cached source lists by the text of their reference (in the archive's order): every
// source a whole number (a float one truncated). ValueError when the sources are not a
// JSON object.
std::vector<std::pair<std::string, std::vector<long long>>> cached_sources(const Fact& srcs);

using LoadViews = std::function<std::vector<std::pair<int, View>>(
    const std::vector<long long>& indices, double res_m, const Progress& progress)>;

// The cache under `path` with `key`, its views reloaded for `n_cameras` photographs, or
// nothing for no file, one that is no archive, another key, or maps that do not fit the
// views (a reference that is no photograph, a missing or misshapen depth, cost or packed
// mask). Other errors once the archive is open (a missing entry, a damaged member, invalid
// JSON, a DSM whose heights and support differ in shape) raise.
std::optional<LoadedDepth> load_depth(const std::string& path, const std::string& key,
                                      long long n_cameras, const LoadViews& load,
                                      const Settings& s, const Progress& progress);

}  // namespace velmora::sorvil
