// The PDF reader (text of every page, both texts within the service's
// budgets) and the first-page picture of the picture route. OCR is left
// out (a page limit of 0): Tesseract is not under test and would make each
// run take seconds.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "extract/pdf_reader.h"
#include "extract/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  kavrel::fuzz::MemoryFile file(data, size, ".pdf");
  if (!file.ok()) return 0;
  kavrel::ReaderOutput out(100000, 100000);
  const kavrel::DocumentFile document = file.document();
  kavrel::_read_pdf(document, out, 0);
  if (kavrel::code_point_count(out.text.text()) > 100000 ||
      kavrel::code_point_count(out.content.text()) > 100000)
    __builtin_trap();
  try {
    (void)kavrel::pdf_first_page_picture(document);
  } catch (const std::exception&) {
  }
  return 0;
}
