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

namespace kavrel {

std::optional<std::filesystem::path> _extract_image_from_pdf(const std::filesystem::path& file_path);
std::optional<std::filesystem::path> _extract_image_from_docx(const std::filesystem::path& file_path);
std::optional<std::filesystem::path> _extract_image_from_pptx(const std::filesystem::path& file_path);
std::optional<std::filesystem::path> _extract_image_from_odt(const std::filesystem::path& file_path);

}  // namespace kavrel
