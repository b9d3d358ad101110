/*
 * Converts between the program's UTF-8 strings and the UTF-16 of the Windows calls, and builds the
 * path, file, environment and command-line functions on that. Text passes through to_wide on its
 * way into the system and through to_utf8 on its way back.
 */
#include "platform/text_paths.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <vector>

#include "platform/drive_letter.h"
#include "platform/wide_text.h"

namespace kavrel::platform {

namespace fs = std::filesystem;

std::wstring to_wide(std::string_view text) {
  // MultiByteToWideChar treats an input length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Without an output buffer the call only returns the length needed; the second call fills a
  // string of that size. As the input size is explicit, no terminator is counted.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

fs::path path_from_utf8(std::string_view text) { return fs::path(to_wide(text)); }

std::string path_to_utf8(const fs::path& path) { return to_utf8(path.native()); }

fs::path with_upper_drive_letter(const fs::path& path) {
  std::wstring text = path.native();
  // Changes only a lower-case ASCII letter before a colon: c:\x becomes C:\x, while \\server\share
  // comes back as it was.
  if (text.size() < 2 || text[1] != L':' || text[0] < L'a' || text[0] > L'z') return path;
  text[0] = static_cast<wchar_t>(text[0] - L'a' + L'A');
  return fs::path(std::move(text));
}

std::FILE* open_file(const fs::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), to_wide(std::string(mode) + "N").c_str());  // N: not inherited
}

std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = to_wide(name);
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (!value) return std::nullopt;
  return to_utf8(value);
}

// An absent value is written as an empty string, which the C runtime takes as removal, so an empty
// value removes the variable too.
void set_environment_value(const char* name, const std::optional<std::string>& value) {
  // The C runtime's copy is what _wgetenv reads; it updates the process's own too.
  const std::wstring wide_name = to_wide(name);
  ::_wputenv_s(wide_name.c_str(), value ? to_wide(*value).c_str() : L"");
}

fs::path home_directory() {
  if (auto home = environment_value("USERPROFILE"); home && !home->empty()) return path_from_utf8(*home);
  // Starts as null because it is freed whether or not the shell call succeeds, and CoTaskMemFree
  // accepts null.
  PWSTR known = nullptr;
  fs::path result("C:\\");
  if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK) result = fs::path(known);
  ::CoTaskMemFree(known);
  return result;
}

std::optional<fs::path> home_directory_of(const std::string& user) {
  // Takes profiles to be siblings: with a home of C:\Users\a, user b is looked for at C:\Users\b.
  const fs::path sibling = home_directory().parent_path() / path_from_utf8(user);
  std::error_code ec;
  if (!fs::is_directory(sibling, ec)) return std::nullopt;
  return sibling;
}

fs::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut, so the buffer doubles, from 260 to
    // 520 and so on, and the call is repeated.
    if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kavrel::platform

namespace kavrel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace kavrel::platform
