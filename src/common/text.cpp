/*
 * Byte-wise ASCII helpers and a UTF-8 check that walks the text one sequence at a time; none of
 * them keeps state or depends on the locale.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace kavrel {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    // 'A' (65) becomes 'a' (97); bytes from 0x80 up fall outside the range, so multi-byte UTF-8
    // sequences pass through intact.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = decode_utf8_at(text, i, cp);
    // The first bad sequence settles the answer; an empty text never gets here and is valid.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kavrel
