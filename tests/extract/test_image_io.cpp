// The picture wrapper under OCR: turn directions, grey levels, exact
// enlargement sizes, every supported format, transparency, and refusal of
// pictures that are too large or of formats we do not read.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract/image_io.h"
#include "extract/ocr_fixtures.h"

namespace kavrel {
namespace {

using test::TempDir;

RgbImage solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

std::uint8_t red_at(const RgbImage& image, int x, int y) {
  return image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
}

// A 3 x 2 raster whose red channel numbers the pixels 1..6 row by row.
RgbImage numbered() {
  RgbImage image{3, 2, {}};
  for (std::uint8_t i = 1; i <= 6; ++i) image.pixels.insert(image.pixels.end(), {i, 0, 0});
  return image;
}

struct TurnCase {
  int degrees;
  int width;
  int height;
  std::vector<std::uint8_t> reds;  // row by row after the turn
};

class Rotation : public ::testing::TestWithParam<TurnCase> {};

// 1 2 3      clockwise 90:  4 1      180:  6 5 4     270:  3 6
// 4 5 6                     5 2            3 2 1           2 5
//                           6 3                            1 4
TEST_P(Rotation, TurnsClockwiseAndSwapsSides) {
  const TurnCase& c = GetParam();
  const RgbImage turned = rotate_clockwise(numbered(), c.degrees);
  ASSERT_EQ(turned.width, c.width);
  ASSERT_EQ(turned.height, c.height);
  std::vector<std::uint8_t> reds;
  for (int y = 0; y < turned.height; ++y)
    for (int x = 0; x < turned.width; ++x) reds.push_back(red_at(turned, x, y));
  EXPECT_EQ(reds, c.reds);
}

INSTANTIATE_TEST_SUITE_P(Turns, Rotation,
                         ::testing::Values(TurnCase{0, 3, 2, {1, 2, 3, 4, 5, 6}},
                                           TurnCase{90, 2, 3, {4, 1, 5, 2, 6, 3}},
                                           TurnCase{180, 3, 2, {6, 5, 4, 3, 2, 1}},
                                           TurnCase{270, 2, 3, {3, 6, 2, 5, 1, 4}}));

TEST(ImageIo, GreyLevelsUseLumaWeights) {
  RgbImage image{5, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0}};
  EXPECT_EQ(to_grayscale(image).pixels, (std::vector<std::uint8_t>{76, 150, 29, 255, 0}));
}

// 800 x 600 enlarged by 1000/600 must come out exactly 1333 x 1000.
TEST(ImageIo, LanczosResizeGivesTheRequestedSize) {
  GrayImage gray{800, 600, std::vector<std::uint8_t>(800 * 600, 200)};
  const GrayImage big = resize_lanczos(gray, 1333, 1000);
  EXPECT_EQ(big.width, 1333);
  EXPECT_EQ(big.height, 1000);
  ASSERT_EQ(big.pixels.size(), 1333u * 1000u);
  EXPECT_NEAR(big.pixels[500 * 1333 + 666], 200, 1);
}

class Formats : public ::testing::TestWithParam<const char*> {};

// Every format the watcher and the document picture takers hand over decodes to RGB.
TEST_P(Formats, DecodesToRgb) {
  TempDir dir;
  const auto path = dir / (std::string("picture") + GetParam());
  try {
    test::save_picture(solid(64, 48, 200, 40, 40), path);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "this libvips cannot write " << GetParam() << ": " << e.what();
  }
  const RgbImage image = load_rgb_image(path);
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 48);
  EXPECT_NEAR(red_at(image, 32, 24), 200, 12);
  EXPECT_NEAR(image.pixels[(24 * 64 + 32) * 3 + 1], 40, 12);
}

INSTANTIATE_TEST_SUITE_P(Suffixes, Formats,
                         ::testing::Values(".png", ".jpg", ".gif", ".webp", ".tif", ".avif"));

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// BMP comes in through a different decoder; written by hand as 24-bit bottom-up rows.
TEST(ImageIo, DecodesBmp) {
  TempDir dir;
  const int w = 4, h = 2, row = 12;
  std::string bmp = "BM";
  put_le(bmp, 54 + row * h, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 54, 4);
  put_le(bmp, 40, 4);
  put_le(bmp, w, 4);
  put_le(bmp, h, 4);
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  put_le(bmp, 0, 4);
  put_le(bmp, row * h, 4);
  put_le(bmp, 2835, 4);
  put_le(bmp, 2835, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 0, 4);
  for (int i = 0; i < w * h; ++i) bmp += std::string("\x10\x20\xF0", 3);  // blue, green, red
  std::ofstream(dir / "p.bmp", std::ios::binary) << bmp;
  RgbImage image;
  try {
    image = load_rgb_image(dir / "p.bmp");
  } catch (const std::exception& e) {
    if (std::string(e.what()).find("not a known file format") != std::string::npos) {
      GTEST_SKIP() << "this libvips has no BMP decoder";
    }
    throw;
  }
  EXPECT_EQ(image.width, w);
  EXPECT_EQ(image.height, h);
  EXPECT_EQ(red_at(image, 0, 0), 0xF0);
}

// Only the first frame of an animation is read.
TEST(ImageIo, GifGivesItsFirstFrame) {
  TempDir dir;
  RgbImage strip = solid(32, 16, 255, 0, 0);
  const RgbImage second = solid(32, 16, 0, 0, 255);
  strip.pixels.insert(strip.pixels.end(), second.pixels.begin(), second.pixels.end());
  strip.height = 32;
  test::save_picture(strip, dir / "anim.gif", 16);
  const RgbImage image = load_rgb_image(dir / "anim.gif");
  EXPECT_EQ(image.height, 16);
  EXPECT_GT(red_at(image, 16, 8), 200);
}

// Dark text on a transparent background must not become dark on black.
TEST(ImageIo, TransparencyIsLaidOverWhite) {
  TempDir dir;
  test::save_clear_png(dir / "clear.png", 4, 4);
  const RgbImage image = load_rgb_image(dir / "clear.png");
  EXPECT_EQ(image.pixels, std::vector<std::uint8_t>(4 * 4 * 3, 255));
}

TEST(ImageIo, PixelCapRefusesBeforeDecoding) {
  TempDir dir;
  test::save_picture(solid(64, 48, 1, 2, 3), dir / "p.png");
  EXPECT_NO_THROW(load_rgb_image(dir / "p.png", 64 * 48));
  try {
    load_rgb_image(dir / "p.png", 64 * 48 - 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "image of 64x48 pixels exceeds the limit of 3071 pixels");
  }
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be(std::string& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A PNG header declaring 100000 x 100000 pixels (30 GB of RGB) and nothing else.
TEST(ImageIo, ForgedHugePictureFailsQuickly) {
  TempDir dir;
  std::string ihdr = "IHDR";
  put_be(ihdr, 100000);
  put_be(ihdr, 100000);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  put_be(png, 13);
  png += ihdr;
  put_be(png, crc32(ihdr));
  put_be(png, 0);
  png += "IEND";
  put_be(png, crc32("IEND"));
  std::ofstream(dir / "huge.png", std::ios::binary) << png;
  EXPECT_THROW(load_rgb_image(dir / "huge.png"), std::runtime_error);
}

// Other libvips loaders (PDF, SVG, ImageMagick's many formats) are not used for pictures.
TEST(ImageIo, DocumentsDisguisedAsPicturesAreRefused) {
  TempDir dir;
  test::write_pdf(dir / "page.png", {test::PdfPageSpec{{"Hello"}, "", std::nullopt}});
  std::ofstream(dir / "drawing.png") << "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
  for (const char* name : {"page.png", "drawing.png"}) {
    const auto file = dir / name;
    // Every way in: OCR's raster, the bytes of a picture from a document,
    // the vision model's square.
    for (const auto& open : std::vector<std::function<void()>>{
             [&] { load_rgb_image(file); },
             [&] {
               std::ifstream in(file, std::ios::binary);
               load_rgb_image_bytes(std::string(std::istreambuf_iterator<char>(in), {}));
             },
             [&] { square_jpeg(file, 64, 80, true); }}) {
      try {
        open();
        ADD_FAILURE() << name << " was opened";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unsupported picture format"), std::string::npos) << e.what();
      }
    }
  }
}

// The vision model's input passes the pixel cap too.
TEST(ImageIo, ModelSquareRefusesAHugeDeclaredSize) {
  TempDir dir;
  const auto file = dir / "ok.png";
  test::save_picture(solid(40, 20, 10, 20, 30), file);
  EXPECT_EQ(square_jpeg(file, 32, 80, true).substr(0, 2), "\xFF\xD8");
  EXPECT_THROW(load_rgb_image(file, 799), std::runtime_error);
}

}  // namespace
}  // namespace kavrel
