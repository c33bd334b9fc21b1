#pragma once
// Read-only file access for the reader: a handle that reads at absolute offsets and a
// memory map of one byte range. Every read is bounded by the file's real size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velmora::lidar {

class File {
 public:
  // Opens for reading; a failure is the platform's file error (OSError with the path).
  explicit File(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The size as the file system reports it now.
  uint64_t size() const;
  // Reads up to `len` bytes at `off`; fewer at the end of the file.
  size_t read_at(uint64_t off, void* buf, size_t len) const;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A read-only mapping of bytes [off, off + len) of a file; the caller has checked that
// the range lies inside the file.
class Mapping {
 public:
  Mapping(const File& f, uint64_t off, uint64_t len);
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return len_; }

 private:
  void* base_ = nullptr;
  size_t base_len_ = 0;
  const uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
};

// Little-endian field decoding from a byte buffer.
template <class T>
inline T le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace velmora::lidar
