#pragma once
// Message digests, HMAC and random bytes from the system's own cryptography:
// OpenSSL's libcrypto on Linux, CNG (bcrypt) on Windows, so that the Windows
// programs carry no OpenSSL.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {

enum class DigestAlgorithm { md5, sha256 };

// Fed in pieces; finish() ends it. ok() is false when the system offers no such
// algorithm (update and finish then do nothing).
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  bool ok() const { return state_ != nullptr; }
  void update(const void* data, std::size_t size);
  std::vector<unsigned char> finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 of `message` under `key`. Throws std::runtime_error when the system cannot.
std::vector<unsigned char> hmac_sha256(std::string_view key, std::string_view message);

// `count` bytes from the system's cryptographic random source; false when it fails.
bool random_bytes(unsigned char* out, std::size_t count);

// Lower-case hex of bytes.
std::string hex_lower(const std::vector<unsigned char>& bytes);

}  // namespace kavrel::platform
