// The plain-text reader (encoding choice, line endings across chunks) with
// the service's budgets.
#include <cstddef>
#include <cstdint>

#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "extract/text_codec.h"
#include "extract/text_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  kavrel::fuzz::MemoryFile file(data, size, ".txt");
  if (!file.ok()) return 0;
  kavrel::ReaderOutput out(100000, 100000);
  kavrel::_read_text_file(file.document(), out);
  if (!kavrel::is_valid_utf8(out.text.text()) || !kavrel::is_valid_utf8(out.content.text())) __builtin_trap();
  return 0;
}
