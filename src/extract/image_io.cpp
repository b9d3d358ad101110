#include "extract/image_io.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <vips/vips8>

namespace kavrel {
namespace {

// libvips reports decoder complaints ("invalid chunk type") through GLib's
// log, which would print them on standard error around the service's log.
void vips_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  spdlog::debug("libvips: {}", message ? message : "");
}

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kavrel") != 0)
      throw std::runtime_error("libvips failed to start: " + std::string(vips_error_buffer()));
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        vips_log, nullptr);
  });
}

// Runs a libvips pipeline and turns its exceptions into ours, keeping the text.
template <class F>
auto with_vips(F&& work) {
  ensure_vips();
  try {
    return work();
  } catch (const vips::VError& e) {
    std::string message = e.what();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw std::runtime_error(message);
  }
}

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
// decoders we mean to support (BMP comes through ImageMagick, so only files
// that start like a BMP may take that route).
void check_loader(const vips::VImage& image, const std::filesystem::path& path) {
  static const std::set<std::string> allowed = {"jpegload", "pngload",  "webpload",
                                                "gifload",  "heifload", "tiffload"};
  const char* loader = nullptr;
  if (vips_image_get_string(image.get_image(), "vips-loader", &loader) != 0 || !loader) {
    vips_error_clear();
    throw std::runtime_error("unknown picture format");
  }
  const std::string name = loader;
  if (allowed.count(name)) return;
  if (name == "magickload") {
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {0, 0};
    in.read(magic, 2);
    if (in && magic[0] == 'B' && magic[1] == 'M') return;
  }
  throw std::runtime_error("unsupported picture format (" + name + ")");
}

}  // namespace

RgbImage load_rgb_image(const std::filesystem::path& path, std::uint64_t max_pixels) {
  return with_vips([&] {
    // Sequential access lets libvips stream the decode instead of staging it;
    // a truncated file fails rather than being read as a half-grey picture.
    vips::VImage image =
        vips::VImage::new_from_file(path.c_str(), vips::VImage::option()
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    check_loader(image, path);
    const auto declared =
        static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
    if (declared > max_pixels) {
      throw std::runtime_error("image of " + std::to_string(image.width()) + "x" +
                               std::to_string(image.height()) + " pixels exceeds the limit of " +
                               std::to_string(max_pixels) + " pixels");
    }
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.has_alpha())
      image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0}));
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    image = image.cast(VIPS_FORMAT_UCHAR);
    RgbImage out;
    out.width = image.width();
    out.height = image.height();
    out.pixels = packed_pixels(image);
    if (out.pixels.size() != static_cast<size_t>(out.width) * out.height * 3) {
      throw std::runtime_error("unexpected pixel layout after decoding");
    }
    return out;
  });
}

GrayImage to_grayscale(const RgbImage& image) {
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  const size_t count = static_cast<size_t>(image.width) * image.height;
  out.pixels.resize(count);
  const std::uint8_t* rgb = image.pixels.data();
  for (size_t i = 0; i < count; ++i, rgb += 3) {
    // Fixed-point 0.299 R + 0.587 G + 0.114 B, rounded.
    out.pixels[i] =
        static_cast<std::uint8_t>((rgb[0] * 19595u + rgb[1] * 38470u + rgb[2] * 7471u + 0x8000u) >> 16);
  }
  return out;
}

RgbImage rotate_clockwise(const RgbImage& image, int degrees) {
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
    in.write_to_buffer(".jpg", &data, &size, vips::VImage::option()->set("Q", quality));
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
  });
}

}  // namespace kavrel
