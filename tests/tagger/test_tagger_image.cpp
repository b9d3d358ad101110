// Image tagging: the picture the vision model receives (centred square,
// fixed size, white behind transparency), the messages and settings, the
// retry on an empty answer, and the fallbacks.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <vips/vips8>

#include "extract/image_io.h"
#include "tagger_fixture.h"

namespace kavrel {
namespace {

using Record = LLMTagger::Record;
using vips::VImage;

// The picture the model was shown, as an image.
VImage picture_of(const ChatPart& part) {
  // ASSERT macros return nothing and so cannot stand in a function that returns an image. A wrong
  // part is reported here, and the lines below still run on it.
  EXPECT_EQ(part.kind, ChatPart::Kind::raster);
  EXPECT_TRUE(is_whole_raster(part.raster));
  const RgbImage& r = part.raster;
  // new_from_memory only points at the caller's bytes. copy_memory gives the returned image pixels
  // of its own, so it stays valid once the recorded part is gone. The size passed is the real byte
  // count, and 3 is the number of bands.
  return VImage::new_from_memory(const_cast<std::uint8_t*>(r.pixels.data()), r.pixels.size(), r.width, r.height,
                                 3, VIPS_FORMAT_UCHAR)
      .copy_memory();
}

// A picture file tagged as the service tags it, with the picture decoded
// here in place of the extraction worker.
Record tag(const std::unique_ptr<LLMTagger>& tagger, const std::string& file) {
  VisionPicture picture;
  try {
    // Opening, reading and decoding all sit inside the try. A missing, oversized or damaged file
    // therefore ends up as text in picture.error, and tag_image is called all the same. The error
    // record is its work, not this helper's.
    picture = vision_picture(DocumentFile(file).read_all(MAX_PICTURE_FILE_BYTES));
  } catch (const std::exception& e) {
    picture.error = e.what();
  }
  return tagger->tag_image(file, picture);
}

std::vector<double> pixel(const VImage& image, int x, int y) {
  // getpoint gives one double per band, so the length of the result is also the band count. The
  // cast is there for the call alone; reading a point leaves the image as it was.
  return const_cast<VImage&>(image).getpoint(x, y);
}

// The tolerance of 12 levels absorbs resampling, JPEG loss and rounding, yet is far too small to
// mix up the pure colours used here. The ASSERT on the size guards the three index reads; it
// leaves this helper only, and the calling test goes on.
void expect_colour(const VImage& image, int x, int y, double r, double g, double b) {
  const auto p = pixel(image, x, y);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0], r, 12) << x << "," << y;
  EXPECT_NEAR(p[1], g, 12) << x << "," << y;
  EXPECT_NEAR(p[2], b, 12) << x << "," << y;
}

class ImageTagging : public ::testing::Test {
 protected:
  // libvips has to be started before the first image operation. Once for the suite is enough, as
  // it stays up for the whole process.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("tagger-test"), 0); }

  std::string path(const std::string& name) const { return (f.home.root() / name).string(); }

  // Three vertical bands: red left of x0, green from x0 to x1, blue after.
  std::string banded(const std::string& name, int width, int height, int x0, int x1) {
    // Band 0 of xyz holds each pixel's own x coordinate, so comparing it with a number gives a
    // mask of columns.
    VImage x = VImage::xyz(width, height).extract_band(0);
    VImage red = (x < x0).ifthenelse(std::vector<double>{255, 0, 0}, std::vector<double>{0, 0, 0});
    VImage green =
        ((x >= x0) & (x < x1)).ifthenelse(std::vector<double>{0, 255, 0}, std::vector<double>{0, 0, 0});
    VImage blue = (x >= x1).ifthenelse(std::vector<double>{0, 0, 255}, std::vector<double>{0, 0, 0});
    // For x0 <= x1 each column falls in exactly one mask, so adding the three images never blends
    // colours. With 100 and 700, column 99 is red, 100 and 699 are green and 700 is blue. The sum
    // is wider than 8 bits, hence the cast back before saving.
    VImage image = (red + green + blue)
                       .cast(VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    image.write_to_file(path(name).c_str());
    return path(name);
  }

  // Black and fully transparent, with an opaque black square in the middle.
  std::string transparent_png(const std::string& name) {
    VImage xy = VImage::xyz(200, 100);
    VImage x = xy.extract_band(0), y = xy.extract_band(1);
    // The comparisons are strict: the opaque square covers x 81..119 and y 31..69.
    VImage inside = (x > 80) & (x < 120) & (y > 30) & (y < 70);
    VImage alpha = inside.ifthenelse(255, 0);
    // The colour is black everywhere, also where alpha is 0. That makes the handling of alpha
    // visible: a transparent pixel turns white if it is laid over white and black if alpha is
    // simply dropped.
    VImage rgb = VImage::black(200, 100, VImage::option()->set("bands", 3));
    rgb.bandjoin(alpha)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file(path(name).c_str());
    return path(name);
  }

  // GoogleTest builds a new fixture object for each test, so the script's recorded chats start
  // empty and index 0 is the test's own first call.
  test::TaggerFixture f;
};

TEST_F(ImageTagging, SendsTheCentredSquareAt336) {
  const std::string file = banded("photo.png", 800, 600, 100, 700);  // the square spans x 100..699
  f.script->vision_answers = {R"({"summary": "green", "document_type": "photo"})"};
  const Record r = tag(f.make(), file);
  ASSERT_EQ(f.script->chats.size(), 1u);
  // The indexes read: first call, second message (the user's, after the system one), first part
  // (the picture, before the text).
  const VImage sent = picture_of(f.script->chats[0][1].parts[0]);
  EXPECT_EQ(sent.width(), 336);
  EXPECT_EQ(sent.height(), 336);
  EXPECT_EQ(sent.bands(), 3);
  // Each sent pixel covers 600 / 336, about 1.79, source columns. x = 2 shows source column 104
  // and x = 333 column 695, both just inside the green band, so a crop shifted by a few more
  // columns would bring in red or blue.
  for (int x : {2, 168, 333}) expect_colour(sent, x, 168, 0, 255, 0);
  EXPECT_EQ(r["document_type"], "Media & Creative");
  EXPECT_EQ(r["file_name"], "photo.png");
  EXPECT_EQ(r["file_path"], file);
}

TEST_F(ImageTagging, PortraitPicturesAreCutInTheMiddleToo) {
  // Rotated case: a tall picture keeps its middle rows.
  const std::string wide = banded("tall-src.png", 900, 300, 300, 600);
  VImage::new_from_file(wide.c_str()).rot(VIPS_ANGLE_D90).write_to_file(path("tall.jpg").c_str());
  tag(f.make(), path("tall.jpg"));
  // The 900 x 300 source became 300 x 900, with green in rows 300..599. That is exactly the
  // centred square, so the samples near the top and bottom edges must be green as well.
  const VImage sent = picture_of(f.script->chats.at(0)[1].parts[0]);
  EXPECT_EQ(sent.width(), 336);
  EXPECT_EQ(sent.height(), 336);
  for (int y : {3, 168, 332}) expect_colour(sent, 168, y, 0, 255, 0);
}

TEST_F(ImageTagging, TransparencyBecomesWhite) {
  tag(f.make(), transparent_png("logo.png"));
  const VImage sent = picture_of(f.script->chats.at(0)[1].parts[0]);
  // The centred square of the 200 x 100 source is x 50..149, enlarged 3.36 times. The opaque part
  // lands on about 104..235 in both directions, so row 2 is well outside it and 168 is its centre.
  expect_colour(sent, 100, 2, 255, 255, 255);  // transparent border
  expect_colour(sent, 168, 168, 0, 0, 0);      // opaque centre
}

TEST_F(ImageTagging, GreyAndSixteenBitPicturesBecomeRgb) {
  VImage grey = VImage::black(50, 40) + 128;
  grey.cast(VIPS_FORMAT_UCHAR).write_to_file(path("grey.png").c_str());
  (VImage::black(60, 60, VImage::option()->set("bands", 3)) + 40000)
      .cast(VIPS_FORMAT_USHORT)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .write_to_file(path("deep.png").c_str());
  // One answer for each picture. "{}" is not an empty answer, so it sets off no retry; a retry
  // would push the chat count below past 2.
  f.script->vision_answers = {"{}", "{}"};
  auto tagger = f.make();
  tag(tagger, path("grey.png"));
  tag(tagger, path("deep.png"));
  ASSERT_EQ(f.script->chats.size(), 2u);
  const VImage grey_sent = picture_of(f.script->chats[0][1].parts[0]);
  EXPECT_EQ(grey_sent.bands(), 3);
  expect_colour(grey_sent, 10, 10, 128, 128, 128);
  const VImage deep_sent = picture_of(f.script->chats[1][1].parts[0]);
  // 65535 / 257 is 255, so dividing by 257 maps the 16-bit range onto 8 bits: 40000 becomes about
  // 156. Clipping to 255 instead would fail here.
  expect_colour(deep_sent, 10, 10, 40000.0 / 257, 40000.0 / 257, 40000.0 / 257);
}

TEST_F(ImageTagging, MessagesAndSettings) {
  const std::string file = banded("scan.png", 40, 40, 10, 30);
  f.script->vision_answers = {R"({"summary": "s"})"};
  tag(f.make(Config{{"max_tokens", 300}}), file);
  ASSERT_EQ(f.script->chats.size(), 1u);
  const auto& messages = f.script->chats[0];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  ASSERT_EQ(messages[0].parts.size(), 1u);
  EXPECT_EQ(
      messages[0].parts[0].value,
      "You are a document metadata generator. Analyze the image and return only valid JSON. Respond with "
      "ONLY a JSON object. No explanation. No backticks. No markdown.");
  EXPECT_EQ(messages[1].role, "user");
  ASSERT_EQ(messages[1].parts.size(), 2u);
  EXPECT_EQ(messages[1].parts[0].kind, ChatPart::Kind::raster);
  EXPECT_EQ(messages[1].parts[1].kind, ChatPart::Kind::text);
  EXPECT_EQ(messages[1].parts[1].value, LLMTagger::_build_vision_prompt(file));
  const auto& s = f.script->chat_settings[0];
  EXPECT_EQ(s.max_tokens, 300);
  EXPECT_FLOAT_EQ(*s.temperature, 0.1f);
  EXPECT_FLOAT_EQ(*s.top_p, 0.95f);
  EXPECT_EQ(s.stop, std::vector<std::string>{"```"});
  // The grammar is built from the token limit, so the configured 300 has to reach both the setting
  // and the grammar.
  EXPECT_EQ(s.grammar, LLMTagger::_answer_grammar(300).gbnf);
}

TEST_F(ImageTagging, VisionPromptNamesTheFileUnescaped) {
  const std::string prompt = LLMTagger::_build_vision_prompt("/a/it's \"Zoë\".png");
  EXPECT_NE(prompt.find("You are analyzing an image file named 'it's \"Zoë\".png'.\n"), std::string::npos);
  // 45 line breaks make 46 lines, the last being "JSON:" with no break after it. A line added to
  // or lost from the prompt shows up here.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 45);
  EXPECT_EQ(prompt.substr(prompt.size() - 6), "\nJSON:");
}

TEST_F(ImageTagging, EmptyAnswerIsAskedOnceMoreWithTheSmallPicture) {
  const std::string file = transparent_png("receipt.png");
  // The first answer is two spaces: blank text counts as empty, not only a string of length 0.
  f.script->vision_answers = {"  ", R"({"summary": "a receipt", "document_type": "receipt"})"};
  const Record r = tag(f.make(), file);
  ASSERT_EQ(f.script->chats.size(), 2u);
  const auto& retry = f.script->chats[1];
  EXPECT_EQ(retry[0].parts.at(0).value, "Return only valid JSON. No explanation.");
  ASSERT_EQ(retry[1].parts.size(), 2u);
  EXPECT_EQ(
      retry[1].parts[1].value,
      R"(Describe this image. Return ONLY this JSON with no other text: {"summary":"one sentence description","document_type":"photo","tags":["tag1","tag2","tag3"],"keywords":["word1","word2","word3"],"date_hint":null,"people_mentioned":[],"client_or_org":[],"location_hint":[],"status_hint":"unknown","monetary_amounts":[],"email_addresses":[],"phone_numbers":[],"language":"English","project_name":null,"expiry_year":null})");
  const VImage small = picture_of(retry[1].parts[0]);
  EXPECT_EQ(small.width(), 224);
  EXPECT_EQ(small.height(), 224);
  // In the 224 square this point is source column 100, row 1, above the opaque part. The first
  // picture would be white there.
  expect_colour(small, 112, 2, 0, 0, 0);  // no white compositing on the retry
  const auto& s = f.script->chat_settings[1];
  EXPECT_EQ(s.max_tokens, 400);
  EXPECT_FLOAT_EQ(*s.temperature, 0.3f);
  EXPECT_FALSE(s.top_p.has_value());
  EXPECT_TRUE(s.stop.empty());
  EXPECT_EQ(s.grammar, LLMTagger::_answer_grammar(400).gbnf);
  EXPECT_EQ(r["summary"], "a receipt");
  EXPECT_EQ(r["document_type"], "Financial");
}

TEST_F(ImageTagging, TwoEmptyAnswers) {
  // Both the first call and the retry come back empty. The count of 2 shows that no third call
  // follows.
  f.script->vision_answers = {"", ""};
  const Record r = tag(f.make(), banded("blank.png", 30, 30, 10, 20));
  EXPECT_EQ(f.script->chats.size(), 2u);
  // The placeholder uses the name without its extension, and unlike the error record it still
  // carries file_name.
  EXPECT_EQ(r["summary"], "Unable to process: blank");
  EXPECT_EQ(r["keywords"], Record::array({"blank"}));
  EXPECT_EQ(r["document_type"], "Other / Misc");
  EXPECT_EQ(r["file_name"], "blank.png");
}

TEST_F(ImageTagging, UndecodablePicturesGiveTheErrorRecord) {
  std::ofstream(path("broken.jpg")) << "\xFF\xD8\xFF not really a jpeg";
  std::ofstream(path("empty.png")) << "";
  auto tagger = f.make();
  // Three ways to fail: a JPEG signature followed by junk, a file of no bytes, and a file that was
  // never created.
  for (const char* name : {"broken.jpg", "empty.png", "missing.gif"}) {
    SCOPED_TRACE(name);
    test::LogCapture log;
    const Record r = tag(tagger, path(name));
    EXPECT_EQ(r["summary"].get<std::string>().rfind("Error processing image: ", 0), 0u);
    // The message after the prefix may have 100 characters of up to 4 bytes each in UTF-8, hence
    // 400 bytes and not 100.
    EXPECT_LE(r["summary"].get<std::string>().size(),
              std::string("Error processing image: ").size() + 100 * 4);
    EXPECT_EQ(r["keywords"], Record::array({std::filesystem::path(name).stem().string()}));
    EXPECT_FALSE(r.contains("file_name"));
    // dump throws on text that is not valid UTF-8, which is what a message cut in the middle of a
    // character would leave.
    EXPECT_NO_THROW((void)r.dump());
    EXPECT_TRUE(log.any_starts_with("error|Error tagging image " + path(name) + ": "));
  }
  EXPECT_TRUE(f.script->chats.empty());
}

// The projector reads width x height x 3 bytes from the raster: one whose
// pixels do not match its sides is refused before anything reads it.
TEST(RasterCheck, PixelsMustMatchTheSides) {
  struct Case {
    int width, height;
    std::size_t bytes;
    bool whole;
  };
  // Some refused cases would pass a bare comparison of products: 0 x 336 needs 0 bytes and has 0,
  // and -336 x -336 x 3 is 338688, just the bytes given. The sides must therefore be positive too.
  // The last case has a product too large for 32 bits.
  for (const Case c : {Case{336, 336, 336u * 336 * 3, true}, Case{224, 224, 224u * 224 * 3, true},
                       Case{3, 2, 18, true}, Case{336, 336, 336u * 336 * 3 - 1, false},
                       Case{336, 336, 336u * 336 * 3 + 3, false}, Case{336, 336, 0, false},
                       Case{0, 336, 0, false}, Case{-336, -336, 336u * 336 * 3, false},
                       Case{1 << 30, 1 << 30, 12, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.bytes);
    ChatPart part{ChatPart::Kind::raster, {}, {c.width, c.height, std::vector<std::uint8_t>(c.bytes, 7)}};
    if (c.whole)
      EXPECT_NO_THROW(check_raster(part));
    else
      EXPECT_THROW(check_raster(part), ModelError);
  }
  EXPECT_THROW(check_raster(ChatPart{ChatPart::Kind::text, "words", {}}), ModelError);
}

// A raster cut short on its way gives the error record.
TEST_F(ImageTagging, ShortRasterGivesTheErrorRecord) {
  VisionPicture picture;
  picture.raster = {VISION_SIDE, VISION_SIDE, std::vector<std::uint8_t>(1000, 0)};
  picture.retry_raster = {VISION_RETRY_SIDE, VISION_RETRY_SIDE, std::vector<std::uint8_t>(10, 0)};
  const Record r = f.make()->tag_image(path("cut.png"), picture);
  EXPECT_EQ(r["summary"].get<std::string>().rfind("Error processing image: ", 0), 0u) << r["summary"];
  // The wording shows that the size check refused the raster, and not some other failure with the
  // same prefix.
  EXPECT_NE(r["summary"].get<std::string>().find("do not match"), std::string::npos) << r["summary"];
}

TEST_F(ImageTagging, ModelFailureGivesTheErrorRecord) {
  f.script->call_error = "image does not fit the context";
  const Record r = tag(f.make(), banded("x.png", 20, 20, 5, 15));
  EXPECT_EQ(r["summary"], "Error processing image: image does not fit the context");
}

TEST_F(ImageTagging, StandardErrorIsSilencedDuringTheCall) {
  struct stat null_dev {};
  ASSERT_EQ(stat("/dev/null", &null_dev), 0);
  // Starts as false, so the test also fails if the callback is never run.
  bool silenced = false;
  f.script->during_call = [&] {
    struct stat err {};
    // Descriptor 2 is compared by device number: a character device with the same st_rdev as
    // /dev/null is the null device, whatever path opened it.
    silenced = fstat(2, &err) == 0 && err.st_rdev == null_dev.st_rdev && S_ISCHR(err.st_mode);
  };
  struct stat before {};
  ASSERT_EQ(fstat(2, &before), 0);
  tag(f.make(), banded("x.png", 20, 20, 5, 15));
  EXPECT_TRUE(silenced);
  struct stat after {};
  ASSERT_EQ(fstat(2, &after), 0);
  // Inode and device together identify a file, so standard error must point again at what it had
  // before the call, not merely at something open.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
}

}  // namespace
}  // namespace kavrel
