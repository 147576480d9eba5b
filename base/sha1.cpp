// SHA-1 over the crypto library's digest interface.

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "base/hash.h"

void Sha1Context::Deleter::operator()(evp_md_ctx_st* digest) const {
  EVP_MD_CTX_free(digest);
}

Sha1Context::Sha1Context() = default;
Sha1Context::~Sha1Context() = default;
// A moved-from context is left uninitialised, never "ready" without a digest behind it.
Sha1Context::Sha1Context(Sha1Context&& other) noexcept
    : digest_(std::move(other.digest_)), ready_(std::exchange(other.ready_, false)) {}

Sha1Context& Sha1Context::operator=(Sha1Context&& other) noexcept {
  digest_ = std::move(other.digest_);
  ready_ = std::exchange(other.ready_, false);
  return *this;
}

void Sha1Init(Sha1Context& context) {
  context.ready_ = false;
  if (!context.digest_) {
    context.digest_.reset(EVP_MD_CTX_new());
    if (!context.digest_) {
      return;
    }
  }
  context.ready_ = EVP_DigestInit_ex(context.digest_.get(), EVP_sha1(), nullptr) == 1;
}

void Sha1Update(Sha1Context& context, const void* bytes, std::size_t length) {
  if (!context.ready_ || length == 0) {
    return;
  }
  if (EVP_DigestUpdate(context.digest_.get(), bytes, length) != 1) {
    // Reset wipes what the library buffered; the failure stays until the next Init.
    EVP_MD_CTX_reset(context.digest_.get());
    context.ready_ = false;
  }
}

bool Sha1Final(Sha1Context& context, std::span<std::uint8_t, 20> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (!context.ready_) {
    return false;
  }
  context.ready_ = false;
  unsigned int written = 0;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  const bool done =
      EVP_DigestFinal_ex(context.digest_.get(), digest, &written) == 1 && written == out.size();
  // The library wipes its block buffer on finalisation; reset also frees and wipes the rest of
  // its state, so no message bytes stay behind in the context.
  EVP_MD_CTX_reset(context.digest_.get());
  if (!done) {
    return false;
  }
  std::copy_n(digest, out.size(), out.begin());
  return true;
}
