#include "extract/document_file.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace kavrel {

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      name_(std::move(other.name_)),
      size_(other.size_),
      error_(std::move(other.error_)),
      is_link_(other.is_link_) {}

DocumentFile& DocumentFile::operator=(DocumentFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) platform::close_handle(handle_);
    handle_ = std::exchange(other.handle_, kNone);
    name_ = std::move(other.name_);
    size_ = other.size_;
    error_ = std::move(other.error_);
    is_link_ = other.is_link_;
  }
  return *this;
}

DocumentFile::~DocumentFile() {
  if (handle_ != kNone) platform::close_handle(handle_);
}

std::string DocumentFile::read_all(std::uint64_t max_bytes) const {
  std::string out;
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    std::string piece = read_at(out.size(), kChunk);
    if (out.size() + piece.size() > max_bytes)
      throw std::runtime_error(fmt::format("{} is larger than {} bytes", name_.string(), max_bytes));
    out += piece;
    if (piece.size() < kChunk) return out;
  }
}

}  // namespace kavrel
