#include "extract/extractor.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "extract/ocr.h"
#include "extract/office_readers.h"
#include "extract/pdf_reader.h"
#include "extract/text_codec.h"
#include "extract/text_readers.h"
#include "extract/zip_archive.h"

namespace kavrel {
namespace {

// Both texts of one file by its suffix.
void read_by_extension(const DocumentFile& path, const std::string& extension,
                       const ExtractionLimits& limits, ReaderOutput& out, PageProgress& pages,
                       const PageListener& on_page) {
  if (extension == ".txt" || extension == ".md") {
    _read_text_file(path, out);
  } else if (extension == ".pdf") {
    _read_pdf(path, out, limits.max_ocr_pages, &pages, on_page);
  } else if (extension == ".docx") {
    _read_docx(path, out);
  } else if (extension == ".odt") {
    _read_odt(path, out);
  } else if (extension == ".xlsx") {
    _read_xlsx(path, out);
  } else if (extension == ".csv") {
    _read_csv(path, out);
  } else if (extension == ".pptx") {
    _read_pptx(path, out);
  } else if (extension == ".json") {
    _read_json(path, out);
  } else if (extension == ".xml") {
    _read_xml(path, out);
  } else if (is_image_extension(extension)) {
    const std::string text = extract_image_ocr(path);
    out.text.append(text);
    out.content.append(text);
  } else {
    spdlog::debug("Unsupported file type: {}", extension);
  }
}

}  // namespace

std::string file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string extension = name.substr(dot);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool is_image_extension(std::string_view extension) {
  return extension == ".jpg" || extension == ".jpeg" || extension == ".png" || extension == ".webp" ||
         extension == ".gif" || extension == ".avif";
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding is only needed for the multi-byte spaces; anything that is
    // not a space, well-formed or not, belongs to a word.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    char32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0xC2 && b0 <= 0xE3 && pos + 1 < text.size()) {
      len = b0 >= 0xE0 ? 3 : 2;
      if (pos + len > text.size()) len = 1;
      if (len == 2) cp = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[pos + 1]) & 0x3F);
      if (len == 3)
        cp = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(text[pos + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(text[pos + 2]) & 0x3F);
    }
    const bool space = is_unicode_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
    pos += len;
  }
  return words;
}

Extraction extract_document(const DocumentFile& document, const ExtractionLimits& limits,
                            const PageListener& on_page) {
  Extraction result;
  const std::filesystem::path& file_path = document.name();
  try {
    if (!document.ok()) {
      if (document.error() == std::strerror(ENOENT))
        spdlog::error("File not found: {}", file_path.string());
      else
        spdlog::error("Cannot access file {}: {}", file_path.string(), document.error());
      return result;
    }
    if (document.size() == 0) {
      spdlog::debug("File is empty: {}", file_path.string());
      return result;
    }
    ReaderOutput out(limits.max_chars, limits.max_content_chars);
    read_by_extension(document, file_extension(file_path), limits, out, result.pages, on_page);
    if (out.text.length() > limits.max_chars) {
      // Readers stop once both texts are full, so the length before the cut
      // is the whole text's only when the reader got to the end.
      spdlog::debug("Truncated text from {} to {} chars", out.text.length(), limits.max_chars);
    }
    result.text = out.text.take();
    result.content = out.content.take();
  } catch (const std::exception& e) {
    spdlog::error("Failed to extract text from {}: {}", file_path.string(), e.what());
    result = {};
  }
  return result;
}

std::string reading_note(const Extraction& extraction) {
  const PageProgress& pages = extraction.pages;
  std::string note;
  if (!extraction.ended_early.empty())
    note = fmt::format("read {} of {} pages: {}", pages.read, pages.count, extraction.ended_early);
  if (pages.past_ocr_cap > 0)
    note += fmt::format("{}{} page(s) without selectable text past the OCR cap of {} not read",
                        note.empty() ? "" : "; ", pages.past_ocr_cap, pages.ocr_cap);
  return note;
}

std::string extract_text(const std::filesystem::path& file_path, std::optional<std::size_t> max_chars) {
  ExtractionLimits limits;
  limits.max_chars = max_chars.value_or(MAX_TEXT_LENGTH);
  return extract_document(file_path, limits).text;
}

nlohmann::ordered_json get_file_attributes(const std::filesystem::path& file_path,
                                           std::string_view extracted_text,
                                           std::optional<std::uint64_t> known_size) {
  nlohmann::ordered_json record = {{"file_size_kb", 0}, {"word_count", 0}, {"parent_folder", ""}};
  std::error_code ec;
  const auto size = known_size ? *known_size : std::filesystem::file_size(file_path, ec);
  if (ec) {
    spdlog::error("Failed to get file size for {}: {}", file_path.string(), ec.message());
  } else {
    // Rounded half to even, like the rounding of binary floating point.
    auto kb = static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(size) / 1024.0));
    if (size > 0 && kb == 0) kb = 1;
    record["file_size_kb"] = kb;
  }
  try {
    record["parent_folder"] = file_path.parent_path().filename().string();
  } catch (const std::exception& e) {
    spdlog::error("Failed to get parent folder for {}: {}", file_path.string(), e.what());
    record["parent_folder"] = "";
  }
  if (!extracted_text.empty()) {
    const std::size_t words = count_words(extracted_text);
    record["word_count"] = words;
    spdlog::debug("Word count for {}: {} words", file_path.filename().string(), words);
  }
  return record;
}

}  // namespace kavrel
