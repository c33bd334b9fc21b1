#pragma once
// Message digests through OpenSSL's EVP interface, written once for every fingerprint
// that must equal what hashlib computes.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// An incremental SHA-1 (FIPS 180-4): feed bytes, then read the digest as 40 lower-case
// hexadecimal digits. RuntimeError when the library refuses the algorithm.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything fed so far; the object takes no more bytes afterwards.
  std::string hexdigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha1_hex(std::string_view bytes);

}  // namespace velmora
