/*
 * Asks the shell to open a file or to select it in its folder, and starts detached programs
 * through CreateProcessW. Revealing tries the shell's own call first and falls back to a new
 * Explorer process, which shares its launch code with start_detached. Failures of the system calls
 * that open or launch are thrown with the system's error text.
 */
#include "platform/desktop_open.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <stdexcept>
#include <string_view>

#include "platform/command_line.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace kavrel::platform {
namespace {

// GetWindowsDirectoryW returns 0 on failure and the size it needs when the buffer is too small, so
// a length outside 1 to MAX_PATH - 1 leads to the fixed fallback.
std::filesystem::path windows_directory() {
  wchar_t buffer[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(buffer, MAX_PATH);
  return length && length < MAX_PATH ? std::filesystem::path(std::wstring(buffer, length)) : std::filesystem::path(L"C:\\Windows");
}

// A program no one waits for, off this console, with the command line as
// given and, when one is given, that environment block.
void start_command_line(const std::string& program, const std::string& line,
                        const std::optional<Environment>& environment = std::nullopt) {
  // CreateProcessW may write into its command line, so it needs a buffer of its own. The program
  // is taken from this line; the separate name serves only the error message.
  std::wstring command_line = to_wide(line);
  // Each "name=value" ends with a null and one more null ends the block: A=1, B=2 becomes
  // "A=1\0B=2\0\0". Without a given environment a null pointer is passed and the program inherits
  // this process's.
  std::wstring block;
  if (environment) {
    for (const auto& [name, value] : *environment) {
      block += to_wide(name + "=" + value);
      block.push_back(L'\0');
    }
    block.push_back(L'\0');
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        environment ? block.data() : nullptr, nullptr, &startup, &process))
    throw std::runtime_error("cannot start " + program + ": " + system_error_text(::GetLastError()));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace

Environment current_environment() {
  Environment variables;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return variables;
  // The entries lie end to end, each with its own null; an empty one marks the end.
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names of the per-drive folders ("=C:") start with '=': not variables.
    const auto equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos || text[0] == L'=') continue;
    variables.emplace_back(to_utf8(text.substr(0, equals)), to_utf8(text.substr(equals + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return variables;
}

void start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    const std::optional<Environment>& environment) {
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  start_command_line(program, windows_command_line(all), environment);
}

void open_in_desktop(const std::filesystem::path& file, const std::optional<Environment>&) {
  const std::filesystem::path absolute = std::filesystem::absolute(file);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC completes the launch before the call returns, so it does not depend on this thread
  // living on or pumping messages. NO_UI leaves the error to the exception below instead of a
  // dialog box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = absolute.c_str();
  // Kept in a variable because lpDirectory only points at the text, which must last until the
  // call.
  const std::wstring folder = absolute.parent_path().native();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info))
    throw std::runtime_error("cannot open " + to_utf8(absolute.native()) + ": " + system_error_text(::GetLastError()));
}

void reveal_in_folder(const std::filesystem::path& file, const std::optional<Environment>&) {
  const std::filesystem::path absolute = std::filesystem::absolute(file);
  // The shell selects the item in a window it already has open when it can.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool shown = false;
  // With a count of zero, the item list names the item to select itself, and the shell opens its
  // parent folder.
  if (PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(absolute.c_str())) {
    shown = SUCCEEDED(::SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
    ::ILFree(item);
  }
  // Only a successful initialisation may be undone. It fails when the thread already uses another
  // threading model, and that one must stay in place.
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (shown) return;
  start_command_line("explorer.exe", explorer_command_line(windows_directory() / L"explorer.exe", absolute));
}

}  // namespace kavrel::platform
