#pragma once
// Whether a PDF's extracted text holds anything besides the page marks the
// reader writes ("[Page N]", "[Page N (OCR)]", "[OCR error: ...]", "[No text
// extracted after OCR]"): a scan without any text belongs on the picture route.

#include <string_view>

namespace kavrel {

bool has_pdf_content(std::string_view text);

}  // namespace kavrel
