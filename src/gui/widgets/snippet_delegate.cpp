/*
 * Paints item view cells as one or two lines of text: the item's own text first and, below it, the
 * snippet with its matches in bold. One splitter turns marked text into matched and unmarked
 * stretches, and the HTML, plain and painted forms are all built from those. The style paints the
 * cell without its text, then the text is drawn over it. Painting and the size hint go by the same
 * two-line flag, so rows must be measured and painted under the same setting.
 */
#include "gui/widgets/snippet_delegate.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

#include "store/content_index.h"

namespace kavrel {
namespace {

constexpr int kPadding = 4;

struct Run {
  QString text;
  bool matched;
};

// Cuts the text at each mark and drops the marks. With S and E standing for the marks, aSbcEd
// gives a unmatched, bc matched, d unmatched. Empty stretches make no run, and a start mark with
// no end mark leaves the rest matched.
std::vector<Run> runs_of(const QString& marked) {
  std::vector<Run> runs;
  bool matched = false;
  QString current;
  for (const QChar c : marked) {
    if (c == QChar(MATCH_START) || c == QChar(MATCH_END)) {
      if (!current.isEmpty()) runs.push_back({current, matched});
      current.clear();
      matched = c == QChar(MATCH_START);
    } else {
      current += c;
    }
  }
  if (!current.isEmpty()) runs.push_back({current, matched});
  return runs;
}

// Draws the runs on one line from `rect`'s left, the matches in bold, and
// ends the line with an ellipsis where it would overflow.
void draw_runs(QPainter* painter, const QRect& rect, const std::vector<Run>& runs, const QFont& font) {
  QFont bold = font;
  bold.setBold(true);
  const QString ellipsis = QString::fromUtf8("\xE2\x80\xA6");
  int x = rect.left();
  for (const auto& run : runs) {
    const QFont& run_font = run.matched ? bold : font;
    const QFontMetrics metrics(run_font);
    const int width = metrics.horizontalAdvance(run.text);
    painter->setFont(run_font);
    // QRect::right() is left + width - 1, so with left 4 and width 100 the limit is 103: a run 99
    // wide is drawn whole, one 100 wide is cut.
    if (x + width <= rect.right()) {
      painter->drawText(QRect(x, rect.top(), width, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        run.text);
      x += width;
      continue;
    }
    const QString cut = metrics.elidedText(run.text + ellipsis, Qt::ElideRight, rect.right() - x);
    painter->drawText(QRect(x, rect.top(), rect.right() - x, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      cut);
    // x has not moved past the cut run, so further runs would be drawn on top of it.
    break;
  }
}

}  // namespace

QString folded_whitespace(const QString& text) {
  QString folded;
  folded.reserve(text.size());
  bool after_space = false;
  for (const QChar c : text) {
    if (c.isSpace()) {
      // White space at either end also shrinks to one space and is not trimmed away.
      if (!after_space) folded += QLatin1Char(' ');
      after_space = true;
      continue;
    }
    // A mark between two spaces must not let both through.
    if (c != QChar(MATCH_START) && c != QChar(MATCH_END)) after_space = false;
    folded += c;
  }
  return folded;
}

QString marked_text_html(const QString& marked) {
  QString html;
  for (const auto& run : runs_of(marked)) {
    // Each run is escaped before its tags are added; escaping the joined string would turn the <b>
    // tags into visible text.
    const QString text = run.text.toHtmlEscaped();
    html += run.matched ? "<b>" + text + "</b>" : text;
  }
  return html;
}

QString marked_text_plain(const QString& marked) {
  QString plain;
  for (const auto& run : runs_of(marked)) plain += run.text;
  return plain;
}

void SnippetDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QString summary = folded_whitespace(opt.text);
  // The style would draw the text itself if it were left in the option, and ours would land on top
  // of it.
  opt.text.clear();
  const QWidget* widget = opt.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);  // background, selection, hover

  const bool selected = opt.state & QStyle::State_Selected;
  // An item's own foreground colour applies only while it is unselected; on the selection
  // background the palette's highlighted text colour wins.
  QColor colour = selected ? opt.palette.color(QPalette::HighlightedText) : opt.palette.color(QPalette::Text);
  if (const QVariant foreground = index.data(Qt::ForegroundRole);
      foreground.canConvert<QBrush>() && !selected)
    colour = foreground.value<QBrush>().color();

  const QRect area = opt.rect.adjusted(kPadding, 0, -kPadding, 0);
  const int line = QFontMetrics(opt.font).lineSpacing();
  const int lines = two_lines_ ? 2 : 1;
  // Centres the block of lines: in an area 40 high with lines of 15, two lines start 5 below its
  // top. In two-line mode a row without a snippet keeps its summary on the upper line.
  const int top = area.top() + (area.height() - lines * line) / 2;
  const QRect first(area.left(), top, area.width(), line);

  painter->save();
  painter->setClipRect(opt.rect);
  painter->setPen(colour);
  const bool waiting = index.data(WAITING_ROLE).toBool();
  if (summary.isEmpty() && waiting) {
    QFont italic = opt.font;
    italic.setItalic(true);
    painter->setFont(italic);
    QColor muted = colour;
    if (!selected) muted.setAlpha(170);
    painter->setPen(muted);
    painter->drawText(first, Qt::AlignLeft | Qt::AlignVCenter, WAITING_FOR_MODEL);
    painter->setPen(colour);
  } else {
    painter->setFont(opt.font);
    painter->drawText(first, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(opt.font).elidedText(summary, Qt::ElideRight, first.width()));
  }
  // A cell has room for one line of each: a line break in the text would be
  // drawn as lines centred over each other.
  const QString snippet = folded_whitespace(index.data(SNIPPET_ROLE).toString());
  if (two_lines_ && !snippet.isEmpty())
    draw_runs(painter, QRect(area.left(), top + line, area.width(), line), runs_of(snippet), opt.font);
  painter->restore();
}

QSize SnippetDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  const int line = QFontMetrics(option.font).lineSpacing();
  // With a line of 15 this asks for at least 38 in two-line mode and 23 otherwise; a larger height
  // from the base class is kept.
  size.setHeight(std::max(size.height(), (two_lines_ ? 2 : 1) * line + 2 * kPadding));
  return size;
}

}  // namespace kavrel
