#pragma once
// UTF-8 read one code point at a time, and text made safe to show: names
// from the disk or the index reach terminals and the log, where control
// characters would act instead of being seen.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel {

// The code point of the valid UTF-8 sequence at text[i] and the sequence's
// length in bytes; 0 when no valid sequence starts there.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& code_point);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The text with every control character (C0, DEL, and C1 in UTF-8) and every
// byte that is not valid UTF-8 written as a visible escape ("\x1b",
// "\u009b"), so that names from the disk cannot drive a terminal or forge
// log lines. With keep_line_feeds, line feeds stay as they are. For display
// only: stored data keeps the real names.
std::string escape_control_characters(std::string_view text, bool keep_line_feeds = false);

}  // namespace kavrel
