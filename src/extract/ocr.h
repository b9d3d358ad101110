#pragma once
// Reading the text in a picture with Tesseract, in process.
//
// One recognition engine and one orientation engine are created on first use
// and kept by the calling thread (the indexing worker), because initialising
// Tesseract per picture would dominate the cost. Neither function fails
// towards its caller: problems are logged and give "".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/document_file.h"
#include "extract/raster.h"

namespace kavrel {

// Recognition that would run past this point stops and gives "" (the
// extraction worker sets each document's deadline); nullopt for none.
void set_ocr_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
std::optional<std::chrono::steady_clock::time_point> ocr_deadline();

// OCR text of an image file (JPEG, PNG, WebP, GIF first frame, AVIF, BMP, TIFF), or "".
std::string extract_image_ocr(const DocumentFile& picture);
// The same for a picture's bytes (one taken out of a document); label names it in the log.
std::string extract_image_ocr_bytes(std::string_view bytes, std::string_view label);

// OCR text of a raster, turned upright first and dropped when confidence is low, or "".
std::string _ocr_image(const RgbImage& image);

}  // namespace kavrel
