/*
 * Reads a file whole into a string, and replaces a file by writing a temporary sibling and
 * renaming it over the target. Reads and writes interrupted by a signal are retried; other
 * failures become an OSError that names the caller's path, never the temporary one.
 */
#include "base/textfile.hpp"

#include <cerrno>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"

namespace velmora {

std::string read_file_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno, path);
  struct stat sb;
  // A folder opens without error when read-only, so it has to be caught here.
  if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
    int e = S_ISDIR(sb.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw OSError(e, path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw OSError(e, path);
    }
    if (k == 0) break;
    out.append(buf, size_t(k));
  }
  ::close(fd);
  return out;
}

void write_file_replace(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    // O_EXCL refuses a name already in use, so another writer's temporary file is never
    // overwritten; the loop then tries the next counter value.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw OSError(errno, path);
  }
  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw OSError(e, path);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += size_t(k);
  }
  if (::close(fd) != 0) {
    // The descriptor is given up even when close fails, so fail must not close it again.
    fd = -1;
    fail(errno);
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace velmora
