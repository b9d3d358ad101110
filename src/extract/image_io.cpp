/*
 * Decodes pictures to packed 8-bit RGB and derives the resized, rotated, grey and JPEG forms of
 * them. Work that needs libvips runs inside with_vips, which starts the library once per process
 * and turns its errors into std::runtime_error. Encoded bytes enter through open_picture, which
 * checks the decoder and the declared size and hands a lazily evaluated image to to_rgb or
 * square_jpeg_bytes. Those finish the pixels before returning, because the image may still refer
 * to the caller's bytes. to_grayscale and rotate_clockwise are plain loops without libvips.
 */
#include "extract/image_io.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>
#include <vips/vips8>

namespace kavrel {
namespace {

// libvips reports decoder complaints ("invalid chunk type") through GLib's
// log, which would print them on standard error around the service's log.
void vips_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  spdlog::debug("libvips: {}", message ? message : "");
}

// Concurrent first callers wait here until one of them has finished the setup. If the setup
// throws, call_once leaves the flag unset, so the next picture tries again.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kavrel") != 0)
      throw std::runtime_error("libvips failed to start: " + std::string(vips_error_buffer()));
    // Loaders libvips itself marks as untrusted (ImageMagick, MATLAB, ...)
    // are off for the whole process, whoever opens a picture.
    vips_block_untrusted_set(TRUE);
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        vips_log, nullptr);
  });
}

// Runs a libvips pipeline and turns its exceptions into ours, keeping the text.
template <class F>
auto with_vips(F&& work) {
  // Only libvips' own exceptions are translated; a std::runtime_error thrown by the checks inside
  // work passes through unchanged.
  ensure_vips();
  try {
    return work();
  } catch (const vips::VError& e) {
    // libvips ends its messages with a newline, which would break up a log line, so trailing
    // newlines and spaces are trimmed.
    std::string message = e.what();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw std::runtime_error(message);
  }
}

// Writing to memory is what makes libvips run the pending pipeline, so decoding errors can surface
// here rather than at opening. The buffer belongs to the caller and comes from GLib, hence the
// copy and g_free.
std::vector<std::uint8_t> packed_pixels(const vips::VImage& image) {
  size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::vector<std::uint8_t> pixels(static_cast<const std::uint8_t*>(data),
                                   static_cast<const std::uint8_t*>(data) + size);
  g_free(data);
  return pixels;
}

// libvips also reaches PDF, SVG and every ImageMagick format through its
// modules; pictures from documents and watched folders get only the picture
// decoders we mean to support. The loader is the one libvips finds for the
// file's first bytes, checked before the file is opened by it.
void check_loader(const char* type_name) {
  // The lookup names the loader's class; the allow-list uses its nickname.
  const GType type = g_type_from_name(type_name);
  // For example VipsForeignLoadJpegBuffer has the nickname jpegload_buffer, which the loop below
  // cuts to jpegload. A type that cannot be resolved keeps its class name and so fails the
  // allow-list.
  const char* nickname = type ? vips_nickname_find(type) : nullptr;
  std::string loader = nickname ? nickname : type_name;
  for (const std::string_view suffix : {"_buffer", "_source", "_file"})
    if (loader.ends_with(suffix)) loader.resize(loader.size() - suffix.size());
  static const std::set<std::string> allowed = {"jpegload", "pngload",  "webpload",
                                                "gifload",  "heifload", "tiffload"};
  if (allowed.count(loader)) return;
  throw std::runtime_error("unsupported picture format (" + loader + ")");
}

// The product is taken in 64 bits, as two int sides can exceed 32. With a limit of 64000000,
// 8000x8000 just passes and 10000x7000 is refused.
void check_size(std::int64_t width, std::int64_t height, std::uint64_t max_pixels) {
  const auto declared = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (declared > max_pixels) {
    throw std::runtime_error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels");
  }
}

void check_size(const vips::VImage& image, std::uint64_t max_pixels) {
  check_size(image.width(), image.height(), max_pixels);
}

// Reads size bytes, at most 4, as a little-endian number by starting from the last one: 10 02
// gives 0x0210, or 528. The caller must have checked that at + size lies within bytes.
std::uint32_t le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// BMP has no trusted libvips loader (only ImageMagick, which stays blocked),
// so the uncompressed forms pictures in documents use are read here: 1, 4,
// 8 bits with a palette, 24 and 32 bits.
RgbImage decode_bmp(std::string_view bytes, std::uint64_t max_pixels) {
  // 54 is the 14-byte file header plus the 40-byte info header, so the fixed fields read below,
  // the last ending at byte 49, are present.
  if (bytes.size() < 54) throw std::runtime_error("truncated BMP");
  const std::uint32_t offset = le(bytes, 10, 4);
  const std::uint32_t header = le(bytes, 14, 4);
  const auto width = static_cast<std::int32_t>(le(bytes, 18, 4));
  const auto raw_height = static_cast<std::int32_t>(le(bytes, 22, 4));
  const std::uint32_t bits = le(bytes, 28, 2);
  const std::uint32_t compression = le(bytes, 30, 4);
  // Negating INT32_MIN gives 2147483648, which would not fit the int height of the result.
  if (header < 40 || width <= 0 || raw_height == 0 || raw_height == INT32_MIN)
    throw std::runtime_error("damaged BMP header");
  // A negative height marks rows stored from the top down; a positive one means the bottom row
  // comes first.
  const bool top_down = raw_height < 0;
  const std::int64_t height = top_down ? -static_cast<std::int64_t>(raw_height) : raw_height;
  check_size(width, height, max_pixels);
  if (compression != 0 && !(compression == 3 && bits == 32))
    throw std::runtime_error("unsupported BMP compression");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    throw std::runtime_error("unsupported BMP depth");
  // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 is 4,
  // and the stride is 16 bytes.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(width) * bits + 31) / 32) * 4;
  // The offset is compared first so that the unsigned subtraction cannot wrap.
  if (offset > bytes.size() || stride * static_cast<std::uint64_t>(height) > bytes.size() - offset)
    throw std::runtime_error("truncated BMP");
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bits <= 8) {
    std::uint32_t colours = le(bytes, 46, 4);
    // Zero stands for a full palette, and larger counts are cut to what an index can reach, such
    // as 16 for 4 bits.
    if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
    const std::size_t at = 14 + header;
    // The offset is already known to lie within the bytes, so a palette that ends at or before it
    // can be read without a further bounds check.
    if (at + 4ull * colours > offset) throw std::runtime_error("truncated BMP palette");
    for (std::uint32_t i = 0; i < colours; ++i) {
      const std::size_t p = at + 4ull * i;
      // Palette entries are stored blue, green, red and a fourth byte that is skipped; the order
      // is turned to RGB here.
      palette.push_back({static_cast<std::uint8_t>(bytes[p + 2]), static_cast<std::uint8_t>(bytes[p + 1]),
                         static_cast<std::uint8_t>(bytes[p])});
    }
  }
  RgbImage out;
  out.width = width;
  out.height = static_cast<int>(height);
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::int64_t y = 0; y < height; ++y) {
    // Output rows run from the top. In a bottom-up picture of height 3, y = 0 therefore reads
    // stored row 2.
    const std::size_t row = offset + stride * static_cast<std::uint64_t>(top_down ? y : height - 1 - y);
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::int32_t x = 0; x < width; ++x, dst += 3) {
      if (bits >= 24) {
        const std::size_t p = row + static_cast<std::size_t>(x) * (bits / 8);
        dst[0] = static_cast<std::uint8_t>(bytes[p + 2]);
        dst[1] = static_cast<std::uint8_t>(bytes[p + 1]);
        dst[2] = static_cast<std::uint8_t>(bytes[p]);
        continue;
      }
      const std::uint64_t bit = static_cast<std::uint64_t>(x) * bits;
      const auto byte = static_cast<unsigned char>(bytes[row + bit / 8]);
      // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by 0;
      // at 1 bit, x = 10 takes byte 1 shifted by 5.
      const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      // A shortened palette can leave an index without an entry; such pixels take the first
      // colour, which exists because at least one entry was read.
      const auto& colour = index < palette.size() ? palette[index] : palette[0];
      std::copy(colour.begin(), colour.end(), dst);
    }
  }
  return out;
}

vips::VImage from_rgb(const RgbImage& image) {
  // new_from_memory does not copy; copy_memory does, while image lives.
  return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()), image.pixels.size(),
                                       image.width, image.height, 3, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

// The libvips call that receives these options also deletes them, so each call needs a fresh set.
vips::VOption* open_options(VipsAccess access) {
  // Sequential access lets libvips stream the decode instead of staging it;
  // a truncated file fails rather than being read as a half-grey picture.
  return vips::VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

// The one door every picture goes through: the loader is looked up and
// checked before the file is read by it, and the declared size is checked
// before any pixel is decoded.
vips::VImage open_picture(std::string_view bytes, std::uint64_t max_pixels, VipsAccess access) {
  ensure_vips();
  // BMP data comes back fully decoded, so access has no effect on it, and decode_bmp applies the
  // pixel limit itself.
  if (bytes.starts_with("BM")) return from_rgb(decode_bmp(bytes, max_pixels));
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    // The failed lookup leaves text in libvips' shared error buffer, which would otherwise turn up
    // in the message of a later, unrelated error.
    vips_error_clear();
    throw std::runtime_error("unknown picture format");
  }
  check_loader(loader);
  // Opening reads the header and leaves the pixels for later. The image refers to bytes without
  // copying them, so the caller must keep them alive until the pipeline has run.
  vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", open_options(access));
  check_size(image, max_pixels);
  return image;
}

// The colour conversion comes first so that grey and CMYK pictures have RGB bands before alpha is
// flattened. The single background value 255 applies to all of those bands.
RgbImage to_rgb(vips::VImage image) {
  image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.has_alpha())
    image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0}));
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  image = image.cast(VIPS_FORMAT_UCHAR);
  RgbImage out;
  out.width = image.width();
  out.height = image.height();
  out.pixels = packed_pixels(image);
  // Callers index pixels as width * height * 3, so a result with another band count must stop
  // here: 10x10 in one band gives 100 bytes instead of 300.
  if (out.pixels.size() != static_cast<size_t>(out.width) * out.height * 3) {
    throw std::runtime_error("unexpected pixel layout after decoding");
  }
  return out;
}

}  // namespace

RgbImage load_rgb_image(const DocumentFile& picture, std::uint64_t max_pixels) {
  return load_rgb_image_bytes(picture.read_all(MAX_PICTURE_FILE_BYTES), max_pixels);
}

RgbImage load_rgb_image_bytes(std::string_view bytes, std::uint64_t max_pixels) {
  return with_vips([&] { return to_rgb(open_picture(bytes, max_pixels, VIPS_ACCESS_SEQUENTIAL)); });
}

std::string square_jpeg(const DocumentFile& picture, int side, int quality, bool white_background) {
  return square_jpeg_bytes(picture.read_all(MAX_PICTURE_FILE_BYTES), side, quality, white_background);
}

std::string square_jpeg_bytes(std::string_view bytes, int side, int quality, bool white_background) {
  return with_vips([&] {
    // Random access lets the centred crop and the resize read rows in any order, where the
    // sequential mode of load_rgb_image_bytes allows a single pass from the top.
    vips::VImage image = open_picture(bytes, MAX_DECODED_PIXELS, VIPS_ACCESS_RANDOM);
    // Palette, grey, CMYK and 16-bit pictures all become 8-bit sRGB (alpha kept).
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.has_alpha()) {
      image = white_background ? image.flatten(vips::VImage::option()->set(
                                     "background", std::vector<double>{255.0, 255.0, 255.0}))
                               : image.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    // A picture still in one band gets two copies of it joined on, giving three equal channels.
    if (image.bands() < 3) image = image.bandjoin({image, image});
    // For 800x600 and side 300, square is 600, the crop starts at (100, 0) and scale is 0.5.
    const int square = std::min(image.width(), image.height());
    image = image.extract_area((image.width() - square) / 2, (image.height() - square) / 2, square, square);
    const double scale = static_cast<double>(side) / square;
    image = image.resize(scale,
                         vips::VImage::option()->set("vscale", scale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (image.width() != side || image.height() != side) {
      // Rounding in the resampler may miss by a pixel; never send another size.
      image = image.embed(0, 0, side, side, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    // The blob is reference counted, so its bytes are copied into the string before the reference
    // is dropped.
    VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()->set("Q", quality)->set("strip", true));
    const auto* area = reinterpret_cast<VipsArea*>(blob);
    std::string bytes(static_cast<const char*>(area->data), area->length);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return bytes;
  });
}

// Both squares start from the original bytes, so the second does not inherit JPEG losses from the
// first. A failure in either one throws and leaves no partial result.
VisionPicture vision_picture(std::string_view bytes) {
  VisionPicture out;
  out.raster = load_rgb_image_bytes(square_jpeg_bytes(bytes, VISION_SIDE, 85, true));
  out.retry_raster = load_rgb_image_bytes(square_jpeg_bytes(bytes, VISION_RETRY_SIDE, 80, false));
  return out;
}

GrayImage to_grayscale(const RgbImage& image) {
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  const size_t count = static_cast<size_t>(image.width) * image.height;
  out.pixels.resize(count);
  const std::uint8_t* rgb = image.pixels.data();
  // The weights add up to 65536, so white stays 255. Pure red gives (255 * 19595 + 32768) >> 16,
  // which is 76.
  for (size_t i = 0; i < count; ++i, rgb += 3) {
    // Fixed-point 0.299 R + 0.587 G + 0.114 B, rounded.
    out.pixels[i] =
        static_cast<std::uint8_t>((rgb[0] * 19595u + rgb[1] * 38470u + rgb[2] * 7471u + 0x8000u) >> 16);
  }
  return out;
}

RgbImage rotate_clockwise(const RgbImage& image, int degrees) {
  // Brings any turn into 0 to 3, negative ones included: -90 gives -1 and then 3, and 450 gives 1.
  // Degrees between quarter turns are cut toward zero, so 135 turns once.
  const int turns = ((degrees / 90) % 4 + 4) % 4;
  if (turns == 0) return image;
  const int w = image.width;
  const int h = image.height;
  RgbImage out;
  out.width = turns == 2 ? w : h;
  out.height = turns == 2 ? h : w;
  out.pixels.resize(image.pixels.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int nx = 0;
      int ny = 0;
      // Maps each source pixel to its new place. With w = 3 and h = 2, one turn moves (0, 0) to
      // (1, 0), and three turns move it to (0, 2).
      switch (turns) {
        case 1:
          nx = h - 1 - y;
          ny = x;
          break;
        case 2:
          nx = w - 1 - x;
          ny = h - 1 - y;
          break;
        default:
          nx = y;
          ny = w - 1 - x;
          break;
      }
      std::memcpy(&out.pixels[(static_cast<size_t>(ny) * out.width + nx) * 3],
                  &image.pixels[(static_cast<size_t>(y) * w + x) * 3], 3);
    }
  }
  return out;
}

GrayImage resize_lanczos(const GrayImage& image, int width, int height) {
  return with_vips([&] {
    // The input image borrows the caller's pixels, which works because packed_pixels completes the
    // resize before this lambda returns.
    vips::VImage in =
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()), image.pixels.size(),
                                      image.width, image.height, 1, VIPS_FORMAT_UCHAR);
    vips::VImage out = in.resize(static_cast<double>(width) / image.width,
                                 vips::VImage::option()
                                     ->set("vscale", static_cast<double>(height) / image.height)
                                     ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // The scale factors are exact ratios, but libvips rounds the output size
    // itself; settle any one-pixel difference against the requested size.
    if (out.width() != width || out.height() != height) {
      // Repeating the edge pixels keeps a missing last row or column from being filled with black.
      out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    GrayImage result;
    result.width = width;
    result.height = height;
    result.pixels = packed_pixels(out.cast(VIPS_FORMAT_UCHAR));
    return result;
  });
}

std::string encode_jpeg(const RgbImage& image, int quality) {
  return with_vips([&] {
    vips::VImage in =
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()), image.pixels.size(),
                                      image.width, image.height, 3, VIPS_FORMAT_UCHAR);
    void* data = nullptr;
    size_t size = 0;
    // The suffix selects the JPEG saver. The buffer it allocates is ours to release with g_free
    // once the bytes are copied.
    in.write_to_buffer(".jpg", &data, &size, vips::VImage::option()->set("Q", quality));
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
  });
}

}  // namespace kavrel
