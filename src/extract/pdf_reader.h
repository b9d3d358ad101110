#pragma once
// PDF documents through MuPDF; nothing above this header includes MuPDF.

#include <cstddef>
#include <filesystem>
#include <string>

namespace kavrel {

// Text of a PDF as "[Page n]" chunks within max_chars characters; pages
// without a text layer are rendered and read by OCR. Never fails: "" on error.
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
PdfPicture pdf_first_page_picture(const std::filesystem::path& path);

}  // namespace kavrel
