#pragma once
// Picture decoding and the few transforms OCR needs, through libvips; nothing
// above this header includes libvips. Every function throws std::runtime_error
// with libvips' message on failure.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "extract/document_file.h"
#include "extract/ocr.h"
#include "extract/raster.h"

namespace kavrel {

// An in-memory 8-bit single-channel raster, rows packed.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Pictures declaring more pixels than this are refused before any pixel is
// decoded, so a forged header cannot make us allocate gigabytes
// (64 Mpx: an A4 scan at 600 dpi is 35 Mpx).
inline constexpr std::uint64_t MAX_DECODED_PIXELS = 64ull * 1000 * 1000;
// A picture file is decoded from memory; larger files are refused unread.
inline constexpr std::uint64_t MAX_PICTURE_FILE_BYTES = 256ull << 20;

// Every picture the service opens goes through this header: libvips' loader
// for the file is looked up from its first bytes and refused unless it is a
// JPEG, PNG, WebP, GIF, HEIF/AVIF or TIFF decoder, before the file is read
// by it; loaders libvips marks untrusted (ImageMagick among them) are
// blocked for the whole process, so uncompressed BMP is decoded here; and a
// picture declaring more than max_pixels fails before any pixel is decoded.

// The first frame as 8-bit RGB; transparency is laid over white so dark
// text on a clear background stays readable.
RgbImage load_rgb_image(const DocumentFile& picture, std::uint64_t max_pixels = MAX_DECODED_PIXELS);
RgbImage load_rgb_image_bytes(std::string_view bytes, std::uint64_t max_pixels = MAX_DECODED_PIXELS);

// JPEG bytes of the picture's centred square scaled to side x side (the
// vision model's input). With white_background, transparent pixels are laid
// onto white; without it, the alpha channel is dropped.
std::string square_jpeg(const DocumentFile& picture, int side, int quality, bool white_background);
std::string square_jpeg_bytes(std::string_view bytes, int side, int quality, bool white_background);

// The vision model's two rasters of a picture (raster.h): each square is
// encoded as JPEG at its quality and decoded again here, so that the model
// sees the pixels it always saw while the service decodes nothing.
VisionPicture vision_picture(std::string_view bytes);

// Luma by the ITU-R 601 weights (the usual "L" conversion of image tools).
GrayImage to_grayscale(const RgbImage& image);

// Turned clockwise by a multiple of 90 degrees; quarter turns swap the sides.
RgbImage rotate_clockwise(const RgbImage& image, int degrees);

// Resampled to exactly width x height with a Lanczos-3 kernel.
GrayImage resize_lanczos(const GrayImage& image, int width, int height);

// JPEG file bytes of a raster.
std::string encode_jpeg(const RgbImage& image, int quality);

}  // namespace kavrel
