#include "service/document_hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

namespace kavrel {

std::string document_hash(const DocumentFile& document) {
  if (!document.ok()) {
    spdlog::error("Error hashing file {}: {}", document.name().string(), document.error());
    return {};
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    spdlog::error("Error hashing file {}: MD5 is not available", document.name().string());
    return {};
  }
  thread_local std::vector<unsigned char> chunk(std::size_t{1} << 17);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(document.fd(), chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      spdlog::error("Error hashing file {}: {}", document.name().string(), std::strerror(errno));
      return {};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace kavrel
