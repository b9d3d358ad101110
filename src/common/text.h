#pragma once
// Small text helpers shared by every component. Texts are UTF-8 bytes; the
// case and white-space rules here are ASCII ones, which is what file
// suffixes, commands and configuration words need. Unicode-aware helpers
// for document text are in indexer/text_codec.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel {

// Without leading and trailing blanks, tabs, line breaks, form and vertical feeds.
std::string trim(std::string_view text);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);
// The code point of the valid UTF-8 sequence at text[i] and the sequence's
// length in bytes; 0 when no valid sequence starts there.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& code_point);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The text with every control character (C0, DEL, and C1 in UTF-8) and every
// byte that is not valid UTF-8 written as a visible escape ("\x1b",
// "\u009b"), so that names from the disk cannot drive a terminal or forge
// log lines. With keep_line_feeds, line feeds stay as they are. For display
// only: stored data keeps the real names.
std::string escape_control_characters(std::string_view text, bool keep_line_feeds = false);

}  // namespace kavrel
