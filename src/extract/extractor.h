#pragma once
// Plain text of one document on disk, bounded in length, and the file
// attributes record (size, word count, parent folder).
//
// Contract: nothing here throws. Every problem (missing file, unreadable or
// damaged document, unsupported type) is logged at error level with the
// reader's own message and gives "". No state is kept between calls; the
// functions may run on any thread (the service runs them on its indexing
// worker). All lengths count Unicode code points of the UTF-8 result.
//
// Readers of documents that the pipeline's size limit does not bound well
// (ZIP containers, CSV) cap what they decompress or keep, so hostile input
// costs bounded memory and time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavrel {

// Characters kept when the caller names no limit.
inline constexpr std::size_t MAX_TEXT_LENGTH = 3000;
// CSV records read before the rest is cut off.
inline constexpr std::size_t CSV_MAX_ROWS = 100;
// Non-empty rows written per worksheet.
inline constexpr std::size_t XLSX_MAX_ROWS = 200;
// JSON arrays longer than this are written as a count and their first
// JSON_LIST_HEAD elements.
inline constexpr std::size_t JSON_LIST_THRESHOLD = 5;
inline constexpr std::size_t JSON_LIST_HEAD = 3;
// JSON and XML documents nested deeper than this fail as a whole.
inline constexpr std::size_t MAX_NESTING_DEPTH = 512;

// Text of the file, at most max_chars code points (MAX_TEXT_LENGTH when
// absent); "" when the file is missing, empty, unreadable, unsupported or
// holds no text.
std::string extract_text(const std::filesystem::path& file_path,
                         std::optional<std::size_t> max_chars = std::nullopt);

// {"file_size_kb", "word_count", "parent_folder"}; extracted_text is what
// extract_text returned for this file (the file is not read again).
nlohmann::ordered_json get_file_attributes(const std::filesystem::path& file_path,
                                           std::string_view extracted_text = "");

// The lower-cased suffix of the last path component from its last dot on
// (Report.PDF gives ".pdf"), or "" when the name has no dot, starts with its
// only dot, or ends with a dot.
std::string file_extension(const std::filesystem::path& path);

// True for the suffixes read through OCR: .jpg .jpeg .png .webp .gif .avif.
bool is_image_extension(std::string_view extension);

// Number of maximal runs of characters that are not Unicode white space.
std::size_t count_words(std::string_view utf8_text);

}  // namespace kavrel
