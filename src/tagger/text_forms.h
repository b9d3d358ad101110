#pragma once
// How the tagger writes and cuts text: code-point lengths (the prompts count characters, not
// bytes), names from paths, the log's forms of values, and the content's JSON literal.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/config_loader.h"
#include "tagger/tagger.h"

namespace kavrel::tagging {

using Record = LLMTagger::Record;

// Length of the UTF-8 sequence starting at i; a byte that starts no
// well-formed sequence counts as one character on its own.
std::size_t sequence_length(std::string_view s, std::size_t i);
std::vector<std::size_t> char_offsets(std::string_view s);
std::string first_chars(std::string_view s, std::size_t n);

bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);

std::string file_name_of(const std::string& path);
std::string stem_of(const std::string& path);

std::string dump_for_log(const Record& value);
// How a value is written where text is needed: True/False/None, shortest decimals.
std::string text_form(const Record& v);
// Python's names for the kinds of values, as the log has always printed them.
std::string kind_of(const Record& v);

// One JSON string literal holding only printable ASCII.
std::string encode_content(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines);

int config_int(const Config& config, const char* key, int fallback);

}  // namespace kavrel::tagging
