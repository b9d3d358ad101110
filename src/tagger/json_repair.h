#pragma once
// A lenient JSON reader for the answers of small language models.
//
// Valid JSON comes back exactly as a strict parser would read it. Otherwise
// the reader repairs what such models really produce: an answer cut off inside
// a string, array or object (everything open is closed); a missing comma
// between members or elements; single-quoted strings; unquoted keys and bare
// words; trailing commas; Python's True, False and None; prose or a code fence
// before and after the value; raw control characters and unescaped quotes
// inside strings. Invalid UTF-8 becomes U+FFFD, so every string of the result
// can be written out again. Input with no recognisable value throws
// JsonSyntaxError.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavrel {

class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JsonSyntaxError when the text holds no recognisable JSON value.
nlohmann::ordered_json repair_json(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace kavrel
