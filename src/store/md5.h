#pragma once
// The content hash the index keeps for a file: MD5 in lower-case hex. Fed in
// pieces, so that callers read the file their own way (by path, by descriptor).

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace kavrel {

class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // False when the library offers no MD5; update and hex then do nothing.
  bool ok() const { return ctx_ != nullptr; }
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; ends the digest.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace kavrel
