/*
 * Turns one document into a compact text and a whole text. extract_document turns away
 * inaccessible and empty files, then lets the suffix choose a reader, which fills a ReaderOutput
 * built with both length limits; the finished texts are taken out of it at the end. Exceptions
 * from the readers stop here and become a logged message with an empty result, plus a failure
 * reason when the reader is unavailable.
 */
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
#include "platform/text_paths.h"

namespace kavrel {
namespace {

// Both texts of one file by its suffix.
void read_by_extension(const DocumentFile& path, const std::string& extension,
                       const ExtractionLimits& limits, ReaderOutput& out, PageProgress& pages,
                       const PageListener& on_page) {
  // Suffixes are compared exactly, so these need their dot and lower case. Only the PDF reader is
  // given pages and on_page.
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
    // A picture has no separate compact form, so the same OCR text goes into both outputs.
    out.text.append(text);
    out.content.append(text);
  } else {
    spdlog::debug("Unsupported file type: {}", extension);
  }
}

}  // namespace

Extraction extract_document(const DocumentFile& document, const ExtractionLimits& limits,
                            const PageListener& on_page) {
  Extraction result;
  const std::filesystem::path& file_path = document.name();
  try {
    if (!document.ok()) {
      if (document.error() == std::strerror(ENOENT))
        spdlog::error("File not found: {}", platform::path_to_utf8(file_path));
      else
        spdlog::error("Cannot access file {}: {}", platform::path_to_utf8(file_path), document.error());
      return result;
    }
    if (document.size() == 0) {
      spdlog::debug("File is empty: {}", platform::path_to_utf8(file_path));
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
  } catch (const ReaderUnavailable& e) {
    spdlog::warn("Cannot read {}: {}", platform::path_to_utf8(file_path), e.what());
    // Assigning an empty result also drops page counts that the reader had already written through
    // the reference to result.pages.
    result = {};
    result.failure = e.what();
  } catch (const std::exception& e) {
    spdlog::error("Failed to extract text from {}: {}", platform::path_to_utf8(file_path), e.what());
    // failure stays empty here, which tells a document that could not be read from a kind this
    // build has no reader for.
    result = {};
  }
  return result;
}

std::string extract_text(const std::filesystem::path& file_path, std::optional<std::size_t> max_chars) {
  ExtractionLimits limits;
  // Only an absent limit means 3000; an explicit 0 stays 0. max_content_chars keeps its default of
  // 0, as the whole text is not returned.
  limits.max_chars = max_chars.value_or(MAX_TEXT_LENGTH);
  return extract_document(file_path, limits).text;
}

}  // namespace kavrel
