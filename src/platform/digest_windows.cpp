/*
 * Computes digests, HMAC-SHA256 and random bytes with CNG. Hash objects are created from algorithm
 * providers that are opened on first use and shared for the rest of the process. Each Digest owns
 * one hash object until finish(), while an HMAC creates and destroys its own within a single call.
 */
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace kavrel::platform {

namespace {

// Owns one provider handle; a null handle means that it could not be opened, which callers must
// check.
struct Algorithm {
  BCRYPT_ALG_HANDLE handle = nullptr;
  Algorithm(const wchar_t* name, ULONG flags) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, name, nullptr, flags))) handle = nullptr;
  }
  ~Algorithm() {
    if (handle) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
};

// One provider per algorithm for the process: opening one is the costly step.
BCRYPT_ALG_HANDLE provider(DigestAlgorithm algorithm) {
  // Initialising a local static is thread-safe and happens once, so a provider that failed to open
  // stays null and is not tried again.
  static const Algorithm md5(BCRYPT_MD5_ALGORITHM, 0);
  static const Algorithm sha256(BCRYPT_SHA256_ALGORITHM, 0);
  return algorithm == DigestAlgorithm::md5 ? md5.handle : sha256.handle;
}

BCRYPT_ALG_HANDLE hmac_provider() {
  // The HMAC flag belongs to the opening of a provider, so the plain SHA-256 one cannot serve for
  // keyed hashes.
  static const Algorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hmac.handle;
}

// The digest's size in bytes, asked of the hash object: 16 for MD5, 32 for SHA-256.
// BCryptFinishHash wants a buffer of exactly this size.
ULONG hash_length(BCRYPT_HASH_HANDLE hash) {
  DWORD length = 0;
  ULONG written = 0;
  ::BCryptGetProperty(hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof(length), &written, 0);
  return length;
}

}  // namespace

struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Digest::Digest(DigestAlgorithm algorithm) {
  BCRYPT_ALG_HANDLE algorithm_handle = provider(algorithm);
  if (!algorithm_handle) return;
  auto state = std::make_unique<State>();
  // state_ stays null unless the hash object was created, and ok() reports just that.
  if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_handle, &state->hash, nullptr, 0, nullptr, 0, 0)))
    state_ = std::move(state);
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (!state_) return;
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three calls, of 1, 1 and 0.5 GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    ::BCryptHashData(state_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

std::vector<unsigned char> Digest::finish() {
  if (!state_) return {};
  std::vector<unsigned char> digest(hash_length(state_->hash));
  const bool done = BCRYPT_SUCCESS(
      ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  state_.reset();
  // A failed finish gives an empty vector, not a buffer of zeros that would look like a digest.
  if (!done) digest.clear();
  return digest;
}

std::vector<unsigned char> hmac_sha256(std::string_view key, std::string_view message) {
  BCRYPT_ALG_HANDLE algorithm = hmac_provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!algorithm ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                         reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                         static_cast<ULONG>(key.size()), 0)))
    throw std::runtime_error("HMAC-SHA256 failed");
  std::vector<unsigned char> digest(hash_length(hash));
  // The && skips the finish when hashing failed; either way the hash object is destroyed before
  // the exception is thrown.
  const bool done =
      BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                      static_cast<ULONG>(message.size()), 0)) &&
      BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!done) throw std::runtime_error("HMAC-SHA256 failed");
  return digest;
}

bool random_bytes(unsigned char* out, std::size_t count) {
  // The system-preferred flag goes with a null provider handle, so there is nothing to open or
  // close here.
  return BCRYPT_SUCCESS(
      ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace kavrel::platform
