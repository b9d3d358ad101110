#include "platform/hand_over.h"

#include <windows.h>

#include "platform/command_line.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace kavrel::platform {

std::optional<int> hand_over(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             std::string& error) {
  std::wstring command_line = to_wide(windows_command_line(arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD kStreams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* targets[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    HANDLE stream = ::GetStdHandle(kStreams[i]);
    // A stream must be inheritable to reach the child; a missing one stays missing.
    if (stream && stream != INVALID_HANDLE_VALUE) ::SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    *targets[i] = stream;
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    error = system_error_text(::GetLastError());
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  // The console's interrupt goes to every process on it: the child decides
  // what it means, and this one waits for its answer.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  return static_cast<int>(status);
}

std::filesystem::path program_file_name(const std::string& name) { return to_wide(name + ".exe"); }

}  // namespace kavrel::platform
