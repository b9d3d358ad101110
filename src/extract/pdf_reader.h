#pragma once
// PDF documents through MuPDF; nothing above this header includes MuPDF.

#include <cstddef>
#include <filesystem>
#include <string>

#include "extract/document_file.h"

namespace kavrel {

struct ReaderOutput;

// PDF pages without a text layer OCR'd at most, unless the caller says.
inline constexpr std::size_t DEFAULT_MAX_OCR_PAGES = 50;

// The model's text of a PDF as "[Page n]" chunks (reading stops before the
// first page that would start past its budget) and the whole text as the
// pages' texts; pages without a text layer are rendered and read by OCR, at
// most max_ocr_pages of them. Never fails: logs, leaves out empty and
// returns false on error.
bool _read_pdf(const DocumentFile& document, ReaderOutput& out, std::size_t max_ocr_pages);

// The model's text alone, within the same budget rule.
std::string _extract_pdf(const std::filesystem::path& path, std::size_t max_chars);

// A picture taken from a PDF's first page: its stored bytes and MuPDF's
// format name ("jpeg", "png", ...).
struct PdfPicture {
  std::string bytes;
  std::string format;
};

// The first page's first picture, or a 150 dpi JPEG rendering of that page
// when it holds none. Throws std::runtime_error when the document cannot be
// read or has no page.
PdfPicture pdf_first_page_picture(const DocumentFile& document);

}  // namespace kavrel
