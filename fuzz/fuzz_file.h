#pragma once
// Readers that take a document get the fuzzer's bytes as an anonymous
// in-memory file, passed by its descriptor as the worker gets a document,
// so that nothing touches the disk.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/document_file.h"

namespace kavrel::fuzz {

class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size, const char* suffix) {
    fd_ = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // The readers choose by suffix only through the extractor; the name is
    // for the loaders that look at it.
    name_ = std::string("fuzz") + suffix;
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // A document over a duplicate of the descriptor, named with the suffix.
  DocumentFile document() const { return DocumentFile::adopt(fcntl(fd_, F_DUPFD_CLOEXEC, 0), name_); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace kavrel::fuzz
