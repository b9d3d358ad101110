/*
 * Changes case through LCMapStringEx on a UTF-16 copy; the two public functions differ only in the
 * flag they hand to the shared helper.
 */
#include "common/text_case.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace kavrel {

namespace {

std::string mapped(std::string_view text, DWORD how) {
  const std::wstring wide = platform::to_wide(text);
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Without a buffer the call only reports the length needed; with the source size given
  // explicitly, no terminating null is counted.
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, wide.c_str(), size, nullptr, 0, nullptr, nullptr, 0);
  // When the system refuses the mapping, the text comes back unchanged instead of being lost.
  if (length <= 0) return std::string(text);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, wide.c_str(), size, result.data(), length, nullptr, nullptr, 0);
  return platform::to_utf8(result);
}

}  // namespace

std::string unicode_lower(std::string_view text) { return mapped(text, LCMAP_LOWERCASE); }

std::string unicode_upper(std::string_view text) { return mapped(text, LCMAP_UPPERCASE); }

}  // namespace kavrel
