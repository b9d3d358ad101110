#pragma once
// One document, opened once.
//
// A document is read from the descriptor it was opened with, never again by
// its name: between a check of the name and a second open, the file may be
// swapped for a link to anything the user can read. The service opens the
// file without following a link, keeps only regular files, hashes it from
// the descriptor and hands the same descriptor to the extraction worker,
// which opens no path of the user's.
//
// A DocumentFile made from a path opens it here (readers called by tests and
// tools take paths that way); one made from a handle (a descriptor on Linux,
// a HANDLE on Windows) adopts it. A file
// that cannot be opened gives a DocumentFile without descriptor whose
// error() says why; readers log that and read nothing.

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/confined_child.h"
#include "platform/text_paths.h"

namespace kavrel {

class DocumentFile {
 public:
  // Opens path for reading without following a link: a symbolic link, a
  // FIFO, a device or a directory is refused without being read (Linux:
  // O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC; Windows: CreateFileW with
  // FILE_FLAG_OPEN_REPARSE_POINT, and any reparse point refused). Takes
  // the index's UTF-8 text as it is.
  DocumentFile(const platform::Utf8Path& path);  // NOLINT: implicit on purpose
  // A std::filesystem::path converts implicitly too, where a reader taking a
  // DocumentFile is handed one; constrained, so that text still goes the
  // UTF-8 way above.
  template <std::same_as<std::filesystem::path> Path>
  DocumentFile(const Path& path) : DocumentFile(platform::Utf8Path(path)) {}  // NOLINT: implicit on purpose
  // Adopts handle (closed with this object); name is the document's file
  // name, for its suffix and the log, and is never opened.
  static DocumentFile adopt(platform::NativeHandle handle, platform::Utf8Path name);

  DocumentFile(DocumentFile&&) noexcept;
  DocumentFile& operator=(DocumentFile&&) noexcept;
  ~DocumentFile();
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  bool ok() const { return handle_ != kNone; }
  platform::NativeHandle handle() const { return handle_; }
  const std::filesystem::path& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  // Why the file could not be opened ("" when it was).
  const std::string& error() const { return error_; }
  // True when the name was a symbolic link (never followed).
  bool is_link() const { return is_link_; }

  // A stdio stream over a duplicate of the descriptor, at the start of the
  // file; throws std::runtime_error when there is no descriptor.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream() const;
  // Up to n bytes from offset (fewer at the end of the file).
  std::string read_at(std::uint64_t offset, std::size_t n) const;
  // The whole file; throws std::runtime_error past max_bytes.
  std::string read_all(std::uint64_t max_bytes) const;
  // A C runtime descriptor of its own over the file, for libraries that
  // take one (libzip), which closes it; throws std::runtime_error.
  int duplicate_descriptor() const;

 private:
  static constexpr platform::NativeHandle kNone = -1;
  DocumentFile() = default;
  // Throws std::runtime_error naming why when there is no handle.
  void require_handle() const;
  // One read of the system's from offset: 0 at the end of the file, else how
  // many bytes; throws std::runtime_error.
  std::size_t read_some(std::uint64_t offset, char* buffer, std::size_t n) const;
  // A stdio stream that owns descriptor; null, the descriptor closed, when
  // the C runtime refuses.
  static std::FILE* stream_over(int descriptor);
  platform::NativeHandle handle_ = kNone;
  std::filesystem::path name_;
  std::uint64_t size_ = 0;
  std::string error_;
  bool is_link_ = false;
};

}  // namespace kavrel
