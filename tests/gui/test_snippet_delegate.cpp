// The Summary cell's drawing: a passage with line breaks stays on its own line.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "gui/widgets/snippet_delegate.h"
#include "gui_test_support.h"

namespace kavrel {
namespace {

// Marks do not break a run: in "a \x02\n heron" the blanks on both sides of the mark fold into the
// single space before it. A leading run is folded to one space too, not trimmed away.
TEST(FoldedWhitespace, EveryRunBecomesOneSpaceAndMarksStay) {
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"title: Quarterly plan\nitems[0]: 1", "title: Quarterly plan items[0]: 1"},
      {"a\r\n\r\n\t b", "a b"},
      {"a \x02\n heron\x03 b", "a \x02heron\x03 b"},
      {"\n\nlead", " lead"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded_whitespace(c.text), QString(c.folded)) << c.text;
}

// Counts dark pixels in rows [top, bottom) of a cell drawn on white.
int ink_between(const QImage& image, int top, int bottom) {
  // The row limits are clamped to the image, so a range reaching past an edge is cut short instead
  // of reading invalid pixels.
  int ink = 0;
  for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 160) ++ink;
  return ink;
}

TEST(SnippetDelegate, APassageWithLineBreaksIsDrawnOnTheSnippetLineOnly) {
  // Fonts and painting need the application object, so it is created first.
  test::gui_app();
  QStandardItemModel model(1, 1);
  const QModelIndex index = model.index(0, 0);
  model.setData(index, QString());  // no summary: the first line must stay empty
  model.setData(index, QString("title: Quarterly plan\nitems[0]: 1\n\nitems[1]: \x02heron\x03\nend"),
                SNIPPET_ROLE);

  SnippetDelegate delegate;
  // Set before sizeHint is asked, since the cell height has to allow for both lines.
  delegate.set_two_lines(true);
  QStyleOptionViewItem option;
  option.font = QApplication::font();
  option.palette = QApplication::palette();
  option.palette.setColor(QPalette::Text, Qt::black);
  const int line = QFontMetrics(option.font).lineSpacing();
  option.rect = QRect(0, 0, 600, delegate.sizeHint(option, index).height());
  option.state = QStyle::State_Enabled;

  QImage image(option.rect.size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    // The painter's scope ends before the pixels are read, so all drawing is finished.
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
  }
  // The two lines are centred in the cell. With a height of 40 and a line of 17, top is 3: rows 0
  // to 19 must stay blank and rows 20 to 36 must hold ink.
  const int top = (option.rect.height() - 2 * line) / 2;
  EXPECT_EQ(ink_between(image, 0, top + line), 0) << "the passage reached the summary's line";
  EXPECT_GT(ink_between(image, top + line, top + 2 * line), 0) << "the passage was not drawn";
}

}  // namespace
}  // namespace kavrel
