#pragma once
// config.json as the detection tests write and read it: whole files, and the
// keys of a configuration in their order.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "store/config_loader.h"

namespace kavrel::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  GgufWriter::write_bytes(path, text);
}

inline std::vector<std::string> keys_of(const kavrel::Config& config) {
  std::vector<std::string> keys;
  for (const auto& item : config.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace kavrel::test
