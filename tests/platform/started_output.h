#pragma once
// What a program started on its own writes, waited for until it is what the
// test expects or a generous while has passed (never timed).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kavrel::test {

inline std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string wait_for_contents(const std::filesystem::path& path, const std::string& expected) {
  std::string seen;
  for (int i = 0; i < 12000; ++i) {
    seen = file_contents(path);
    if (seen == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen;
}

}  // namespace kavrel::test
