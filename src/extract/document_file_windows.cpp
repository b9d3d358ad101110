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

DocumentFile::DocumentFile(const std::filesystem::path& path) : name_(path) {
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

DocumentFile DocumentFile::adopt(platform::NativeHandle handle, std::filesystem::path name) {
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
  if (handle_ == kNone) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), error_));
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), native(handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    throw std::runtime_error(
        fmt::format("cannot open {}: {}", name_.string(), system_text(::GetLastError())));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(copy);
    throw std::runtime_error(fmt::format("cannot open {}", name_.string()));
  }
  return fd;
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> DocumentFile::stream() const {
  const int copy = duplicate_descriptor();
  std::FILE* file = ::_fdopen(copy, "rb");
  if (!file) {
    ::_close(copy);
    throw std::runtime_error(fmt::format("cannot open {}", name_.string()));
  }
  // A duplicated handle shares the file position that an earlier reader moved.
  std::rewind(file);
  return {file, &std::fclose};
}

std::string DocumentFile::read_at(std::uint64_t offset, std::size_t n) const {
  if (handle_ == kNone) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), error_));
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // A read at an offset of its own, as pread: the position others share is
    // not relied on.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 20));
    if (!::ReadFile(native(handle_), out.data() + done, chunk, &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      throw std::runtime_error(
          fmt::format("cannot read {}: {}", platform::path_to_utf8(name_), system_text(error)));
    }
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  return out;
}

}  // namespace kavrel
