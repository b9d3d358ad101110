#include "service/pdf_content.h"

#include <algorithm>
#include <string>

#include "extract/text_codec.h"

namespace kavrel {
namespace {

// last_close: how far the last ']' of text's first line is from its start
// (npos when there is none).
std::size_t pdf_mark_length(std::string_view text, std::size_t last_close) {
  if (!text.starts_with('[')) return 0;
  constexpr std::string_view kNoText = "[No text extracted after OCR]";
  if (text.starts_with(kNoText)) return kNoText.size();
  constexpr std::string_view kPage = "[Page ";
  if (text.starts_with(kPage)) {
    std::size_t at = kPage.size();
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return 0;
    if (text.substr(at).starts_with("]")) return at + 1;
    if (text.substr(at).starts_with(" (OCR)]")) return at + 7;
    return 0;
  }
  constexpr std::string_view kOcrError = "[OCR error: ";
  if (text.starts_with(kOcrError)) {
    // Up to the last ']' before the end of the line.
    if (last_close != std::string_view::npos && last_close >= kOcrError.size()) return last_close + 1;
  }
  return 0;
}

}  // namespace

// The PDF reader marks every page, also one where OCR found nothing; a scan
// without any text is nothing but those marks, and belongs on the picture route.
// One pass over the text, so that a page's text of any length costs time in
// proportion to it (a backtracking regular expression recursed once per
// character of a long line and overflowed the stack).
bool has_pdf_content(std::string_view text) {
  std::string rest;
  rest.reserve(text.size());
  std::size_t at = 0;
  std::size_t line_end = 0;                         // of the line at is in
  std::size_t line_close = std::string_view::npos;  // its last ']'
  while (at < text.size()) {
    if (at >= line_end) {
      line_end = std::min(text.find('\n', at), text.size());
      const std::size_t close = text.substr(at, line_end - at).rfind(']');
      line_close = close == std::string_view::npos ? close : at + close;
    }
    const std::size_t last_close = line_close == std::string_view::npos || line_close < at
                                       ? std::string_view::npos
                                       : line_close - at;
    if (const std::size_t mark = pdf_mark_length(text.substr(at), last_close); mark > 0) {
      at += mark;
      continue;
    }
    const std::size_t next = std::min(text.find('[', at + 1), text.size());
    rest.append(text.substr(at, next - at));
    at = next;
  }
  return !strip(rest).empty();
}

}  // namespace kavrel
