/*
 * Generates a set of test pictures on disk and returns their names and descriptions. make_corpus
 * starts libvips, then goes through a table that pairs each picture with a function to write it,
 * and runs the writer where the file does not exist yet. The ordinary pictures come from one
 * synthetic colour field, saved by libvips or, for GIF and BMP, by Leptonica; the one-bit PNG is
 * assembled byte by byte with zlib. Table order matters, because the cut-off JPEG is made from the
 * baseline file written before it.
 */
#include "picture_corpus.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <leptonica/allheaders.h>
#include <zlib.h>
#include <vips/vips8>

namespace kavrel::bench {
namespace {

using vips::VImage;

// Smooth colour fields with some noise: JPEG and WebP sizes come out like a
// photo's rather than a flat drawing's, which would flatter every decoder.
VImage photo(int width, int height, bool noise) {
  // Each pixel of xyz holds its own coordinates, so arithmetic on the two bands gives gradients
  // without a pixel loop: at x = 1200 of 2400, red is 127.5. libvips takes sines in degrees, so
  // the blue wave repeats every 400 pixels across and stays between 28 and 228.
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0];
  VImage y = xy[1];
  VImage r = x * (255.0 / width);
  VImage g = y * (255.0 / height);
  VImage b = (x * 0.9).sin() * 50 + (y * 1.3).cos() * 50 + 128;
  VImage rgb = r.bandjoin(g).bandjoin(b);
  // The noise has one band, which libvips adds to all three colours alike.
  if (noise) rgb = rgb + VImage::gaussnoise(width, height, VImage::option()->set("sigma", 14.0));
  // The cast clips values outside 0 to 255 instead of wrapping them. The copy changes only the
  // colour space label, not the pixels.
  return rgb.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void write_bytes(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A failed open ends up here too, since it leaves the stream in a failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Leptonica writes the two formats libvips cannot (GIF, BMP) here.
void write_with_leptonica(const VImage& rgb, const std::filesystem::path& path, int format) {
  size_t size = 0;
  void* raw = rgb.write_to_memory(&size);
  const auto* p = static_cast<const std::uint8_t*>(raw);
  PIX* pix = pixCreate(rgb.width(), rgb.height(), 32);
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  // The libvips buffer is packed, three bytes a pixel with no row padding, so p simply runs on.
  // Leptonica rows are found through wpl, the number of 32-bit words per row.
  for (int y = 0; y < rgb.height(); ++y)
    for (int x = 0; x < rgb.width(); ++x, p += 3) {
      l_uint32 pixel = 0;
      composeRGBPixel(p[0], p[1], p[2], &pixel);
      data[y * wpl + x] = pixel;
    }
  g_free(raw);
  // GIF needs a palette, so the colours are reduced first. For BMP the clone is only another
  // reference to the same picture, which is why both handles are destroyed at the end.
  PIX* out = format == IFF_GIF ? pixConvertRGBToColormap(pix, 1) : pixClone(pix);
  l_uint8* bytes = nullptr;
  size_t length = 0;
  if (!out || pixWriteMem(&bytes, &length, out, format) != 0)
    throw std::runtime_error("leptonica cannot write");
  write_bytes(path, bytes, length);
  lept_free(bytes);
  pixDestroy(&out);
  pixDestroy(&pix);
}

// Appends one PNG chunk: length, type, body, checksum. The length counts the body alone, while the
// CRC covers type and body, so an empty IEND still takes 12 bytes.
void chunk(std::string& png, const char type[4], const std::string& body) {
  auto be32 = [&png](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xff);
  };
  be32(static_cast<std::uint32_t>(body.size()));
  const std::string typed = std::string(type, 4) + body;
  png += typed;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// A valid PNG of side x side one-bit pixels, all black: deflate packs the rows
// about a thousand to one, so a few hundred kilobytes declare 1.6 gigapixels.
void write_png_bomb(const std::filesystem::path& path, std::uint32_t side) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  for (const std::uint32_t v : {side, side})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xff);
  // The explicit length 5 is needed because the literal contains zero bytes, which would otherwise
  // end the string after the first.
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, grey, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  z_stream z{};
  deflateInit(&z, 9);
  // For a side of 40000 a row takes 1 + 5000 = 5001 bytes; adding 7 rounds a partial byte up. Zero
  // serves both as filter type "none" and as eight black pixels.
  const std::string row(1 + (side + 7) / 8, '\0');  // filter byte, then the bits
  std::string idat;
  std::string out(1 << 16, '\0');
  // One pass more than there are rows: the last one brings no input and only makes deflate finish
  // the stream.
  for (std::uint32_t y = 0; y <= side; ++y) {
    const bool last = y == side;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A full output buffer may mean that more is waiting, so deflate is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // Readers join consecutive IDAT chunks, so the stream can be cut at any byte, here every 65536.
  for (std::size_t at = 0; at < idat.size(); at += 1 << 16) chunk(png, "IDAT", idat.substr(at, 1 << 16));
  chunk(png, "IEND", "");
  write_bytes(path, png.data(), png.size());
}

}  // namespace

std::vector<CorpusPicture> make_corpus(const std::filesystem::path& folder, bool small) {
  if (VIPS_INIT("picture_decoder_bench") != 0) throw std::runtime_error("libvips failed to start");
  std::filesystem::create_directories(folder);
  // Small divides each side by four, which leaves a sixteenth of the pixels: 240,000 instead of
  // 3,840,000.
  const int w = small ? 600 : 2400;
  const int h = small ? 400 : 1600;
  struct Maker {
    CorpusPicture picture;
    std::function<void(const std::filesystem::path&)> write;
  };
  // The writers capture the sizes and the folder by reference, so they must not outlive this call.
  // In deep.png the factor 257 stretches 8 bits to the full 16-bit range: 255 becomes 65535.
  const std::vector<Maker> makers = {
      {{"baseline.jpg", "JPEG, baseline, Q85"},
       [&](const auto& p) { photo(w, h, true).jpegsave(p.c_str(), VImage::option()->set("Q", 85)); }},
      {{"progressive.jpg", "JPEG, progressive, Q85"},
       [&](const auto& p) {
         photo(w, h, true).jpegsave(p.c_str(), VImage::option()->set("Q", 85)->set("interlace", true));
       }},
      {{"alpha.png", "PNG, 8-bit RGBA"},
       [&](const auto& p) {
         // Alpha rises from transparent at the left edge to nearly opaque at the right.
         VImage alpha = (VImage::xyz(w, h)[0] * (255.0 / w)).cast(VIPS_FORMAT_UCHAR);
         photo(w, h, true).bandjoin(alpha).pngsave(p.c_str());
       }},
      {{"deep.png", "PNG, 16-bit RGB"},
       [&](const auto& p) {
         (photo(w, h, true).cast(VIPS_FORMAT_USHORT) * 257)
             .cast(VIPS_FORMAT_USHORT)
             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
             .pngsave(p.c_str(), VImage::option()->set("bitdepth", 16));
       }},
      {{"lzw.tif", "TIFF, LZW"},
       [&](const auto& p) {
         photo(w, h, true)
             .tiffsave(p.c_str(), VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW));
       }},
      {{"lossy.webp", "WebP, lossy Q80"},
       [&](const auto& p) { photo(w, h, true).webpsave(p.c_str(), VImage::option()->set("Q", 80)); }},
      {{"palette.gif", "GIF, 256-colour palette"},
       [&](const auto& p) { write_with_leptonica(photo(w / 2, h / 2, true), p, IFF_GIF); }},
      {{"plain.bmp", "BMP, 24-bit uncompressed"},
       [&](const auto& p) { write_with_leptonica(photo(w, h, true), p, IFF_BMP); }},
      {{"huge.jpg", "JPEG, 12000 x 9000 (108 Mpx, above the 64 Mpx limit)"},
       [&](const auto& p) { photo(12000, 9000, false).jpegsave(p.c_str(), VImage::option()->set("Q", 85)); }},
      {{"bomb.png", "PNG, 40000 x 40000 one-bit (1.6 Gpx declared), about 200 KB"},
       [&](const auto& p) { write_png_bomb(p, 40000); }},
      {{"truncated.jpg", "JPEG, baseline, cut at 55 % of its bytes"},
       [&](const auto& p) {
         // Needs baseline.jpg on disk, so that entry has to stay earlier in the table.
         const std::string whole = read_bytes(folder / "baseline.jpg");
         write_bytes(p, whole.data(), whole.size() * 55 / 100);
       }},
  };
  std::vector<CorpusPicture> pictures;
  for (const auto& maker : makers) {
    const auto path = folder / maker.picture.name;
    // Only the name is checked. After a change to a writer, its old file must be deleted before
    // the change shows.
    if (!std::filesystem::exists(path)) maker.write(path);
    pictures.push_back(maker.picture);
  }
  return pictures;
}

}  // namespace kavrel::bench
