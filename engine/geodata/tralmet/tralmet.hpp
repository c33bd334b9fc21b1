#pragma once
// Map tiles by URL template: {z}, {x} and {y} filled with integers only; http(s) through
// GDAL's HTTP client with retries, file:// from a local XYZ folder; fetched tiles kept in
// an on-disk cache. Safe to call from several threads at once.
#include <optional>
#include <string>

namespace velmora::tralmet {

struct Settings {
  long long MAX_BYTES = 8 << 20;  // a tile body above this is refused
  void Check() const;
};

// The template with its placeholders replaced by the numbers; nothing else is substituted.
std::string tile_url(const std::string& tmpl, long long z, long long x, long long y);

// The cache folder: $VELMORA_TILE_CACHE, else $XDG_CACHE_HOME/velmora/tiles, else
// ~/.cache/velmora/tiles (read at each call).
std::string cache_root();

// The tile's bytes, or nothing for a tile without data (404, 204, empty body, a missing
// local file). RuntimeError after `attempts` failed tries.
std::optional<std::string> fetch_url_tile(const std::string& url, const std::string& sid,
                                          long long z, long long x, long long y, int attempts = 3,
                                          double timeout = 10, const Settings& s = {});

}  // namespace velmora::tralmet
