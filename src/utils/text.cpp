/*
 * Strips ASCII whitespace from both ends of a text and lowercases ASCII letters, leaving other
 * bytes alone whatever the locale.
 */
#include "utils/text.h"

#include <algorithm>

namespace kavrel {

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, so the search for end below always succeeds.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

}  // namespace kavrel
