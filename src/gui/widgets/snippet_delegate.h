#pragma once
// Draws the Results tree's Summary cells: the file's summary on the first
// line and, when the file's text matched the query, the snippet on the
// second with the matched words in bold. A file still waiting for the model
// shows that state where its summary would be. Every row gets the same
// height (two lines while any row of the tree has a snippet, else one), so
// the tree keeps its uniform rows.
//
// GUI thread only.

#include <QString>
#include <QStyledItemDelegate>

namespace kavrel {

// Item data roles of the Summary column.
inline constexpr int SNIPPET_ROLE = Qt::UserRole + 1;  // QString, matches between the content index's marks
inline constexpr int WAITING_ROLE = Qt::UserRole + 2;  // bool

// The label a file waiting for the model shows instead of an empty summary.
inline constexpr char WAITING_FOR_MODEL[] = "Waiting for the model";

// Text with the content index's match marks as HTML: escaped, matches in <b>.
QString marked_text_html(const QString& marked);
// The same text without its marks.
QString marked_text_plain(const QString& marked);
// Every run of white space (line breaks included) as one space; marks are kept.
QString folded_whitespace(const QString& text);

class SnippetDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit SnippetDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

  // Two lines per row when true; the panel sets it for each fill.
  void set_two_lines(bool two_lines) { two_lines_ = two_lines; }
  bool two_lines() const { return two_lines_; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  bool two_lines_ = false;
};

}  // namespace kavrel
