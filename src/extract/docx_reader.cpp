// The DOCX reader: the body's paragraphs and tables.
#include "extract/office_readers.h"

#include "extract/office_parts.h"

namespace kavrel {
namespace {

using namespace office;

// The body's paragraphs and its tables' rows. A table row is a uniform
// grid: a cell spanning columns is repeated once per column (at most 64),
// and a cell continuing a vertical merge repeats the one above. The whole
// text has paragraphs and rows in document order; the model's text has the
// paragraphs first.
class DocxHandler : public PartHandler {
 public:
  // The captures are built from cap_, so cap_ must stay declared before them.
  explicit DocxHandler(ReaderOutput& out)
      : out_(out), model_(out), cap_(capture_bytes(out.widest())), paragraph_(cap_), cell_(cap_) {}
  bool saw_body = false;
  void finish() { model_.finish(); }

 private:
  enum class Where { kNone, kBody, kCell };

  // Where the paragraph that holds the innermost element sits, if it is one
  // that is read: a paragraph of the body or of a top-level table's cell.
  Where paragraph_at(std::size_t k) const {
    if (body_depth_ == 0 || up(k) != "p") return Where::kNone;
    // The element itself counts in depth(). With the body at 2, its paragraphs are at 3, and those
    // of a cell at 6, below tbl, tr and tc; a paragraph of a nested table lies deeper and is not
    // read.
    const std::size_t paragraph_depth = depth() - k;
    if (paragraph_depth == body_depth_ + 1) return Where::kBody;
    if (paragraph_depth == body_depth_ + 4 && in_cell_) return Where::kCell;
    return Where::kNone;
  }
  // True when the innermost element is a run of a paragraph that is read.
  bool in_run(std::size_t k) const {
    if (up(k) != "r") return false;
    return paragraph_at(k + 1) != Where::kNone ||
           (up(k + 1) == "hyperlink" && paragraph_at(k + 2) != Where::kNone);
  }

  void add(std::string_view text) { paragraph_.add(text); }

  void open(std::string_view local, const XmlAttributes& a) override {
    if (body_depth_ == 0) {
      // Only a child of the root counts. body_depth_ of 0 doubles as the mark for being outside
      // the body.
      if (local == "body" && depth() == 2) {
        body_depth_ = depth();
        saw_body = true;
      }
      return;
    }
    const std::size_t d = depth();
    if (local == "tbl" && d == body_depth_ + 1) {
      in_table_ = true;
      // Keeps a merge in the first row from taking text out of the previous table.
      above_.clear();
      return;
    }
    if (!in_table_) {
      run_child(local, a);
      return;
    }
    if (local == "tr" && d == body_depth_ + 2) {
      current_.clear();
      current_bytes_ = 0;
      row_.clear();
      column_ = 0;
    } else if (local == "gridBefore" && d == body_depth_ + 4 && up(1) == "trPr") {
      // Columns the row skips at its start still count, or a vertical merge would look up the
      // wrong column in above_.
      column_ = attribute_number(a.local("val"), 0, 64, 0);
    } else if (local == "tc" && d == body_depth_ + 3) {
      in_cell_ = true;
      span_ = 1;
      continues_ = false;
      cell_.clear();
      cell_paragraphs_ = 0;
    } else if (in_cell_ && local == "gridSpan" && d == body_depth_ + 5 && up(1) == "tcPr") {
      span_ = attribute_number(a.local("val"), 1, 64, 1);
    } else if (in_cell_ && local == "vMerge" && d == body_depth_ + 5 && up(1) == "tcPr") {
      const std::string_view val = a.local("val");
      // A vMerge without a value means continue; "restart" begins a new merge and keeps the cell's
      // own text.
      continues_ = val.empty() || val == "continue";
    } else {
      run_child(local, a);
    }
  }

  void run_child(std::string_view local, const XmlAttributes& a) {
    // A tab element also occurs in paragraph properties, where it defines a tab stop; only one
    // directly in a run is a character.
    if (!in_run(1)) return;
    if (local == "tab" || local == "ptab") {
      add("\t");
    } else if (local == "br") {
      const std::string_view type = a.local("type");
      // Page and column breaks add nothing.
      if (type.empty() || type == "textWrapping") add("\n");
    } else if (local == "cr") {
      add("\n");
    } else if (local == "noBreakHyphen") {
      add("-");
    }
  }

  void text(std::string_view data) override {
    if (up(0) == "t" && in_run(1)) add(data);
  }

  void close(std::string_view local) override {
    if (body_depth_ == 0) return;
    const std::size_t d = depth();
    if (local == "body" && d == body_depth_) {
      body_depth_ = 0;
      return;
    }
    if (local == "p") {
      const Where where = paragraph_at(0);
      if (where == Where::kBody) {
        const std::string_view line = paragraph_.stripped();
        if (!line.empty()) {
          model_.paragraph(line);
          out_.content.line(line);
        }
      } else if (where == Where::kCell) {
        // Empty paragraphs count as well, so "a", "" and "b" become "a", a blank line and "b";
        // stripping waits until the cell closes.
        if (cell_paragraphs_++ > 0) cell_.add("\n");
        cell_.add(paragraph_.raw());
      }
      // A paragraph nested inside one that is being read, as in a text box, must not wipe the text
      // gathered so far.
      if (where != Where::kNone) paragraph_.clear();
    } else if (local == "tc" && in_cell_ && d == body_depth_ + 3) {
      in_cell_ = false;
      std::string text;
      if (continues_) {
        // The cell's own text is ignored. The copied text is stored in current_ below, so a merge
        // over three rows hands "A" from the first to the second and from there to the third.
        if (auto it = above_.find(column_); it != above_.end()) text = it->second;
      } else {
        text = cell_.stripped();
      }
      // A cell "A" spanning 2 columns from column 0 gives "A | A", fills columns 0 and 1 and
      // leaves column_ at 2. Empty cells add no separator to row_ but still take up their columns.
      for (long i = 0; i < span_; ++i) {
        if (!text.empty() && row_.size() < cap_) {
          if (!row_.empty()) row_ += " | ";
          row_ += text;
        }
        // Repeated text is bounded per row. A cell past the limit is not stored, and a merge
        // continuing it finds nothing.
        if (current_bytes_ + text.size() <= cap_) {
          current_bytes_ += text.size();
          current_[column_ + i] = text;
        }
      }
      column_ += span_;
    } else if (local == "tr" && d == body_depth_ + 2) {
      if (!row_.empty()) {
        model_.table_row(row_);
        out_.content.line(row_);
      }
      // Done only when the row ends, since its cells still look up the row before. current_ is
      // then set afresh, as a moved-from map has no specified content.
      above_ = std::move(current_);
      current_ = {};
    } else if (local == "tbl" && d == body_depth_ + 1) {
      in_table_ = false;
    }
    // One output being full is not enough to stop, as the other may still need text.
    if (out_.content.full() && model_.full()) stop();
  }

  ReaderOutput& out_;
  ParagraphsThenTables model_;
  std::size_t cap_;
  std::size_t body_depth_ = 0;
  Capture paragraph_;
  bool in_table_ = false;
  bool in_cell_ = false;
  Capture cell_;
  std::size_t cell_paragraphs_ = 0;
  long column_ = 0;
  long span_ = 1;
  bool continues_ = false;
  std::string row_;
  std::map<long, std::string> above_, current_;  // grid column -> cell text
  std::size_t current_bytes_ = 0;
};

}  // namespace

void read_docx(ZipArchive& archive, ReaderOutput& out) {
  const std::string part = main_part(archive, "word/document.xml");
  DocxHandler handler(out);
  require_part(archive, part, handler);
  // Tells a part without a body, which is an error, from an empty body, which just gives no text.
  if (!handler.saw_body) throw std::runtime_error("document has no body");
  handler.finish();
}

bool _read_docx(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "DOCX", out, read_docx);
}

std::string docx_to_text(ZipArchive& archive) { return model_text(archive, read_docx); }

std::string _extract_docx(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  // The path converts to a DocumentFile, which opens it for this call. The result is not looked
  // at: after a failure the caller gets whatever text out holds.
  _read_docx(path, out);
  return out.text.take();
}

}  // namespace kavrel
