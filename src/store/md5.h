#pragma once
// The content hash the index keeps for a file: MD5 in lower-case hex. Fed in
// pieces, so that callers read the file their own way (by path, by descriptor).

#include <cstddef>
#include <string>

#include "platform/digest.h"

namespace kavrel {

class Md5Digest {
 public:
  Md5Digest() = default;
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // False when the system offers no MD5; update and hex then do nothing.
  bool ok() const { return digest_.ok(); }
  void update(const void* data, std::size_t size) { digest_.update(data, size); }
  // The digest of everything fed so far; ends the digest.
  std::string hex() { return platform::hex_lower(digest_.finish()); }

 private:
  platform::Digest digest_{platform::DigestAlgorithm::md5};
};

}  // namespace kavrel
