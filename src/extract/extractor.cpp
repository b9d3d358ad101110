#include "extract/extractor.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "extract/ocr.h"
#include "extract/office_readers.h"
#include "extract/pdf_reader.h"
#include "extract/text_codec.h"
#include "extract/text_readers.h"

namespace kavrel {
namespace {

// Text of one file by its suffix, with the length it had before any cut a
// reader made on its own (only the CSV reader cuts early).
BoundedText read_by_extension(const std::filesystem::path& path, const std::string& extension,
                              std::size_t max_chars) {
  auto whole = [](std::string text) {
    BoundedText out;
    out.length = code_point_count(text);
    out.text = std::move(text);
    return out;
  };
  if (extension == ".txt" || extension == ".md") return whole(_extract_text_file(path));
  if (extension == ".pdf") return whole(_extract_pdf(path, max_chars));
  if (extension == ".docx") return whole(_extract_docx(path));
  if (extension == ".odt") return whole(_extract_odt(path));
  if (extension == ".xlsx") return whole(_extract_xlsx(path));
  if (extension == ".csv") return _extract_csv_bounded(path, max_chars);
  if (extension == ".pptx") return whole(_extract_pptx(path));
  if (extension == ".json") return whole(_extract_json(path));
  if (extension == ".xml") return whole(_extract_xml(path));
  if (is_image_extension(extension)) return whole(extract_image_ocr(path));
  spdlog::debug("Unsupported file type: {}", extension);
  return {};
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

std::string extract_text(const std::filesystem::path& file_path, std::optional<std::size_t> max_chars) {
  const std::size_t limit = max_chars.value_or(MAX_TEXT_LENGTH);
  try {
    std::error_code ec;
    if (!std::filesystem::exists(file_path, ec)) {
      spdlog::error("File not found: {}", file_path.string());
      return "";
    }
    const auto size = std::filesystem::file_size(file_path, ec);
    if (ec) {
      spdlog::error("Cannot access file {}: {}", file_path.string(), ec.message());
      return "";
    }
    if (size == 0) {
      spdlog::debug("File is empty: {}", file_path.string());
      return "";
    }
    const std::string extension = file_extension(file_path);
    BoundedText result = read_by_extension(file_path, extension, limit);
    if (result.length > limit) {
      result.text.resize(truncate_code_points(result.text, limit).size());
      spdlog::debug("Truncated text from {} to {} chars", result.length, limit);
    }
    return std::move(result.text);
  } catch (const std::exception& e) {
    spdlog::error("Failed to extract text from {}: {}", file_path.string(), e.what());
    return "";
  }
}

nlohmann::ordered_json get_file_attributes(const std::filesystem::path& file_path,
                                           std::string_view extracted_text) {
  nlohmann::ordered_json record = {{"file_size_kb", 0}, {"word_count", 0}, {"parent_folder", ""}};
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_path, ec);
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
