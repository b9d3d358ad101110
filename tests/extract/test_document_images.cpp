// Pictures copied out of documents into temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "extract/document_images.h"
#include "extract/extract_fixtures.h"
#include "extract/zip_archive.h"

namespace kavrel {
namespace {

using test::LogCapture;
using test::TempDir;
using test::write_zip;

// Removes the picture file a test received.
struct Owned {
  std::optional<std::filesystem::path> path;
  ~Owned() {
    if (path) std::filesystem::remove(*path);
  }
};

TEST(DocumentImages, LargestPictureUnderTheFormatsPrefixWins) {
  TempDir dir;
  const std::string logo(10 * 1024, 'L');
  const std::string scan(200 * 1024, 'S');
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> (*take)(const DocumentFile&);
    std::string prefix;
  } cases[] = {{"a.docx", _extract_image_from_docx, "word/media/"},
               {"a.pptx", _extract_image_from_pptx, "ppt/media/"},
               {"a.odt", _extract_image_from_odt, "Pictures/"}};
  for (const auto& c : cases) {
    const auto file =
        write_zip(dir.path() / c.name, {{c.prefix + "logo.png", logo},
                                        {"other/huge.png", std::string(500 * 1024, 'H')},
                                        {c.prefix + "drawing.svg", std::string(400 * 1024, 'V')},
                                        {c.prefix + "scan.JPEG", scan}});
    LogCapture log;
    Owned picture{c.take(file)};
    ASSERT_TRUE(picture.path) << c.name << log.all();
    EXPECT_EQ(test::read_file(*picture.path), scan);
    EXPECT_EQ(picture.path->extension(), ".JPEG");  // the suffix as written
    EXPECT_EQ(picture.path->parent_path(), std::filesystem::temp_directory_path());
    struct stat st {};
    ASSERT_EQ(stat(picture.path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(DocumentImages, EqualSizesTakeTheFirstListedAndNamesAreUnique) {
  TempDir dir;
  const auto file =
      write_zip(dir.path() / "t.docx", {{"word/media/b.gif", "first-"}, {"word/media/a.bmp", "second"}});
  Owned one{_extract_image_from_docx(file)};
  Owned two{_extract_image_from_docx(file)};
  ASSERT_TRUE(one.path && two.path);
  EXPECT_EQ(test::read_file(*one.path), "first-");
  EXPECT_EQ(one.path->extension(), ".gif");
  EXPECT_NE(*one.path, *two.path);
}

TEST(DocumentImages, NoCandidateIsAbsentWithoutAMessage) {
  TempDir dir;
  const auto file = write_zip(dir.path() / "v.pptx", {{"ppt/media/image1.svg", "<svg/>"},
                                                      {"ppt/media/image2.emf", "emf"},
                                                      {"ppt/slides/slide1.xml", "<p:sld/>"}});
  LogCapture log;
  EXPECT_FALSE(_extract_image_from_pptx(file));
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(DocumentImages, UnreadableDocumentsLogTheFormatsMessage) {
  TempDir dir;
  const auto not_zip = dir.write("fake.docx", "plain text, not an archive");
  const auto pdf = dir.write("broken.pdf", "%PDF-1.4 broken");
  struct Case {
    std::optional<std::filesystem::path> (*take)(const DocumentFile&);
    std::filesystem::path file;
    std::string message;
  } cases[] = {{_extract_image_from_docx, not_zip, "Failed to extract image from DOCX "},
               {_extract_image_from_pptx, not_zip, "Failed to extract image from PPTX "},
               {_extract_image_from_odt, not_zip, "Failed to extract image from ODT "},
               {_extract_image_from_pdf, pdf, "Failed to extract image from PDF "}};
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(c.take(c.file));
    EXPECT_TRUE(log.contains("error " + c.message + c.file.string() + ": ")) << log.all();
  }
}

std::size_t picture_files_in_temp() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    n += entry.path().filename().string().rfind("kavrel-picture-", 0) == 0;
  return n;
}

TEST(DocumentImages, OversizedPictureIsRefusedAndLeavesNoFile) {
  TempDir dir;
  const auto file =
      write_zip(dir.path() / "big.odt",
                {{"Pictures/p.png", std::string(ZipArchive::kDefaultMaxEntryBytes + 1, 'x')}}, 1);
  const std::size_t before = picture_files_in_temp();
  LogCapture log;
  EXPECT_FALSE(_extract_image_from_odt(file));
  EXPECT_TRUE(log.contains("error Failed to extract image from ODT " + file.string())) << log.all();
  EXPECT_EQ(picture_files_in_temp(), before);
}

}  // namespace
}  // namespace kavrel
