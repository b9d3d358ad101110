/*
 * Computes an MD5 digest through OpenSSL's EVP interface; a null context marks a failed set-up,
 * after which update does nothing and hex returns an empty string.
 */
#include "store/md5.h"

#include <openssl/evp.h>

namespace kavrel {

Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(ctx_); }

void Md5Digest::update(const void* data, std::size_t size) {
  if (ctx_) EVP_DigestUpdate(ctx_, data, size);
}

std::string Md5Digest::hex() {
  if (!ctx_) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so byte 0x3a becomes "3a" and MD5's 16 bytes give 32 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace kavrel
