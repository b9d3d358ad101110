// Which model describes a file, decided by how much text OCR finds: a photo
// with 50 characters or more is a text document, a picture taken out of a
// PDF, DOCX, ODT or PPTX needs 150; below that the vision model looks at it.
// The temporary picture is gone afterwards whichever way the file went.
// Real pictures drawn with text, real OCR, a scripted model.

#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "extract/ocr.h"
#include "extract/ocr_fixtures.h"
#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "support/stand_in_models.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

const std::string k49 = "The quick brown fox jumps over the lazy dog again";
const std::string k50 = "The quick brown fox jumps over the lazy dog at ten";
const std::string k49b = "Pack my box with five dozen liquor jugs right now";

void write_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);  // reads the buffers, which outlive this call
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TaggingRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    scratch_ = home_.root() / "tmp";
    fs::create_directories(docs_);
    fs::create_directories(scratch_);
    home_.set("TMPDIR", scratch_);  // where the pictures taken out of documents go
    for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"}) {
      fs::create_directories(home_.data_dir() / "models");
      std::ofstream(home_.data_dir() / "models" / name) << "model";
    }
    Config config = get_default_config();
    config["watched_folders"] = {docs_.string()};
    config["file_extensions"] = {".png", ".pdf", ".docx", ".odt", ".pptx"};
    config["model_path"] = "models/text.gguf";
    config["vision_model_path"] = "models/vision.gguf";
    config["vision_projector_path"] = "models/proj.gguf";
    fs::create_directories(home_.config_dir());
    std::ofstream(home_.config_dir() / "config.json") << format_config_text(config);
    orchestrator_ = std::make_unique<FileIndexerOrchestrator>(backend_);
  }

  // A PNG of the text, after checking that OCR reads exactly that text back:
  // the thresholds are only tested where the count is known.
  std::string readable_png(const std::vector<std::string>& lines) {
    std::string drawn, read_back;
    for (const auto& line : lines) {
      drawn += (drawn.empty() ? "" : "\n") + line;
      read_back += (read_back.empty() ? "" : " ") + line;
    }
    const fs::path file = home_.root() / "picture.png";
    test::save_picture(test::text_picture(drawn), file);
    // Only the count decides (OCR may read a letter in another case).
    EXPECT_EQ(extract_image_ocr(file).size(), read_back.size()) << "the fixture's text must read back whole";
    return read_bytes(file);
  }

  // Reads and tags one file through the orchestrator and tells which model described it.
  std::string route_of(const fs::path& file) {
    const int vision_before = backend_->log->images;
    std::size_t text_before;
    {
      std::lock_guard lock(backend_->log->mutex);
      text_before = backend_->log->text_prompts.size();
    }
    EXPECT_TRUE(orchestrator_->_process_file_sync(file.string(), true)) << file;
    EXPECT_EQ(orchestrator_->tag_waiting_files_sync(), 1) << file;  // reading queues it for the model
    EXPECT_TRUE(fs::is_empty(scratch_)) << "the temporary picture of " << file << " is left behind";
    std::lock_guard lock(backend_->log->mutex);
    const bool text = backend_->log->text_prompts.size() > text_before;
    const bool vision = backend_->log->images > vision_before;
    return text && !vision ? "text" : vision && !text ? "vision" : "both or neither";
  }

  test::TempHome home_;
  fs::path docs_;
  fs::path scratch_;
  std::shared_ptr<test::StandInBackend> backend_ = std::make_shared<test::StandInBackend>();
  std::unique_ptr<FileIndexerOrchestrator> orchestrator_;
};

TEST_F(TaggingRouteTest, PhotoNeedsFiftyCharactersToBeReadAsText) {
  const fs::path short_photo = docs_ / "short.png";
  const fs::path long_photo = docs_ / "long.png";
  std::ofstream(short_photo, std::ios::binary) << readable_png({k49});
  std::ofstream(long_photo, std::ios::binary) << readable_png({k50});
  EXPECT_EQ(route_of(short_photo), "vision");
  EXPECT_EQ(route_of(long_photo), "text");
  std::lock_guard lock(backend_->log->mutex);
  EXPECT_NE(backend_->log->text_prompts.back().find("lazy dog at ten"), std::string::npos)
      << "the OCR text reaches the prompt";
}

// A picture file goes worker -> raster -> vision model: the model is shown
// the picture's 336-pixel square as pixels, the colour of the picture.
TEST_F(TaggingRouteTest, APhotoReachesTheVisionModelAsARaster) {
  RgbImage photo;
  photo.width = 500;
  photo.height = 300;
  for (int i = 0; i < photo.width * photo.height; ++i) photo.pixels.insert(photo.pixels.end(), {30, 120, 220});
  test::save_picture(photo, docs_ / "sky.png");
  EXPECT_EQ(route_of(docs_ / "sky.png"), "vision");
  std::lock_guard lock(backend_->log->mutex);
  ASSERT_EQ(backend_->log->rasters.size(), 1u);
  const RgbImage& shown = backend_->log->rasters[0];
  EXPECT_EQ(shown.width, 336);
  EXPECT_EQ(shown.height, 336);
  ASSERT_EQ(shown.pixels.size(), 336u * 336 * 3);
  const std::size_t middle = (168u * 336 + 168) * 3;
  EXPECT_NEAR(shown.pixels[middle], 30, 6);
  EXPECT_NEAR(shown.pixels[middle + 1], 120, 6);
  EXPECT_NEAR(shown.pixels[middle + 2], 220, 6);
  EXPECT_EQ(orchestrator_->db().get_file_by_path(docs_ / "sky.png")->value("summary", ""), "A picture");
}

TEST_F(TaggingRouteTest, PictureInsideADocumentNeedsOneHundredFiftyCharacters) {
  const std::string picture_149 = readable_png({k49, k49b, k49});  // 3 x 49 + 2 blanks
  const std::string picture_150 = readable_png({k50, k49b, k49});
  struct Format {
    const char* suffix;
    const char* folder;
  };
  for (const Format format :
       {Format{".docx", "word/media/"}, Format{".pptx", "ppt/media/"}, Format{".odt", "Pictures/"}}) {
    const fs::path below = docs_ / (std::string("below") + format.suffix);
    const fs::path at = docs_ / (std::string("at") + format.suffix);
    write_zip(below, {{std::string(format.folder) + "scan.png", picture_149}});
    write_zip(at, {{std::string(format.folder) + "scan.png", picture_150}});
    EXPECT_EQ(route_of(below), "vision") << format.suffix;
    EXPECT_EQ(route_of(at), "text") << format.suffix;
  }
}

TEST_F(TaggingRouteTest, ScannedPdfWithoutTextGoesThroughThePictureRoute) {
  // Nothing readable on the page (a blank scan): the PDF reader's own OCR
  // finds no text, and neither does OCR of the picture taken out of it.
  const fs::path pdf = docs_ / "scan.pdf";
  RgbImage blank;
  blank.width = 320;
  blank.height = 240;
  blank.pixels.assign(320 * 240 * 3, 0xF0);
  test::PdfPageSpec page;
  page.jpeg = test::jpeg_bytes(blank);
  test::write_pdf(pdf, {page});
  EXPECT_EQ(route_of(pdf), "vision");
}

// A page whose text is one 45,000-character line of what looks like the
// reader's OCR error mark, with a budget large enough to keep it whole: the
// check for page marks scans it once instead of recursing per character.
TEST_F(TaggingRouteTest, LongMarkLikeLineInAPdfIsScannedWithoutCrashing) {
  Config config = load_config();
  config["text_truncate_chars"] = 100000;
  save_config(config);
  orchestrator_ = std::make_unique<FileIndexerOrchestrator>(backend_);
  test::PdfPageSpec page;
  page.lines = {"[OCR error: " + std::string(45000, 'x') + "]"};
  page.width = 300000;
  const fs::path pdf = docs_ / "long.pdf";
  test::write_pdf(pdf, {page});
  // The whole line is one mark, so the file goes on to the picture route;
  // the page is too large to draw, so it is tagged by its name alone.
  ASSERT_TRUE(orchestrator_->_process_file_sync(pdf.string(), true));
  EXPECT_EQ(orchestrator_->tag_waiting_files_sync(), 1);
  EXPECT_EQ(orchestrator_->db().search_content("\"xxxxxxxxxx\"*", 5).size(), 1u) << "the line is kept whole";
}

TEST_F(TaggingRouteTest, TemporaryPictureIsRemovedWhenTheModelsFail) {
  const fs::path below = docs_ / "below.docx";
  const fs::path at = docs_ / "at.docx";
  write_zip(below, {{"word/media/scan.png", readable_png({k49, k49b, k49})}});
  write_zip(at, {{"word/media/scan.png", readable_png({k50, k49b, k49})}});
  backend_->log->fail = true;
  // Each model's failure ends in the tagger's fallback record; route_of checks the scratch folder.
  EXPECT_EQ(route_of(below), "vision");
  EXPECT_EQ(route_of(at), "text");
  EXPECT_NE(orchestrator_->db().get_file_by_path(at.string())->value("summary", std::string()).find("Error"),
            std::string::npos);
}

}  // namespace
}  // namespace kavrel
