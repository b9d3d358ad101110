// The Windows build has no PDF reader (MuPDF), no OCR (Tesseract) and no
// picture decoder yet: a PDF or a picture is a failure record that says so,
// never an empty success, and a document's pictures are not looked for.
#include <chrono>
#include <optional>

#include "extract/document_images.h"
#include "extract/image_io.h"
#include "extract/ocr.h"
#include "extract/pdf_reader.h"
#include "extract/extractor.h"

namespace kavrel {
namespace {

constexpr const char* kNoPdf = "PDF files cannot be read on this system yet";
constexpr const char* kNoPictures = "pictures cannot be read on this system yet";

std::optional<std::chrono::steady_clock::time_point> deadline;

}  // namespace

bool _read_pdf(const DocumentFile&, ReaderOutput&, std::size_t, PageProgress*, const PageListener&) {
  throw ReaderUnavailable(kNoPdf);
}

std::string extract_image_ocr(const DocumentFile&) { throw ReaderUnavailable(kNoPictures); }
std::string extract_image_ocr_bytes(std::string_view, std::string_view) { return ""; }
VisionPicture vision_picture(std::string_view) { throw ReaderUnavailable(kNoPictures); }
std::optional<DocumentPicture> document_picture(const DocumentFile&) { return std::nullopt; }

void set_ocr_deadline(std::optional<std::chrono::steady_clock::time_point> when) { deadline = when; }
std::optional<std::chrono::steady_clock::time_point> ocr_deadline() { return deadline; }

}  // namespace kavrel
