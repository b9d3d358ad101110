// The confined child of the confinement tests: tries what it is told to and
// tells its parent over its channel (its standard input) what came of it, as
// one length byte and a word or two.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HANDLE channel() { return ::GetStdHandle(STD_INPUT_HANDLE); }

void say(const std::string& text) {
  const unsigned char length = static_cast<unsigned char>(text.size());
  DWORD written = 0;
  ::WriteFile(channel(), &length, 1, &written, nullptr);
  ::WriteFile(channel(), text.data(), length, &written, nullptr);
}

std::string read_all(HANDLE file) {
  char buffer[256];
  DWORD got = 0;
  if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return "refused " + std::to_string(::GetLastError());
  return "read " + std::string(buffer, got);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv || count < 2) return 100;
  const std::wstring what = argv[1];
  if (what == L"noop") return 0;
  if (what == L"allocate") {
    // Committed and touched, so that no lazy commit hides the allocation.
    const SIZE_T size = static_cast<SIZE_T>(std::wcstoull(argv[2], nullptr, 10)) << 20;
    auto* block = static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!block) {
      say("refused " + std::to_string(::GetLastError()));
      return 0;
    }
    for (SIZE_T i = 0; i < size; i += 4096) block[i] = 1;
    say("allocated");
    return 0;
  }
  if (what == L"spawn") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"probe noop";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      say("refused " + std::to_string(::GetLastError()));
      return 0;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    say("started");
    return 0;
  }
  if (what == L"open") {
    HANDLE file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      say("refused " + std::to_string(::GetLastError()));
      return 0;
    }
    say("opened");
    return 0;
  }
  if (what == L"handle") {
    // The handle's number: the parent's duplicate (given) or one it merely has (inherited?).
    say(read_all(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)))));
    return 0;
  }
  if (what == L"given") {
    // The number arrives over the channel, as the worker's documents do.
    unsigned long long value = 0;
    DWORD got = 0;
    ::ReadFile(channel(), &value, sizeof value, &got, nullptr);
    say(read_all(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value))));
    return 0;
  }
  if (what == L"spin") {
    // Processor time until the job ends it, or this many seconds of it (or
    // of the clock, where the process's times are not kept).
    const ULONGLONG limit = std::wcstoull(argv[2], nullptr, 10) * 10'000'000ull;
    const ULONGLONG started = ::GetTickCount64();
    volatile unsigned long long sink = 0;
    while (::GetTickCount64() - started < limit / 10'000) {
      for (int i = 0; i < 10'000'000; ++i) sink = sink + i;
      FILETIME created, exited, kernel, user;
      ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
      if ((static_cast<ULONGLONG>(user.dwHighDateTime) << 32 | user.dwLowDateTime) > limit) break;
    }
    say("spun");
    return 0;
  }
  if (what == L"integrity") {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = 0;
    if (!token || !::GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size)) {
      say("unknown " + std::to_string(::GetLastError()));
      return 0;
    }
    auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer);
    const DWORD level = *::GetSidSubAuthority(label->Label.Sid, *::GetSidSubAuthorityCount(label->Label.Sid) - 1);
    say("level " + std::to_string(level));
    return 0;
  }
  return 101;
}
