/*
 * Asks Windows for a code's message, trims it, converts it to UTF-8 and appends the number.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace kavrel::platform {

std::string system_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW returns 0 when it has no text for the code, leaving buffer null, so it is not
  // read then.
  std::wstring message = length ? std::wstring(buffer, length) : std::wstring();
  ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  std::string text = to_utf8(message);
  // Without a message the result is just the number, as in "(5)".
  if (!text.empty()) text += ' ';
  return text + "(" + std::to_string(code) + ")";
}

}  // namespace kavrel::platform
