// The JSON reader with the service's budgets (100,000 characters per text).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_quiet.h"
#include "extract/text_codec.h"
#include "extract/text_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kavrel::ReaderOutput out(100000, 100000);
  try {
    kavrel::read_json(kavrel::bytes_source(bytes), out);
  } catch (const std::exception&) {
  }
  // Checked after the catch, so input rejected halfway is held to the limit too: what reached out
  // before the throw may not exceed 100,000 code points in either text.
  if (kavrel::code_point_count(out.text.text()) > 100000 ||
      kavrel::code_point_count(out.content.text()) > 100000)
    __builtin_trap();
  return 0;
}
