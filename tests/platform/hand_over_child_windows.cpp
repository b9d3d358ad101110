// Stand-in for the service in the hand-over test: writes the arguments it
// received, as Windows split them, to the file named by its first argument
// (UTF-8, each followed by a NUL), a line to its standard output, and exits
// with the status its second argument gives.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!arguments || count < 3) return 100;
  FILE* out = ::_wfopen(arguments[1], L"wb");
  if (!out) return 101;
  for (int i = 0; i < count; ++i) {
    const std::string text = utf8(arguments[i]);
    std::fwrite(text.data(), 1, text.size() + 1, out);
  }
  std::fclose(out);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "from the child\n", 15, &written, nullptr);
  return std::wcstol(arguments[2], nullptr, 10);
}
