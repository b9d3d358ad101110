/*
 * Supplies the download tests with repeatable content and its SHA-256, and runs a download with
 * its console output captured. A test built on the fixture gets a temporary home, a fixed
 * two-million-byte body, and the destination and ".part" paths below that home.
 */
#pragma once
// What the download tests share: random bodies and their digests, files
// written and read whole, and a download run with its console output.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "models/download_models.h"
#include "platform/digest.h"
#include "support/temp_home.h"

namespace kavrel::test {

namespace fs = std::filesystem;

inline std::string random_bytes(std::size_t n, unsigned seed) {
  // mt19937's sequence is fixed by the C++ standard, so the same length and seed give the same
  // bytes on each run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline std::string sha256_hex(const std::string& data) {
  platform::Digest digest(platform::DigestAlgorithm::sha256);
  digest.update(data.data(), data.size());
  return platform::hex_lower(digest.finish());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

struct Captured {
  bool ok;
  std::string out;
};

inline Captured download(const std::string& url, const fs::path& destination) {
  ::testing::internal::CaptureStdout();
  bool ok = false;
  try {
    ok = _download_file(url, destination, destination.filename().string());
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture is ended before rethrowing, because googletest allows one stdout capture at a
    // time and the next one would abort.
    throw;
  }
  return {ok, ::testing::internal::GetCapturedStdout()};
}

class Download : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialized from its root.
  TempHome home_;
  const std::string body_ = random_bytes(2'000'000, 7);
  const fs::path destination_ = home_.root() / "models/file.gguf";
  const fs::path part_ = home_.root() / "models/file.gguf.part";
};

}  // namespace kavrel::test
