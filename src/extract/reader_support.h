#pragma once
// What the readers of plain text, CSV, JSON and XML share: reading a
// document's stream in chunks, and turning a reader's failure into a log
// line and an empty output. Only those readers include this.

#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>

#include "extract/text_readers.h"
#include "platform/text_paths.h"

namespace kavrel::reading {

inline constexpr std::size_t kChunk = 64 * 1024;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

inline File open_file(const DocumentFile& document) { return document.stream(); }

inline ByteSource file_source(std::FILE* file) {
  return [file](char* buffer, std::size_t capacity) {
    const std::size_t n = std::fread(buffer, 1, capacity, file);
    if (n == 0 && std::ferror(file)) throw std::runtime_error("read error");
    return n;
  };
}

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Runs `read`; a failure is logged under `label` and leaves `out` empty.
template <typename F>
bool logged(const DocumentFile& document, std::string_view label, ReaderOutput& out, F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("{} extraction error for {}: {}", label, platform::path_to_utf8(document.name()), e.what());
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
}

}  // namespace kavrel::reading
