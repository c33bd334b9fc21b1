/*
 * Computes SHA-1 over bytes fed in pieces, keeping the running state in an OpenSSL context owned
 * by Impl. Calls run construct, update as often as needed, then hexdigest once; both methods throw
 * after that.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include "base/errors.hpp"

namespace velmora {

struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool done = false;
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, and Impl has none of its own, so the
    // context is freed by hand.
    if (impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
    throw RuntimeError("SHA-1 is not available");
  }
}

Sha1::~Sha1() {
  if (impl_ && impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
}

void Sha1::update(const void* data, size_t n) {
  if (impl_->done) throw RuntimeError("SHA-1 digest already read");
  if (n && EVP_DigestUpdate(impl_->ctx, data, n) != 1) throw RuntimeError("SHA-1 update failed");
}

std::string Sha1::hexdigest() {
  if (impl_->done) throw RuntimeError("SHA-1 digest already read");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw RuntimeError("SHA-1 final failed");
  impl_->done = true;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa9 becomes "a9".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string sha1_hex(std::string_view bytes) {
  Sha1 h;
  h.update(bytes);
  return h.hexdigest();
}

}  // namespace velmora
