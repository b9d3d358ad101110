#include "extract/document_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/text_paths.h"

namespace kavrel {
namespace {

HANDLE native(platform::NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

std::string system_text(DWORD error) { return std::error_code(static_cast<int>(error), std::system_category()).message(); }

// A regular file's size; nullopt for a directory, a reparse point (a
// symbolic link or a junction, opened as itself and never followed), or
// anything that is not a file on a disk (a pipe, a device).
std::optional<std::uint64_t> regular_file_size(HANDLE handle, bool& is_link) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (is_link || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace

DocumentFile::DocumentFile(const platform::Utf8Path& path) : name_(path) {
  // Others may go on writing, renaming or deleting the file while it is
  // read, as on Linux. FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open, to be refused below
  // with the same words as a device.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    error_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "No such file or directory"
                                                                            : system_text(error);
    return;
  }
  const auto size = regular_file_size(handle, is_link_);
  if (!size) {
    ::CloseHandle(handle);
    error_ = is_link_ ? "it is a symbolic link" : "it is not a regular file";
    return;
  }
  handle_ = reinterpret_cast<platform::NativeHandle>(handle);
  size_ = *size;
}

DocumentFile DocumentFile::adopt(platform::NativeHandle handle, platform::Utf8Path name) {
  DocumentFile file;
  file.name_ = std::move(name);
  bool is_link = false;
  const auto size = handle == kNone || handle == 0 ? std::nullopt : regular_file_size(native(handle), is_link);
  if (!size) {
    if (handle != kNone && handle != 0) ::CloseHandle(native(handle));
    file.error_ = "it is not a regular file";
    return file;
  }
  file.handle_ = handle;
  file.size_ = *size;
  return file;
}

int DocumentFile::duplicate_descriptor() const {
  require_handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), native(handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    throw std::runtime_error(
        fmt::format("cannot open {}: {}", platform::path_to_utf8(name_), system_text(::GetLastError())));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(copy);
    throw std::runtime_error(fmt::format("cannot open {}", platform::path_to_utf8(name_)));
  }
  return fd;
}

std::FILE* DocumentFile::stream_over(int descriptor) {
  std::FILE* file = ::_fdopen(descriptor, "rb");
  if (!file) ::_close(descriptor);
  return file;
}

std::size_t DocumentFile::read_some(std::uint64_t offset, char* buffer, std::size_t n) const {
  // A read at an offset of its own, as pread: the position others share is
  // not relied on.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
  if (!::ReadFile(native(handle_), buffer, chunk, &got, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw std::runtime_error(fmt::format("cannot read {}: {}", platform::path_to_utf8(name_), system_text(error)));
  }
  return got;
}

}  // namespace kavrel
