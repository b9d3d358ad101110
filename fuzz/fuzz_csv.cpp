// Every pass of the CSV reader, with a small output budget so that the
// counting-only path past the budget is exercised too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "extract/text_codec.h"
#include "extract/text_readers.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using kavrel::TextEncoding;
  for (const auto encoding : {TextEncoding::kUtf8, TextEncoding::kWindows1252, TextEncoding::kLatin1}) {
    try {
      const auto whole = kavrel::csv_to_text(bytes, encoding, SIZE_MAX);
      const auto cut = kavrel::csv_to_text(bytes, encoding, 16);
      // The budget changes what is kept, never the length reported.
      if (whole.length != cut.length || kavrel::code_point_count(whole.text) != whole.length)
        __builtin_trap();
      if (kavrel::truncate_code_points(whole.text, 16) != kavrel::truncate_code_points(cut.text, 16))
        __builtin_trap();
    } catch (const kavrel::CsvDecodeError&) {
      if (encoding == TextEncoding::kLatin1) __builtin_trap();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
