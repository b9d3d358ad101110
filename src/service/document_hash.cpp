/*
 * Feeds the document to MD5 piece by piece, so that a large file is never held in memory whole.
 */
#include "service/document_hash.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "store/md5.h"
#include "platform/text_paths.h"

namespace kavrel {

std::string document_hash(const DocumentFile& document) {
  if (!document.ok()) {
    spdlog::error("Error hashing file {}: {}", platform::path_to_utf8(document.name()), document.error());
    return {};
  }
  Md5Digest md5;
  if (!md5.ok()) {
    spdlog::error("Error hashing file {}: MD5 is not available", platform::path_to_utf8(document.name()));
    return {};
  }
  constexpr std::size_t kChunk = std::size_t{1} << 17;
  try {
    for (std::uint64_t offset = 0;;) {
      const std::string chunk = document.read_at(offset, kChunk);
      md5.update(chunk.data(), chunk.size());
      offset += chunk.size();
      // A short piece marks the end: 300000 bytes read as 131072, 131072 and 37856. A length that
      // is an exact multiple ends on one empty read.
      if (chunk.size() < kChunk) break;
    }
  } catch (const std::exception& e) {
    spdlog::error("Error hashing file {}: {}", platform::path_to_utf8(document.name()), e.what());
    return {};
  }
  return md5.hex();
}

}  // namespace kavrel
