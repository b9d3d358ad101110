#pragma once
// What the index records of a file besides its text (size, word count,
// parent folder), and the suffix rules both the service and the readers
// go by. Nothing here reads a document.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavrel {

// {"file_size_kb", "word_count", "parent_folder"}; extracted_text is what
// extract_text returned for this file (the file is not read again).
// known_size is the size of the file as opened (the name is not looked at again).
nlohmann::ordered_json get_file_attributes(const std::filesystem::path& file_path,
                                           std::string_view extracted_text = "",
                                           std::optional<std::uint64_t> known_size = std::nullopt);

// The lower-cased suffix of the last path component from its last dot on
// (Report.PDF gives ".pdf"), or "" when the name has no dot, starts with its
// only dot, or ends with a dot.
std::string file_extension(const std::filesystem::path& path);

// True for the suffixes read through OCR: .jpg .jpeg .png .webp .gif .avif.
bool is_image_extension(std::string_view extension);

// Number of maximal runs of characters that are not Unicode white space.
std::size_t count_words(std::string_view utf8_text);

}  // namespace kavrel
