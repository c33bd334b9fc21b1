/*
 * Records how long each stage of a run takes, together with labelled result rows, and saves both
 * as one JSON file. stage() ends the running stage and starts another, finish() ends the last one
 * and freezes the total, and as_json() reads this state without changing it. write() passes the
 * resulting text to write_replacing(), which fills a temporary file and renames it over the
 * target. Times are seconds since the object was built, and the class takes no lock around its own
 * state.
 */
#include "platform/dovrel.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "base/errors.hpp"
#include "base/fingerprint.hpp"
#include "base/pyformat.hpp"
#include "base/pyjson.hpp"

namespace velmora::dovrel {
namespace {

// A JSON-able copy of a raw value: numbers that are not finite become their text.
Value plain(const Value& v) {
  if (v.is_object()) {
    Value d = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) d[it.key()] = plain(it.value());
    return d;
  }
  if (v.is_array()) {
    Value a = Value::array();
    for (const auto& x : v) a.push_back(plain(x));
    return a;
  }
  if (v.is_number_float()) {
    const double f = v.get<double>();
    if (!std::isfinite(f)) return py_repr(f);
  }
  return v;
}

// The format spec ".<d>f".
std::string fixed(int d) {
  std::string f(1, '.');
  f += std::to_string(d);
  f += 'f';
  return f;
}

// The process's file-creation mask. Read from /proc where the kernel tells it, since
// umask() can only read the mask by setting it (a race with other threads creating files);
// elsewhere set and put back once, under a lock.
mode_t creation_mask() {
  std::ifstream st("/proc/self/status");
  std::string line;
  // The mask is octal text, so "0022" has to be parsed in base 8 and gives 18.
  while (std::getline(st, line))
    if (line.rfind("Umask:", 0) == 0) return (mode_t)std::stoul(line.substr(6), nullptr, 8);
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

}  // namespace

std::string num(double x, std::optional<int> nd) {
  if (nd) return py_format(x, fixed(*nd));
  if (!std::isfinite(x)) return py_repr(x);
  const double a = std::fabs(x);
  // The decimals are chosen from the size before rounding: 9.9996 gets three, becomes "10.000" and
  // is then trimmed to "10".
  const int d = a < 10 ? 3 : a < 100 ? 2 : a < 1000 ? 1 : 0;
  std::string t = py_format(x, fixed(d));
  // Without a decimal point the zeros are part of the number: trimming "250" would give "25".
  if (t.find('.') != std::string::npos) {
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
  }
  // A small negative rounds to "-0.000" and is trimmed to "-0", which is shown as "0". Calls that
  // give `nd` return earlier and keep their sign and zeros.
  return t == "-0" || t.empty() ? "0" : t;
}

DovRel::DovRel(std::string mode, std::vector<std::string> stages)
    : mode_(std::move(mode)),
      stages_(std::move(stages)),
      origin_(Clock::now()),
      t0_(0.0),
      times_(stages_.size()) {}

double DovRel::now() const {
  return std::chrono::duration<double>(Clock::now() - origin_).count();
}

void DovRel::close(double t) {
  // Time is added to what the stage already has, so a stage entered twice reports the sum. A stage
  // never entered keeps no value and becomes null in the JSON.
  if (cur_) times_[*cur_] = times_[*cur_].value_or(0.0) + (t - since_);
  cur_.reset();
}

void DovRel::stage(long long i) {
  // Checked before close(), so a bad index leaves the running stage running.
  if (i < 0 || i >= (long long)stages_.size())
    throw IndexError("stage " + std::to_string(i) + " outside 0.." +
                     std::to_string((long long)stages_.size() - 1));
  // One clock reading both ends the old stage and starts the new one, which leaves no gap between
  // them.
  const double t = now();
  close(t);
  cur_ = (size_t)i;
  since_ = t;
}

void DovRel::put(const std::string& label, const std::string& text, const Value& value) {
  rows_.push_back({label, text, value});
}

std::vector<std::pair<std::string, std::string>> DovRel::rows() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows_) out.emplace_back(r.label, r.text);
  return out;
}

void DovRel::finish() {
  close(now());
  total_ = now() - t0_;
}

Value DovRel::as_json() const {
  Value d = Value::object();
  d["mode"] = mode_;
  Value st = Value::array();
  for (size_t i = 0; i < stages_.size(); ++i) {
    Value s = Value::object();
    s["name"] = stages_[i];
    s["seconds"] = times_[i] ? Value(*times_[i]) : Value(nullptr);
    st.push_back(s);
  }
  d["stages"] = st;
  // Until finish() has run, the total is read live and grows from call to call.
  d["total_seconds"] = total_ ? *total_ : now() - t0_;
  Value rows = Value::array();
  for (const auto& r : rows_) {
    Value x = Value::object();
    x["label"] = r.label;
    x["text"] = r.text;
    x["value"] = plain(r.value);
    rows.push_back(x);
  }
  d["rows"] = rows;
  return d;
}

void DovRel::write(const std::string& path) const {
  write_replacing(path, ".dev.", py_json_dumps(as_json(), 1));
}

void write_replacing(const std::string& path, const std::string& prefix, const std::string& bytes) {
  const std::string abs = absolute_path(path);
  const auto slash = abs.rfind('/');
  const std::string folder = slash == 0 ? "/" : abs.substr(0, slash);
  std::string tmpl = folder + (folder == "/" ? "" : "/") + prefix + "XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The 4 is the length of the ".tmp" suffix. mkstemps() writes the chosen name back into the
  // buffer, which is why it is a mutable, null-terminated copy.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) throw OSError(errno, folder);
  const std::string tmp(name.data());
  // The temporary name is made private (0600); the finished file gets the mode an
  // ordinary new file would, as the rasters beside it do.
  if (::fchmod(fd, (mode_t)0666 & ~creation_mask()) != 0) {
    // errno is saved first because close() and unlink() may overwrite it.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw OSError(e, tmp);
  }
  size_t done = 0;
  // write() may take only part of the bytes, so the loop continues from `done`; a call interrupted
  // by a signal is simply repeated.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw OSError(e, tmp);
    }
    done += (size_t)w;
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // target is replaced.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw OSError(e, tmp);
  }
  // rename() swaps the file in one step within a file system, which is why the temporary lies in
  // the target's folder: a reader finds the old file or the new one, not a half-written one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw OSError(e, path);
  }
}

}  // namespace velmora::dovrel
