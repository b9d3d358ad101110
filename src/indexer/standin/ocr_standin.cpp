// Linked only while the OCR component is not in the tree.
#include <spdlog/spdlog.h>

#include "indexer/ocr.h"

namespace kavrel {

std::string extract_image_ocr(const std::filesystem::path& path) {
  spdlog::warn("OCR is not available in this build; no text read from {}", path.string());
  return "";
}

std::string _ocr_image(const RgbImage&) {
  spdlog::warn("OCR is not available in this build");
  return "";
}

}  // namespace kavrel
