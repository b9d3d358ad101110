#pragma once
// Small text helpers shared by every component. Texts are UTF-8 bytes; the
// case and white-space rules here are ASCII ones, which is what file
// suffixes, commands and configuration words need. Unicode-aware helpers
// for document text are in extract/text_codec.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel {

// Blank, tab, line break, form or vertical feed.
bool is_ascii_space(char c);
// Without leading and trailing blanks, tabs, line breaks, form and vertical feeds.
std::string trim(std::string_view text);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kavrel
