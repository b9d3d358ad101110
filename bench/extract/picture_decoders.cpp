/*
 * Puts four ways of decoding an in-memory picture behind one table of start and decode functions,
 * so a caller can pick one by name without knowing the library. Each of the library paths written
 * out here identifies the format, checks the declared size before decoding, and finishes as packed
 * RGB over white; the vision task also crops to a centred square. Refused marks a picture turned
 * away by the rules, while a plain runtime_error marks one that failed to decode. The Qt path
 * shares a global warning counter and the process-wide message handler, so two Qt decodes must not
 * overlap.
 */
#include "picture_decoders.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <set>

// GLib's headers (through libvips) use "signals" as a name, which Qt's own
// headers define away: GLib comes first.
#include <leptonica/allheaders.h>
#include <vips/vips8>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "extract/image_io.h"

namespace kavrel::bench {
namespace {

// Pixels the decoder will allocate, checked before it allocates them; shrink
// is the factor a JPEG is scaled by while it is decoded (1, 2, 4 or 8).
void check_declared(std::int64_t width, std::int64_t height, int shrink, Task task) {
  if (task == Task::unguarded) return;
  // Each side is rounded up, so 1001 pixels at shrink 8 count as 126. A zero or negative side
  // makes this product meaningless, but the next test throws before it is read.
  const auto allocated = static_cast<std::uint64_t>((width + shrink - 1) / shrink) *
                         static_cast<std::uint64_t>((height + shrink - 1) / shrink);
  // A runtime_error and not Refused: a header without a size counts as a decoding failure.
  if (width <= 0 || height <= 0) throw std::runtime_error("no size in the header");
  if (allocated > MAX_DECODED_PIXELS)
    throw Refused(std::to_string(width) + "x" + std::to_string(height) + " over the pixel limit");
}

// The largest scale-on-decode factor that still leaves the short side at least
// the square's side; whole pictures (OCR) are never shrunk.
int jpeg_shrink(std::int64_t width, std::int64_t height, Task task) {
  if (task != Task::vision) return 1;
  // Tries the strongest factor first. For 3000x2000, 2000 / 8 = 250 is under 336, but 2000 / 4 =
  // 500 is enough, so the answer is 4.
  for (const int shrink : {8, 4, 2})
    if (std::min(width, height) / shrink >= VISION_SQUARE) return shrink;
  return 1;
}

// 8-bit RGBA, not premultiplied, to RGB over white.
void over_white(const std::uint8_t* rgba, std::size_t count, std::vector<std::uint8_t>& rgb) {
  rgb.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i, rgba += 4) {
    const unsigned alpha = rgba[3];
    // Adding 127 before dividing by 255 rounds to nearest. Channel 100 at alpha 128 gives (12800 +
    // 32385 + 127) / 255 = 177.
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((rgba[c] * alpha + 255u * (255u - alpha) + 127u) / 255u);
  }
}

// --- libvips as the service ships it -------------------------------------

void vips_start() { kavrel::encode_jpeg(RgbImage{1, 1, {255, 255, 255}}, 85); }

// The warning count is fixed at 0, because the loader's result carries only an image.
Picture shipped_picture(const RgbImage& image) { return {image.width, image.height, image.pixels, 0}; }

// The full task keeps the loader's default limit and unguarded lifts it with UINT64_MAX. Vision
// loads the output of square_jpeg_bytes, so its time covers both calls.
Picture vips_decode(std::string_view bytes, Task task) {
  try {
    if (task == Task::full) return shipped_picture(load_rgb_image_bytes(bytes));
    if (task == Task::unguarded) return shipped_picture(load_rgb_image_bytes(bytes, UINT64_MAX));
    return shipped_picture(load_rgb_image_bytes(square_jpeg_bytes(bytes, VISION_SQUARE, 85, true)));
  } catch (const std::runtime_error& e) {
    // The refusals are recognised by their wording, so these fragments must stay in step with the
    // messages image_io throws. Otherwise a refusal would be reported as a decoder error.
    const std::string message = e.what();
    for (const char* refusal : {"exceeds the limit", "unsupported picture format", "unknown picture format"})
      if (message.find(refusal) != std::string::npos) throw Refused(message);
    throw;
  }
}

// --- libvips with shrink-on-load -------------------------------------------

Picture vips_shrink_decode(std::string_view bytes, Task task) {
  // Only the vision task has a small target to shrink to, and "BM" is the signature of a BMP file;
  // both other cases take the shipped path.
  if (task != Task::vision || bytes.starts_with("BM")) return vips_decode(bytes, task);
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    // The failed lookup leaves text in libvips's error buffer, which would otherwise turn up in a
    // later error message.
    vips_error_clear();
    throw Refused("unknown picture format");
  }
  std::string name = loader;
  // Loader class names mix case, as in VipsForeignLoadJpegBuffer; lower case lets the plain
  // substrings below match.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool jpeg = name.find("jpeg") != std::string::npos;
  static const std::array<const char*, 5> others = {"png", "webp", "gif", "tiff", "heif"};
  if (!jpeg && std::none_of(others.begin(), others.end(),
                            [&](const char* f) { return name.find(f) != std::string::npos; }))
    throw Refused("unsupported picture format (" + name + ")");
  try {
    // Opening reads the header only; no pixel is decoded before the check.
    vips::VImage head = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    // A JPEG is judged by its shrunken size: 8000x6000 at factor 8 counts as 1000x750 pixels.
    check_declared(head.width(), head.height(), jpeg ? jpeg_shrink(head.width(), head.height(), task) : 1,
                   task);
    // With no free function the blob only borrows the bytes, so they must stay valid until
    // write_to_memory has run.
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    // Scales to cover the square and trims the longer side equally: 3000x2000 becomes 504x336 and
    // loses 84 columns on each side. The option string turns a cut-off file into an error.
    vips::VImage image = vips::VImage::thumbnail_buffer(blob, VISION_SQUARE,
                                                        vips::VImage::option()
                                                            ->set("height", VISION_SQUARE)
                                                            ->set("crop", VIPS_INTERESTING_CENTRE)
                                                            ->set("option_string", "fail_on=truncated"));
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    // Grey, CMYK and 16-bit pictures become sRGB first, so that white and the first three bands
    // mean the same for every input below.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.has_alpha())
      image =
          image.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0, 255.0, 255.0}));
    image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.bands() < 3) image = image.bandjoin({image, image});
    // A side that came out short is filled by repeating its edge pixels.
    if (image.width() != VISION_SQUARE || image.height() != VISION_SQUARE)
      image = image.embed(0, 0, VISION_SQUARE, VISION_SQUARE,
                          vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    // libvips works lazily, so pixels are computed here and a decoding error can surface this
    // late, still inside the try.
    size_t size = 0;
    void* data = image.write_to_memory(&size);
    Picture out{image.width(),
                image.height(),
                {static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size},
                0};
    g_free(data);
    return out;
  } catch (const vips::VError& e) {
    // VError does not derive from runtime_error, so it is translated. Refused from check_declared
    // passes through untouched.
    throw std::runtime_error(e.what());
  }
}

// --- Qt's image readers ----------------------------------------------------

int qt_warnings = 0;
// Qt takes a plain function as handler, which is why the count lives in a global. Messages are
// swallowed, not printed.
void count_qt_warning(QtMsgType type, const QMessageLogContext&, const QString&) {
  if (type == QtWarningMsg) ++qt_warnings;
}

void qt_start() { (void)QImageReader::supportedImageFormats(); }

Picture qt_decode(std::string_view bytes, Task task) {
  // fromRawData does not copy, so the caller's bytes must outlive the reader.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(false);
  // Qt's own guard, in MB of the decoded image (4 bytes a pixel); ours comes first.
  if (task != Task::unguarded)
    reader.setAllocationLimit(static_cast<int>((MAX_DECODED_PIXELS * 4 + (1 << 20) - 1) >> 20));
  // The reader was given no file name or format, so this answer comes from the content itself.
  const QByteArray format = reader.format();
  static const std::set<QByteArray> allowed = {"jpeg", "png", "webp", "gif", "tiff", "bmp"};
  if (format.isEmpty()) throw Refused("unknown picture format");
  if (!allowed.count(format)) throw Refused("unsupported picture format (" + format.toStdString() + ")");
  const QSize size = reader.size();
  if (!size.isValid()) throw std::runtime_error(reader.errorString().toStdString());
  check_declared(size.width(), size.height(),
                 format == "jpeg" ? jpeg_shrink(size.width(), size.height(), task) : 1, task);
  if (task == Task::vision) {
    // Short side to the square's side; the JPEG reader decodes at the nearest
    // DCT scale above it, the others decode whole and are scaled.
    const double scale = static_cast<double>(VISION_SQUARE) / std::min(size.width(), size.height());
    // For 3000x2000 the scale is 0.168, giving 504x336. The max keeps rounding from leaving a side
    // below the square.
    reader.setScaledSize(QSize(std::max(VISION_SQUARE, static_cast<int>(size.width() * scale + 0.5)),
                               std::max(VISION_SQUARE, static_cast<int>(size.height() * scale + 0.5))));
  }
  QImage image;
  // The counter starts afresh for each picture. The previous handler goes back before the result
  // is tested, so a failed read cannot leave ours installed.
  qt_warnings = 0;
  const QtMessageHandler previous = qInstallMessageHandler(count_qt_warning);
  const bool read = reader.read(&image);
  qInstallMessageHandler(previous);
  if (!read) throw std::runtime_error(reader.errorString().toStdString());
  if (task == Task::vision) {
    const int side = std::min(image.width(), image.height());
    image = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    if (side != VISION_SQUARE)
      image = image.scaled(VISION_SQUARE, VISION_SQUARE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // This format stores bytes as R, G, B, A without premultiplication on any host, which is the
  // layout over_white expects.
  image = image.convertToFormat(QImage::Format_RGBA8888);
  Picture out{image.width(), image.height(), {}, qt_warnings};
  std::vector<std::uint8_t> row;
  out.rgb.reserve(static_cast<std::size_t>(image.width()) * image.height() * 3);
  for (int y = 0; y < image.height(); ++y) {
    over_white(image.constScanLine(y), static_cast<std::size_t>(image.width()), row);
    out.rgb.insert(out.rgb.end(), row.begin(), row.end());
  }
  return out;
}

// --- Leptonica -------------------------------------------------------------

void leptonica_start() { setMsgSeverity(L_SEVERITY_NONE); }

struct PixDeleter {
  // pixDestroy takes the address of a pointer and nulls it; the by-value parameter gives it a copy
  // to write to.
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

Picture leptonica_decode(std::string_view bytes, Task task) {
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  // A damaged header also ends here, so it is reported as an unknown format.
  if (pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bps, &spp, &colormap) != 0)
    throw Refused("unknown picture format");
  const bool jpeg = format == IFF_JFIF_JPEG;
  if (!jpeg && format != IFF_PNG && format != IFF_WEBP && format != IFF_GIF && format != IFF_BMP &&
      !L_FORMAT_IS_TIFF(format))
    throw Refused("unsupported picture format (" + std::to_string(format) + ")");
  const int shrink = jpeg ? jpeg_shrink(width, height, task) : 1;
  check_declared(width, height, shrink, task);
  l_int32 warnings = 0;
  // Only the JPEG reader fills in warnings; for other formats the count stays 0.
  PixPtr pix(jpeg ? pixReadMemJpeg(data, bytes.size(), 0, shrink, &warnings, 0)
                  : pixReadMem(data, bytes.size()));
  if (!pix) throw std::runtime_error("leptonica could not decode it");
  // Four-channel pictures are blended over white. The rest, palette and 1-bit ones included, are
  // widened to 32 bits so the copy loop sees one word per pixel.
  PixPtr rgb(pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4
                 ? pixAlphaBlendUniform(pix.get(), 0xffffff00)
                 : pixConvertTo32(pix.get()));
  if (!rgb) throw std::runtime_error("leptonica could not convert it");
  if (task == Task::vision) {
    const l_int32 w = pixGetWidth(rgb.get()), h = pixGetHeight(rgb.get()), side = std::min(w, h);
    BOX* box = boxCreate((w - side) / 2, (h - side) / 2, side, side);
    PixPtr square(pixClipRectangle(rgb.get(), box, nullptr));
    boxDestroy(&box);
    // A failed clip gives a null square, for which pixScaleToSize returns null too, so the test
    // below covers both steps.
    rgb.reset(pixScaleToSize(square.get(), VISION_SQUARE, VISION_SQUARE));
    if (!rgb) throw std::runtime_error("leptonica could not scale it");
  }
  Picture out{pixGetWidth(rgb.get()), pixGetHeight(rgb.get()), {}, warnings};
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const l_uint32* words = pixGetData(rgb.get());
  const l_int32 wpl = pixGetWpl(rgb.get());
  std::uint8_t* dst = out.rgb.data();
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x, dst += 3) {
      l_int32 r = 0, g = 0, b = 0;
      // Channels are taken out of the word by shifting, so the result does not depend on the
      // host's byte order.
      extractRGBValues(words[static_cast<std::size_t>(y) * wpl + x], &r, &g, &b);
      dst[0] = static_cast<std::uint8_t>(r);
      dst[1] = static_cast<std::uint8_t>(g);
      dst[2] = static_cast<std::uint8_t>(b);
    }
  return out;
}

}  // namespace

const std::vector<Decoder>& decoders() {
  // Built on the first call and kept until exit, so pointers handed out by find_decoder stay
  // valid.
  static const std::vector<Decoder> all = {
      {"vips", "libvips through the service's image_io (as shipped: no shrink-on-load)", vips_start,
       vips_decode},
      {"vips-shrink", "libvips thumbnail (shrink-on-load) under the same checks", vips_start,
       vips_shrink_decode},
      {"qt", "QImageReader (scaled-size decode, allocation limit)", qt_start, qt_decode},
      {"leptonica", "Leptonica pixReadMem / pixReadMemJpeg (reduction)", leptonica_start, leptonica_decode},
  };
  return all;
}

// The match is exact and case-sensitive; an unknown name gives null, which callers must test.
const Decoder* find_decoder(std::string_view name) {
  for (const auto& decoder : decoders())
    if (name == decoder.name) return &decoder;
  return nullptr;
}

}  // namespace kavrel::bench
