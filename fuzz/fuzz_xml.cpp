/*
 * Hands the raw bytes to xml_to_text as a string; a std::exception is an accepted outcome, so
 * crashes are what surfaces.
 */
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "extract/text_readers.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  try {
    (void)kavrel::xml_to_text(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
