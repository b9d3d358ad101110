#include "common/atomic_file.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/text_paths.h"
#include "platform/wide_text.h"

namespace kavrel {

namespace fs = std::filesystem;

namespace {

std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(error);
  return platform::to_utf8(text);
}

std::runtime_error write_error(const std::string& what, const fs::path& path, DWORD error) {
  return std::runtime_error("Cannot " + what + " " + platform::path_to_utf8(path) + ": " + system_message(error));
}

// Closes the handle and removes the temporary file unless the rename happened.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = target.parent_path() / (L"." + target.filename().native() + L".tmp-" +
                                      std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                      std::to_wstring(random() % 1000000000));
      // Not shared: nothing else opens the file before it is renamed into place.
      handle_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) return;
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        throw write_error("create a temporary file for", target, error);
    }
    throw write_error("create a temporary file for", target, ERROR_FILE_EXISTS);
  }
  ~TempFile() {
    close();
    if (!renamed_) ::DeleteFileW(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  HANDLE handle() const { return handle_; }
  const fs::path& path() const { return path_; }
  bool close() {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    const bool closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }
  void mark_renamed() { renamed_ = true; }

 private:
  fs::path path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool renamed_ = false;
};

void write_all(HANDLE file, std::string_view content, const fs::path& target) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) throw write_error("write", target, ::GetLastError());
    content.remove_prefix(written);
  }
}

}  // namespace

void write_file_atomically(const fs::path& target_in, std::string_view content) {
  // A symlinked file keeps its link: the file it points to is the one replaced.
  fs::path target = target_in;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  if (target.parent_path().empty()) target = fs::current_path() / target;

  // Moving a file over a folder would succeed under Wine, and Windows refuses it with an
  // unhelpful "access denied": a folder in the target's place is an error of its own.
  if (fs::is_directory(target, ec)) throw write_error("replace", target, ERROR_DIRECTORY);

  TempFile temp(target);
  write_all(temp.handle(), content, target);
  if (!::FlushFileBuffers(temp.handle())) throw write_error("flush", temp.path(), ::GetLastError());
  if (!temp.close()) throw write_error("close", temp.path(), ::GetLastError());
  // An existing target keeps its security descriptor and attributes, as a Linux target keeps
  // its mode: ReplaceFileW carries them over to the new content.
  bool replaced = ::ReplaceFileW(target.c_str(), temp.path().c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                 nullptr, nullptr);
  if (!replaced) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_UNABLE_TO_REMOVE_REPLACED)
      throw write_error("replace", target, error);
    replaced = ::MoveFileExW(temp.path().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!replaced) throw write_error("replace", target, ::GetLastError());
  }
  temp.mark_renamed();
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + platform::path_to_utf8(path));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + platform::path_to_utf8(path));
  return text;
}

}  // namespace kavrel
