#include "platform/machine.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::machine {
namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) ++b;
  while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// A whole decimal integer as int() takes it (sign, surrounding blanks, "_" between digits).
std::optional<long long> parse_int(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') neg = t[0] == '-', i = 1;
  if (i >= t.size()) return std::nullopt;
  long long v = 0;
  bool prev_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_' && prev_digit && i + 1 < t.size() && std::isdigit((unsigned char)t[i + 1])) {
      prev_digit = false;
      continue;
    }
    if (!std::isdigit((unsigned char)c)) return std::nullopt;
    if (v > (LLONG_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
    prev_digit = true;
  }
  return neg ? -v : v;
}

void meminfo(const std::string& path, std::optional<long long>& total,
             std::optional<long long>& free) {
  std::ifstream f(path);
  if (!f) return;
  std::string line;
  while (std::getline(f, line)) {
    const auto colon = line.find(':');
    const std::string name = line.substr(0, colon);
    if (name != "MemTotal" && name != "MemAvailable") continue;
    std::istringstream rest(colon == std::string::npos ? std::string() : line.substr(colon + 1));
    std::string num, unit;
    if (!(rest >> num)) continue;
    auto v = parse_int(num);
    if (!v) continue;
    unit = (rest >> unit) ? lower(unit) : "b";
    long long value = *v;
    if (unit == "kb")
      value *= 1024;
    else if (unit == "mb")
      value *= 1024LL * 1024;
    else if (unit == "gb")
      value *= 1024LL * 1024 * 1024;
    (name == "MemTotal" ? total : free) = value;
  }
}

std::optional<long long> sysconf_bytes(int name) {
  const long pages = ::sysconf(name), size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return std::nullopt;
  return (long long)pages * size;
}

std::optional<long long> read_int(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_int(ss.str());
}

std::optional<long long> smaller(std::optional<long long> a, std::optional<long long> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Ram total_ram(const std::string& mi, const std::string& cg2, const std::string& cg1) {
  Ram r;
  meminfo(mi, r.total, r.free);
  if (!r.total) r.total = sysconf_bytes(_SC_PHYS_PAGES);
  if (!r.free) r.free = sysconf_bytes(_SC_AVPHYS_PAGES);
  std::optional<long long> limit, used;
  std::error_code ec;
  limit = read_int(cg2 + "/memory.max");
  if (limit || std::filesystem::exists(cg2 + "/memory.max", ec)) {
    used = read_int(cg2 + "/memory.current");
  } else {
    limit = read_int(cg1 + "/memory.limit_in_bytes");
    if (limit && *limit >= (1LL << 60)) limit.reset();
    used = read_int(cg1 + "/memory.usage_in_bytes");
  }
  if (limit) {
    r.total = smaller(r.total, limit);
    if (used) r.free = smaller(r.free, std::max(*limit - *used, 0LL));
  }
  return r;
}

double peak_mb() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0.0;
  return (double)ru.ru_maxrss / 1024.0;
}

}  // namespace velmora::machine
