#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_quiet.h"
#include "indexer/text_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  try {
    (void)kavrel::json_to_text(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
