/*
 * Opens a file read-only and gives access to it by absolute offset or by memory map, turning
 * failed system calls into exceptions that carry the path. File owns the descriptor, which Mapping
 * borrows only while it is being built; the mapped pages stay valid after the File is closed.
 */
#include "geodata/lidar/file.hpp"

#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"

static_assert(std::endian::native == std::endian::little,
              "the LAS decoder reads little-endian fields in place");

namespace velmora::lidar {

File::File(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw OSError(errno, path);
  struct stat st;
  // Opening a directory read-only succeeds, so it is refused here. The descriptor is closed by
  // hand because the destructor does not run when a constructor throws.
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw OSError(EISDIR, path);
  }
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw OSError(errno, path_);
  return st.st_size < 0 ? 0 : (uint64_t)st.st_size;
}

size_t File::read_at(uint64_t off, void* buf, size_t len) const {
  size_t got = 0;
  auto* out = static_cast<char*>(buf);
  // pread may return less than asked, so the loop goes on until the buffer is full or a read of 0
  // marks the end.
  while (got < len) {
    ssize_t r = ::pread(fd_, out + got, len - got, (off_t)(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path_);
    }
    if (r == 0) break;
    got += (size_t)r;
  }
  return got;
}

Mapping::Mapping(const File& f, uint64_t off, uint64_t len) : len_(len) {
  static const uint64_t page = (uint64_t)::sysconf(_SC_PAGESIZE);
  // mmap rejects a length of zero, so an empty range points at a static byte and leaves nothing to
  // unmap.
  if (len == 0) {
    static const uint8_t empty = 0;
    data_ = &empty;
    return;
  }
  // The map must start on a page boundary: with 4096-byte pages, off 5000 and len 100 map 1004
  // bytes from 4096, and data_ points 904 bytes in.
  uint64_t start = off / page * page;
  base_len_ = (size_t)(off + len - start);
  base_ = ::mmap(nullptr, base_len_, PROT_READ, MAP_SHARED, f.fd(), (off_t)start);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    if (errno == ENOMEM)
      throw MemoryError("cannot map " + std::to_string(len) + " bytes of " + f.path());
    throw OSError(errno, f.path());
  }
  ::madvise(base_, base_len_, MADV_SEQUENTIAL);
  data_ = static_cast<const uint8_t*>(base_) + (off - start);
}

Mapping::~Mapping() {
  if (base_) ::munmap(base_, base_len_);
}

}  // namespace velmora::lidar
