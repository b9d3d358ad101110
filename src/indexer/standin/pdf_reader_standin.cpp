// Linked only while the PDF component is not in the tree.
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "indexer/pdf_reader.h"

namespace kavrel {

std::string _extract_pdf(const std::filesystem::path& path, std::size_t) {
  spdlog::error("PDF extraction error for {}: PDF reading is not available in this build", path.string());
  return "";
}

PdfPicture pdf_first_page_picture(const std::filesystem::path&) {
  throw std::runtime_error("PDF reading is not available in this build");
}

}  // namespace kavrel
