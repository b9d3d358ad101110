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
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extract/document_file.h"
#include "extract/file_attributes.h"
#include "extract/pdf_reader.h"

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

// Characters of a document's whole text kept when the caller names no limit.
inline constexpr std::size_t DEFAULT_MAX_CONTENT_CHARS = 1000000;

struct ExtractionLimits {
  std::size_t max_chars = MAX_TEXT_LENGTH;            // the model's text
  std::size_t max_content_chars = 0;                  // the whole text; 0 when it is not wanted
  std::size_t max_ocr_pages = DEFAULT_MAX_OCR_PAGES;  // PDF pages read by OCR at most
};

// What extraction gives for one file.
struct Extraction {
  // The compact text for the model (spreadsheets cut at 200 rows, long JSON
  // arrays as a count, an XML element's leading text, tables after the
  // paragraphs), at most max_chars code points.
  std::string text;
  // The document's whole text in document order (every row, array element
  // and text node), at most max_content_chars code points.
  std::string content;
  // Set when the file could not be read at all because reading it crashed,
  // ran out of memory or passed its deadline, or because this build has no
  // reader for its kind (ReaderUnavailable): the reason, for the file's
  // failure record. Readers that meet bad input log it and leave the texts
  // empty instead.
  std::string failure;
  // A paged document (PDF): how far the reading got.
  PageProgress pages;
  // Set when the reading ended before the last page but the pages read so
  // far were kept (the deadline passed, or the reader died after sending
  // them): the reason, in the words of `failure`. The file is indexed with
  // those pages, not recorded as a failure.
  std::string ended_early;
};

// Thrown by a reader that this system's build lacks (what it says is the
// file's failure); extract_document turns it into Extraction::failure.
class ReaderUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both texts of the file; empty when the file is missing, empty,
// unreadable, unsupported or holds no text. A paged reader tells on_page
// after each page.
Extraction extract_document(const DocumentFile& document, const ExtractionLimits& limits,
                            const PageListener& on_page = {});

// The model's text alone, at most max_chars code points (MAX_TEXT_LENGTH
// when absent).
std::string extract_text(const std::filesystem::path& file_path,
                         std::optional<std::size_t> max_chars = std::nullopt);

}  // namespace kavrel
