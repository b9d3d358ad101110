#pragma once
// One picture taken out of a document that has no text of its own, copied to
// a temporary file for OCR or the vision model.
//
// Each function returns the path of a new file in the system temporary
// directory (created exclusively, unique name, mode 0600, suffix from the
// picture's format), or nullopt when the document has no usable picture or
// cannot be read; read failures are logged at error level, a document
// without a candidate picture is not. The caller owns the file and deletes
// it when done. Nothing here throws.
//
//   PDF: the first page's first picture with its stored bytes, else a
//        150 dpi JPEG rendering of that page.
//   DOCX / PPTX / ODT: among the entries under word/media/, ppt/media/ or
//        Pictures/ with a picture suffix (.jpg .jpeg .png .gif .bmp .tiff
//        .webp, any case), the largest uncompressed one (first listed on a
//        tie), with its suffix as written.

#include <filesystem>
#include <optional>
#include <string>

#include "extract/document_file.h"

namespace kavrel {

// A picture's bytes with its suffix (".jpg", ".png", ...).
struct DocumentPicture {
  std::string bytes;
  std::string suffix;
};

// The same picture in memory, chosen by the document's suffix (.pdf, .docx,
// .pptx, .odt); nullopt for another suffix, a document without a picture or
// one that cannot be read (logged). This is what the extraction worker uses:
// nothing is written to disk.
std::optional<DocumentPicture> document_picture(const DocumentFile& document);

std::optional<std::filesystem::path> _extract_image_from_pdf(const DocumentFile& document);
std::optional<std::filesystem::path> _extract_image_from_docx(const DocumentFile& document);
std::optional<std::filesystem::path> _extract_image_from_pptx(const DocumentFile& document);
std::optional<std::filesystem::path> _extract_image_from_odt(const DocumentFile& document);

}  // namespace kavrel
