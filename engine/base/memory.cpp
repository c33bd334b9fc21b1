/*
 * Works out how much memory a run may use, and removes old output files with retries. total_ram
 * takes each figure from meminfo or, failing that, from sysconf, then lowers both to a control
 * group's limit when one is readable. Figures that cannot be read travel as empty optionals, not
 * as errors, and ram_budget maps an absent total to a fixed budget. Removal, by contrast, reports
 * failure by throwing.
 */
#include "base/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"

namespace velmora {

namespace {

// One integer after a number prefix, as int() reads a whitespace-separated word: an
// optional sign and decimal digits only.
std::optional<long long> int_word(const std::string& w) {
  if (w.empty()) return std::nullopt;
  size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
  if (i >= w.size()) return std::nullopt;
  std::string digits;
  for (; i < w.size(); ++i) {
    const char c = w[i];
    // An underscore is skipped only between digits: 1_000 reads as 1000, while _1, 1_ and 1__0
    // give nothing.
    if (c == '_' && !digits.empty() && i + 1 < w.size() && std::isdigit((unsigned char)w[i + 1]))
      continue;
    if (!std::isdigit((unsigned char)c)) return std::nullopt;
    digits += c;
  }
  try {
    // stoll throws when the digits exceed the long long range, and the word then counts as
    // unreadable.
    const long long v = std::stoll(digits);
    return w[0] == '-' ? -v : v;
  } catch (...) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

std::pair<std::optional<long long>, std::optional<long long>> meminfo(const std::string& path) {
  std::optional<long long> total, free;
  std::ifstream f(path);
  if (!f) return {total, free};
  std::string line;
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    if (name != "MemTotal" && name != "MemAvailable") continue;
    const std::string rest = colon == std::string::npos ? "" : line.substr(colon + 1);
    std::istringstream words(rest);
    std::string a, b;
    words >> a >> b;
    std::optional<long long> v = int_word(a);
    // The figure stays empty, so the caller falls back to sysconf for that one alone.
    if (!v) continue;
    const std::string unit = b.empty() ? "b" : lower(b);
    // "MemTotal: 16 kB" gives 16 * 1024 = 16384; a missing or unknown unit counts as bytes.
    const long long mult = unit == "kb"   ? 1024LL
                           : unit == "mb" ? 1024LL * 1024
                           : unit == "gb" ? 1024LL * 1024 * 1024
                                          : 1LL;
    if (name == "MemTotal")
      total = *v * mult;
    else
      free = *v * mult;
  }
  return {total, free};
}

std::optional<long long> sysconf_bytes(int name) {
  const long pages = ::sysconf(name), size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a figure it cannot give, which must not enter the product.
  if (pages <= 0 || size <= 0) return std::nullopt;
  return (long long)pages * (long long)size;
}

// The integer in a one-line control file; none for "max", a missing file or junk.
std::optional<long long> read_int(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = ss.str();
  const auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!t.empty() && sp((unsigned char)t.back())) t.pop_back();
  size_t i = 0;
  while (i < t.size() && sp((unsigned char)t[i])) ++i;
  return int_word(t.substr(i));
}

// An absent figure sets no bound, so the other one is returned; the result is empty only when both
// are.
std::optional<long long> smaller(std::optional<long long> a, std::optional<long long> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

RamFigures total_ram(const std::string& meminfo_path, const std::string& cgroup2,
                     const std::string& cgroup1) {
  namespace fs = std::filesystem;
  auto [total, free] = meminfo(meminfo_path);
  if (!total) total = sysconf_bytes(_SC_PHYS_PAGES);
  if (!free) free = sysconf_bytes(_SC_AVPHYS_PAGES);
  std::optional<long long> limit, used;
  const std::string v2max = cgroup2 + "/memory.max";
  limit = read_int(v2max);
  std::error_code ec;
  // A memory.max holding "max" yields no number, but its existence still selects version 2, so the
  // version 1 files are not consulted.
  if (limit || fs::exists(v2max, ec)) {
    used = read_int(cgroup2 + "/memory.current");
  } else {
    limit = read_int(cgroup1 + "/memory.limit_in_bytes");
    // A version 1 limit of 2^60 bytes or more is treated as no limit.
    if (limit && *limit >= (1LL << 60)) limit.reset();
    used = read_int(cgroup1 + "/memory.usage_in_bytes");
  }
  if (limit) {
    total = smaller(total, limit);
    // Usage can exceed the limit, hence the floor at 0. With a limit of 4 GB, 1 GB used and 8 GB
    // free on the machine, free becomes 3 GB.
    if (used) free = smaller(free, std::max(*limit - *used, 0LL));
  }
  return {total, free};
}

long long ram_budget(std::optional<double> total) {
  if (!total) return kUnknownTotalBudget;
  // 30% of the total, held between 0.6 and 3 GB: 8 GB gives 2.4 GB, 1 GB is raised from 0.3 to 0.6
  // GB, and 16 GB is cut from 4.8 to 3 GB.
  double b = 0.3 * *total;
  b = std::max(b, 6e8);
  b = std::min(b, 3e9);
  return (long long)b;
}

std::string locked_output_message(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return "Không ghi đè được '" + name +
         "' vì file đang được chương trình khác mở (QGIS, ArcGIS, trình xem ảnh, Explorer "
         "xem trước...). Hãy đóng nó rồi chạy lại, hoặc đổi tên kết quả.";
}

void remove_output(const std::string& path, long long tries, const std::function<void()>& pause,
                   const Unlink& unlink) {
  for (long long k = 0; k < tries; ++k) {
    const int err = unlink ? unlink() : (::unlink(path.c_str()) == 0 ? 0 : errno);
    if (err == 0) return;
    // A file that is already gone counts as removed.
    if (err == ENOENT) return;
    // Only a refusal of access is retried, since it may pass once another program closes the file;
    // other errors are thrown at once.
    if (err != EACCES && err != EPERM) throw OSError(err, path);
    // Thrown before the pause, so the last failure is reported without waiting: three tries pause
    // at most twice.
    if (k == tries - 1) throw PermissionError(locked_output_message(path));
    if (pause) pause();
  }
}

}  // namespace velmora
