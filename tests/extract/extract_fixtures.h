#pragma once
// Helpers for the extraction tests: files written into a temporary folder,
// ZIP archives assembled entry by entry, and a capture of the log lines.

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "platform/text_paths.h"

namespace kavrel::test {

class TempDir {
 public:
  TempDir() {
    // A fresh name of its own: create_directory says whether it was ours.
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("kavrel-extract-" + std::to_string(seed()));
      if (std::filesystem::create_directory(candidate)) root_ = candidate;
    }
    if (root_.empty()) throw std::runtime_error("cannot create a temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // name is UTF-8.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const auto file = root_ / platform::path_from_utf8(name);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return file;
  }

 private:
  std::filesystem::path root_;
};

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP archive with the entries in the given order, deflated at the
// given level (1 is fastest: large test entries are runs of one byte).
inline std::filesystem::path write_zip(const std::filesystem::path& file, const ZipEntries& entries,
                                       int level = 6) {
  std::filesystem::remove(file);
  int error = 0;
  zip_t* archive = zip_open(platform::path_to_utf8(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                              static_cast<zip_uint32_t>(level)) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The buffers must stay alive until the archive is written here.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
  return file;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records every log line at debug level and above while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  bool contains(const std::string& text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Lines as "LEVEL message", LEVEL being spdlog's short level name.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex_);
    return sink_->lines;
  }
  std::string all() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    using spdlog::sinks::base_sink<std::mutex>::mutex_;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                  spdlog::level::to_string_view(msg.level).size()) +
                      " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kavrel::test
