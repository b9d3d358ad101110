/*
 * Holds the part of DocumentFile that is the same on each platform: who owns the handle, and the
 * loops that read through it. stream() and read_at() rest on duplicate_descriptor(), stream_over()
 * and read_some(), which are written per platform, and read_all() repeats read_at(). A handle_ of
 * kNone means nothing is open, and the reads throw on it.
 */
#include "extract/document_file.h"
#include "platform/text_paths.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace kavrel {

// Leaves kNone in other, so that its destructor does not close the handle this object now owns.
DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      name_(std::move(other.name_)),
      size_(other.size_),
      error_(std::move(other.error_)),
      is_link_(other.is_link_) {}

DocumentFile& DocumentFile::operator=(DocumentFile&& other) noexcept {
  // Without this test a self-assignment would close the handle and go on holding it.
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

void DocumentFile::require_handle() const {
  if (handle_ == kNone) throw std::runtime_error(fmt::format("cannot open {}: {}", platform::path_to_utf8(name_), error_));
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> DocumentFile::stream() const {
  std::FILE* file = stream_over(duplicate_descriptor());
  if (!file) throw std::runtime_error(fmt::format("cannot open {}", platform::path_to_utf8(name_)));
  // The duplicate shares the file position that an earlier reader moved.
  std::rewind(file);
  return {file, &std::fclose};
}

std::string DocumentFile::read_at(std::uint64_t offset, std::size_t n) const {
  require_handle();
  std::string out(n, '\0');
  std::size_t done = 0;
  // read_some() may return less than asked, so only a 0 is taken as the end of the file.
  while (done < n) {
    const std::size_t got = read_some(offset + done, out.data() + done, n - done);
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  return out;
}

std::string DocumentFile::read_all(std::uint64_t max_bytes) const {
  std::string out;
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    std::string piece = read_at(out.size(), kChunk);
    if (out.size() + piece.size() > max_bytes)
      throw std::runtime_error(fmt::format("{} is larger than {} bytes", platform::path_to_utf8(name_), max_bytes));
    out += piece;
    // A file of 65536 bytes needs a second, empty piece to end here; one of 100000 ends on its
    // second piece, of 34464.
    if (piece.size() < kChunk) return out;
  }
}

}  // namespace kavrel
