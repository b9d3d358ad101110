/*
 * Turns a path and its already extracted text into a JSON record of size, word count and parent
 * folder. get_file_attributes asks the file system for a size when the caller has none, and hands
 * the text to count_words. The two suffix functions stand apart from that path and work on names
 * alone. No state is kept between calls.
 */
#include "extract/file_attributes.h"

#include <cctype>
#include <cmath>
#include <system_error>

#include <spdlog/spdlog.h>

#include "extract/text_codec.h"
#include "platform/text_paths.h"

namespace kavrel {

std::string file_extension(const std::filesystem::path& path) {
  const std::string name = platform::path_to_utf8(path.filename());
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
    // Lead bytes C2 to E3 span the multi-byte white space from U+0085 to U+3000; for example E3 80
    // 80 decodes to 0x3000 and counts as one space.
    if (b0 >= 0xC2 && b0 <= 0xE3 && pos + 1 < text.size()) {
      len = b0 >= 0xE0 ? 3 : 2;
      if (pos + len > text.size()) len = 1;
      if (len == 2) cp = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[pos + 1]) & 0x3F);
      if (len == 3)
        cp = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(text[pos + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(text[pos + 2]) & 0x3F);
    }
    const bool space = is_unicode_space(cp);
    // A word is counted at its first character, so the last one needs no closing space: "a  b"
    // gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
    pos += len;
  }
  return words;
}

nlohmann::ordered_json get_file_attributes(const std::filesystem::path& file_path,
                                           std::string_view extracted_text,
                                           std::optional<std::uint64_t> known_size) {
  nlohmann::ordered_json record = {{"file_size_kb", 0}, {"word_count", 0}, {"parent_folder", ""}};
  std::error_code ec;
  // With known_size given, ec stays clear and the file system is not asked.
  const auto size = known_size ? *known_size : std::filesystem::file_size(file_path, ec);
  if (ec) {
    spdlog::error("Failed to get file size for {}: {}", platform::path_to_utf8(file_path), ec.message());
  } else {
    // Rounded half to even, like the rounding of binary floating point.
    auto kb = static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(size) / 1024.0));
    // 512 bytes is 0.5 KB and rounds to 0, so it is raised to 1, while an empty file keeps 0. 2560
    // bytes is 2.5 and gives 2.
    if (size > 0 && kb == 0) kb = 1;
    record["file_size_kb"] = kb;
  }
  try {
    record["parent_folder"] = platform::path_to_utf8(file_path.parent_path().filename());
  } catch (const std::exception& e) {
    spdlog::error("Failed to get parent folder for {}: {}", platform::path_to_utf8(file_path), e.what());
    record["parent_folder"] = "";
  }
  if (!extracted_text.empty()) {
    const std::size_t words = count_words(extracted_text);
    record["word_count"] = words;
    spdlog::debug("Word count for {}: {} words", platform::path_to_utf8(file_path.filename()), words);
  }
  return record;
}

}  // namespace kavrel
