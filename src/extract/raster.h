#pragma once
// Pictures as the service holds them: raw rasters that need no decoder. The
// worker decodes every picture file; what crosses to the service is pixels
// whose size can be checked against their width and height.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel {

// An in-memory 8-bit RGB raster, rows packed, 3 bytes per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Whether the raster holds exactly width x height pixels of 3 bytes, with
// both sides positive.
inline bool is_whole_raster(int width, int height, std::size_t bytes) {
  // Two sides below 2^31 and 3 bytes a pixel cannot overflow 64 bits.
  return width > 0 && height > 0 &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 == bytes;
}
inline bool is_whole_raster(const RgbImage& image) {
  return is_whole_raster(image.width, image.height, image.pixels.size());
}

// What the vision model is shown of a picture: the centred square at
// 336 x 336 (after a JPEG round at quality 85, transparency on white) and,
// for the retry after an empty answer, at 224 x 224 (JPEG quality 80, alpha
// dropped), both as rasters.
inline constexpr int VISION_SIDE = 336;
inline constexpr int VISION_RETRY_SIDE = 224;
struct VisionPicture {
  RgbImage raster;
  RgbImage retry_raster;
  std::string error;  // why there is no picture, when there is none
};

}  // namespace kavrel
