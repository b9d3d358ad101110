#pragma once
// The picture decoders compared, each behind the same safety rules the
// service's own decoder keeps: only JPEG, PNG, WebP, GIF, TIFF and BMP; the
// size the picture declares checked against the pixel limit before its
// pixels are allocated; a decode that needed the decoder to guess missing
// data (a cut-off file) is reported as such.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::bench {

// The vision model's square (336 px), or the whole picture as OCR reads it;
// unguarded is the whole picture with our size check left out, to show what
// each library does with a bomb on its own (Qt keeps its default allocation
// limit, libvips and Leptonica have none of their own).
enum class Task { vision, full, unguarded };

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 8-bit RGB, rows packed, alpha laid over white
  int warnings = 0;               // the decoder filled in or skipped data it did not find
};

// Refused by the safety rules (format or size), as opposed to a decoder error.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Decoder {
  const char* name;
  const char* what;
  void (*start)();  // the library's one-time start, measured apart from decoding
  Picture (*decode)(std::string_view bytes, Task task);
};

// vips: the service's own functions, as shipped. vips-shrink: libvips with
// shrink-on-load (thumbnail). qt: QImageReader. leptonica: pixReadMem*.
const std::vector<Decoder>& decoders();
const Decoder* find_decoder(std::string_view name);

inline constexpr int VISION_SQUARE = 336;

}  // namespace kavrel::bench
