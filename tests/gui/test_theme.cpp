// The theme's check-mark picture: written once, exclusively, into the
// temporary directory and referred to by the style sheet.

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/theme.h"
#include "gui_test_support.h"

namespace kavrel {
namespace {

// Opens the file in binary mode, so the bytes compare exactly with what was written.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ThemeTest : public ::testing::Test {
 protected:
  test::GuiHome home;
  // Must stay below home: members are initialized in declaration order, and this path is built
  // from home's root.
  std::filesystem::path check_file = home.home().root() / "tmp" / theme::CHECKBOX_CHECK_FILE_NAME;
};

TEST_F(ThemeTest, WritesTheCheckMarkAndRefersToItInTheCheckedBoxRule) {
  const QString sheet = theme::get_stylesheet();
  ASSERT_TRUE(std::filesystem::is_regular_file(check_file));
  const QImage image(QString::fromStdString(check_file.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(16, 16));
  EXPECT_TRUE(image.hasAlphaChannel());
  EXPECT_TRUE(sheet.contains(QString("image: url(%1)").arg(theme::checkbox_check_path())));
  // A backslash starts an escape in a style sheet, so the path inside url() has to use forward
  // slashes.
  EXPECT_FALSE(theme::checkbox_check_path().contains('\\'));
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(check_file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ThemeTest, AnExistingFileIsUsedAsItIs) {
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // style sheet is requested.
  std::ofstream(check_file) << "left by an earlier run";
  theme::get_stylesheet();
  EXPECT_EQ(read_all(check_file), "left by an earlier run");
}

TEST_F(ThemeTest, NeverWritesThroughALinkStandingUnderTheName) {
  const auto target = home.home().root() / "elsewhere.png";
  std::filesystem::create_symlink(target, check_file);  // dangling on purpose
  theme::get_stylesheet();
  // exists() follows the link and would be true if the picture had been written to its target.
  // is_symlink() does not follow, so it notices a link that was replaced by a file.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(check_file));
}

}  // namespace
}  // namespace kavrel
