#pragma once
// Text helpers shared by the document readers. Every std::string here holds
// UTF-8; lengths are counted in Unicode code points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kavrel {

// is_valid_utf8 comes from utils/text.h.

// Each byte as the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence (its maximal valid prefix) replaced
// by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Unicode white space (also the four information separators U+001C..U+001F,
// which the text tools of most languages treat as white space).
bool is_unicode_space(char32_t code_point);

// The text without leading and trailing Unicode white space.
std::string_view strip(std::string_view utf8_text);

std::size_t code_point_count(std::string_view utf8_text);

// The first max_chars code points.
std::string_view truncate_code_points(std::string_view utf8_text, std::size_t max_chars);

// The shortest decimal form that reads back to the same double, always
// with a decimal point or an exponent: 3.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string format_double(double value);

}  // namespace kavrel
