#include "service/document_hash.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "store/md5.h"

namespace kavrel {

std::string document_hash(const DocumentFile& document) {
  if (!document.ok()) {
    spdlog::error("Error hashing file {}: {}", document.name().string(), document.error());
    return {};
  }
  Md5Digest md5;
  if (!md5.ok()) {
    spdlog::error("Error hashing file {}: MD5 is not available", document.name().string());
    return {};
  }
  thread_local std::vector<unsigned char> chunk(std::size_t{1} << 17);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(document.handle()), chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      spdlog::error("Error hashing file {}: {}", document.name().string(), std::strerror(errno));
      return {};
    }
    if (n == 0) break;
    md5.update(chunk.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return md5.hex();
}

}  // namespace kavrel
