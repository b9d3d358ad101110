/*
 * Computes digests, HMAC-SHA256 and random bytes with OpenSSL's libcrypto. A Digest holds an
 * OpenSSL context from its constructor until finish().
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kavrel::platform {

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(DigestAlgorithm algorithm) {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  const EVP_MD* md = algorithm == DigestAlgorithm::md5 ? EVP_md5() : EVP_sha256();
  // state_ is set only when the context exists and accepts the algorithm, which is what ok()
  // reports. Otherwise the local state frees the context on return.
  if (state->context && EVP_DigestInit_ex(state->context, md, nullptr) == 1) state_ = std::move(state);
}

// Defined here because unique_ptr needs the complete State to delete it.
Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (state_) EVP_DigestUpdate(state_->context, data, size);
}

std::vector<unsigned char> Digest::finish() {
  if (!state_) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->context, digest, &size);
  // Ends the object's use: ok() turns false, update() does nothing and another finish() returns an
  // empty vector.
  state_.reset();
  return {digest, digest + size};
}

std::vector<unsigned char> hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size))
    throw std::runtime_error("HMAC-SHA256 failed");
  return {digest, digest + size};
}

bool random_bytes(unsigned char* out, std::size_t count) {
  // Only 1 means success; RAND_bytes reports failure as 0 or -1.
  return RAND_bytes(out, static_cast<int>(count)) == 1;
}

}  // namespace kavrel::platform
