#pragma once
// Builds GGUF headers byte by byte so that tests control every field,
// including the ones a hostile file would lie about.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kavrel::test {

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string gguf_str(const std::string& text) { return le64(text.size()) + text; }

class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

  // A pair whose value bytes are given already encoded.
  GgufWriter& raw(const std::string& key, std::uint32_t type, const std::string& value_bytes) {
    pairs_ += gguf_str(key) + le32(type) + value_bytes;
    ++count_;
    return *this;
  }
  GgufWriter& text(const std::string& key, const std::string& value) { return raw(key, 8, gguf_str(value)); }
  GgufWriter& u32(const std::string& key, std::uint32_t value) { return raw(key, 4, le32(value)); }
  // The model's identity: architecture name and its block count.
  GgufWriter& model(const std::string& arch, std::uint32_t blocks) {
    return text("general.architecture", arch).u32(arch + ".block_count", blocks);
  }
  // Claims a different number of pairs than were written.
  GgufWriter& claim_pairs(std::uint64_t count) {
    claimed_ = count;
    return *this;
  }

  std::string bytes() const {
    const std::uint64_t pairs = claimed_.value_or(count_);
    std::string out = "GGUF" + le32(version_);
    if (version_ < 2) {
      out += le32(7) + le32(static_cast<std::uint32_t>(pairs));
    } else {
      out += le64(7) + le64(pairs);
    }
    return out + pairs_;
  }

  // Writes the header; `total_size` extends the file sparsely, standing for
  // the tensor data that follows in a real model.
  void write(const std::filesystem::path& path, std::uintmax_t total_size = 0) const {
    write_bytes(path, bytes());
    if (total_size > 0) std::filesystem::resize_file(path, total_size);
  }

  static void write_bytes(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::uint32_t version_;
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> claimed_;
  std::string pairs_;
};

}  // namespace kavrel::test
