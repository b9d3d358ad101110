// Reading pictures: words on one line, pages turned upright, low-confidence
// and unreadable pictures dropped, every picture format decoded, and pictures
// that would need gigabytes refused before decoding.

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "extract/image_io.h"
#include "extract/ocr.h"
#include "extract/ocr_fixtures.h"

namespace kavrel {
namespace {

using test::LogCapture;
using test::TempDir;

const char* const kLetter =
    "Dear customer, thank you for your order\n"
    "of twelve boxes of printer paper and four\n"
    "toner cartridges. The invoice number is\n"
    "4711 and the total amount is due within\n"
    "thirty days of the delivery date. Please\n"
    "contact our office with any questions.";

bool contains_words(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) == std::string::npos) return false;
  }
  return true;
}

// A clear printed page gives its words joined by single spaces on one line.
TEST(Ocr, ClearTextGivesWordsOnOneLine) {
  TempDir dir;
  const auto path = dir / "letter.png";
  test::save_picture(test::text_picture(kLetter), path);
  const std::string text = extract_image_ocr(path);
  EXPECT_TRUE(contains_words(text, {"customer", "printer", "invoice", "4711", "delivery", "questions"}))
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("  "), std::string::npos);
  EXPECT_EQ(text.front(), 'D');
  EXPECT_EQ(text.back(), '.');
}

class OcrOrientation : public ::testing::TestWithParam<int> {};

// A page lying on its side or upside down is turned upright before reading.
TEST_P(OcrOrientation, TurnedPageIsReadUpright) {
  const RgbImage turned = rotate_clockwise(test::text_picture(kLetter), GetParam());
  const std::string text = _ocr_image(turned);
  EXPECT_TRUE(contains_words(text, {"customer", "printer", "invoice", "delivery"}))
      << GetParam() << ": " << text;
}

INSTANTIATE_TEST_SUITE_P(Turns, OcrOrientation, ::testing::Values(90, 180, 270));

// Small print on a small picture is still read: it is enlarged before recognition.
TEST(Ocr, SmallPictureIsReadAfterEnlargement) {
  const RgbImage small = test::text_picture("Invoice total due today", 72, 12);
  ASSERT_LT(std::min(small.width, small.height), 200);
  LogCapture log;
  const std::string text = _ocr_image(small);
  EXPECT_TRUE(contains_words(text, {"Invoice", "total", "due", "today"})) << text << "\n" << log.text();
}

// A mosaic of random grey cells makes Tesseract "see" letters with low
// confidence: the result is dropped with its message, never returned as gibberish.
TEST(Ocr, LowConfidenceResultIsDropped) {
  LogCapture log;
  EXPECT_EQ(_ocr_image(test::noise_picture(300, 225, 4, 7)), "");
  EXPECT_TRUE(std::regex_search(
      log.text(), std::regex(R"(info - Discarding OCR result: Low confidence \(\d{1,2}\.\d%\) suggests )"
                             R"(image is scenery/non-text\.\n)")))
      << log.text();
}

TEST(Ocr, BlankPageGivesEmptyTextWithoutMessages) {
  RgbImage white{400, 300, std::vector<std::uint8_t>(400 * 300 * 3, 255)};
  LogCapture log;
  EXPECT_EQ(_ocr_image(white), "");
  EXPECT_EQ(log.text().find("Discarding"), std::string::npos);
  EXPECT_EQ(log.text().find("error"), std::string::npos);
}

TEST(Ocr, InvalidRasterIsReportedNotRead) {
  LogCapture log;
  EXPECT_EQ(_ocr_image(RgbImage{10, 10, std::vector<std::uint8_t>(7)}), "");
  EXPECT_EQ(_ocr_image(RgbImage{}), "");
  EXPECT_NE(log.text().find("error - OCR failed on image: invalid raster"), std::string::npos) << log.text();
}

// A sliver would grow to gigapixels when enlarged; it is refused instead.
TEST(Ocr, SliverIsNotEnlargedToGigapixels) {
  RgbImage sliver{20000, 2, std::vector<std::uint8_t>(20000 * 2 * 3, 255)};
  LogCapture log;
  EXPECT_EQ(_ocr_image(sliver), "");
  EXPECT_NE(log.text().find("too narrow to enlarge"), std::string::npos) << log.text();
}

TEST(Ocr, CorruptFileGivesEmptyTextAndMessage) {
  TempDir dir;
  const auto path = dir / "broken.png";
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\nthis is not a picture";
  LogCapture log;
  EXPECT_EQ(extract_image_ocr(path), "");
  EXPECT_NE(log.text().find("error - OCR failed for " + path.string() + ": "), std::string::npos)
      << log.text();
}

TEST(Ocr, MissingFileGivesEmptyTextAndMessage) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(extract_image_ocr(dir / "absent.jpg"), "");
  EXPECT_NE(log.text().find("OCR failed for "), std::string::npos);
}

}  // namespace
}  // namespace kavrel
