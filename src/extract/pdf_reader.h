#pragma once
// PDF documents through MuPDF; nothing above this header includes MuPDF.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "extract/document_file.h"

namespace kavrel {

struct ReaderOutput;

// PDF pages without a text layer OCR'd at most, unless the caller says.
inline constexpr std::size_t DEFAULT_MAX_OCR_PAGES = 50;

// How far the reading of a paged document got. Pages are read in order, so
// the texts hold pages 1 to `read` (less those past the OCR cap).
struct PageProgress {
  std::size_t count = 0;         // pages in the document
  std::size_t read = 0;          // pages gone through, from the first
  std::size_t ocr_cap = 0;       // max_ocr_pages of the reading
  std::size_t past_ocr_cap = 0;  // pages without a text layer left unread for the cap
  bool out_of_time = false;      // the OCR deadline (ocr.h) ended the reading
};

// Told after each page with both texts as they stand: the extraction worker
// sends each page on as soon as it is read, so that a deadline or a crash
// later in a long scan loses only the page in progress.
using PageListener = std::function<void(const ReaderOutput&, const PageProgress&)>;

// The model's text of a PDF as "[Page n]" chunks (reading stops before the
// first page that would start past its budget) and the whole text as the
// pages' texts; pages without a text layer are rendered and read by OCR, at
// most max_ocr_pages of them. Once the OCR deadline has passed no further
// page is read. Never fails: logs, leaves out empty and returns false on
// error.
bool _read_pdf(const DocumentFile& document, ReaderOutput& out, std::size_t max_ocr_pages,
               PageProgress* progress = nullptr, const PageListener& on_page = {});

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
