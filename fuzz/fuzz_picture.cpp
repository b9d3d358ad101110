// Pictures through the one door: from bytes (pictures taken out of
// documents) and from a file (OCR's raster and the vision model's square),
// with a small pixel cap so that each run stays fast.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_file.h"
#include "fuzz_quiet.h"
#include "extract/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)kavrel::load_rgb_image_bytes(bytes, 1u << 20);
  } catch (const std::exception&) {
  }
  kavrel::fuzz::MemoryFile file(data, size, ".png");
  if (!file.ok()) return 0;
  try {
    (void)kavrel::load_rgb_image(file.document(), 1u << 20);
  } catch (const std::exception&) {
  }
  return 0;
}
