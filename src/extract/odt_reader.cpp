// The ODT reader: paragraphs, headings and tables of content.xml.
#include "extract/office_readers.h"

#include "extract/office_parts.h"

namespace kavrel {
namespace {

using namespace office;

// Every paragraph and heading (text:p, text:h) in document order, those in
// table cells included, each with its spans and nested elements; a
// paragraph nested in another (a note's body) comes after the one that
// holds it. The model's text then repeats every table row by row: the cells'
// paragraphs joined with a space, cells with " | ", nested tables after the
// table that holds them. The whole text has the paragraphs alone.
class OdtHandler : public PartHandler {
 public:
  explicit OdtHandler(ReaderOutput& out)
      : out_(out), cap_(capture_bytes(out.widest())), held_(cap_), tables_(out.text.limit()) {}
  void finish() {
    if (tables_.started()) out_.text.line(tables_.text());
  }

 private:
  struct Paragraph {
    Capture text;
    std::size_t held_at;  // where its line goes among the held lines
    std::size_t cell_at;  // where its text goes among its cell's texts
  };
  struct Table {
    std::vector<std::string> rows;   // its own rows
    std::vector<std::string> after;  // the rows of the tables nested in it
  };
  struct Cell {
    std::vector<std::string> texts;
    std::size_t bytes = 0;
  };

  static bool is_paragraph(std::string_view local) { return local == "p" || local == "h"; }

  // Paragraphs nest, and each open one keeps the text of those inside it:
  // what they hold together stays within one budget for the document, or a
  // few hundred bytes of nested paragraphs would copy each piece of text
  // once per level.
  void add(std::string_view piece) {
    for (auto& paragraph : paragraphs_) {
      if (open_bytes_ >= cap_) return;
      const std::size_t before = paragraph.text.raw().size();
      paragraph.text.add(piece.substr(0, cap_ - open_bytes_));
      open_bytes_ += paragraph.text.raw().size() - before;
    }
  }

  void open(std::string_view local, const XmlAttributes& a) override {
    if (is_paragraph(local)) {
      paragraphs_.push_back({Capture(cap_), held_.size(), cells_.empty() ? 0 : cells_.back().texts.size()});
    } else if (!paragraphs_.empty() && local == "line-break") {
      add("\n");
    } else if (!paragraphs_.empty() && local == "tab") {
      add("\t");
    } else if (!paragraphs_.empty() && local == "s") {
      const long n = attribute_number(a.local("c"), 0, 1000, 1);
      add(std::string(static_cast<std::size_t>(n), ' '));
    } else if (local == "table") {
      tables_open_.push_back({});
    } else if (local == "table-row" && !tables_open_.empty()) {
      rows_.push_back({depth(), {}});
    } else if (local == "table-cell" && !rows_.empty() && rows_.back().depth + 1 == depth()) {
      cells_.push_back({});
      cell_depths_.push_back(depth());
    }
  }

  void text(std::string_view data) override {
    if (!paragraphs_.empty()) add(data);
  }

  void close(std::string_view local) override {
    if (is_paragraph(local) && !paragraphs_.empty()) {
      Paragraph paragraph = std::move(paragraphs_.back());
      paragraphs_.pop_back();
      open_bytes_ -= std::min(open_bytes_, paragraph.text.raw().size());
      const std::string_view line = paragraph.text.stripped();
      if (!line.empty()) held_.insert(paragraph.held_at, std::string(line));
      if (paragraphs_.empty()) {
        for (const auto& held : held_.take()) {
          out_.text.line(held);
          out_.content.line(held);
        }
      }
      if (!cells_.empty() && in_cells_ + line.size() + 1 <= cap_) {
        Cell& cell = cells_.back();
        cell.bytes += line.size() + 1;
        in_cells_ += line.size() + 1;
        cell.texts.insert(
            cell.texts.begin() + static_cast<std::ptrdiff_t>(std::min(paragraph.cell_at, cell.texts.size())),
            std::string(line));
      }
    } else if (local == "table-cell" && !cell_depths_.empty() && cell_depths_.back() == depth()) {
      std::string joined;
      for (std::size_t i = 0; i < cells_.back().texts.size(); ++i) {
        if (i) joined += ' ';
        joined += cells_.back().texts[i];
      }
      const std::string_view text = strip(joined);
      const bool had_paragraphs = !cells_.back().texts.empty();
      in_cells_ -= std::min(in_cells_, cells_.back().bytes);
      cells_.pop_back();
      cell_depths_.pop_back();
      if (!text.empty() && !rows_.empty()) {
        Row& row = rows_.back();
        if (in_cells_ < cap_) {
          const std::size_t before = row.line.size();
          if (!row.line.empty()) row.line += " | ";
          row.line += text;
          in_cells_ += row.line.size() - before;
        }
      }
      // A closing paragraph reaches only the innermost cell; a nested cell
      // passes its paragraphs on to the cell that holds its table.
      if (had_paragraphs && !cells_.empty() && in_cells_ + joined.size() + 1 <= cap_) {
        Cell& outer = cells_.back();
        outer.bytes += joined.size() + 1;
        in_cells_ += joined.size() + 1;
        outer.texts.push_back(joined);
      }
    } else if (local == "table-row" && !rows_.empty() && rows_.back().depth == depth()) {
      Row row = std::move(rows_.back());
      rows_.pop_back();
      in_cells_ -= std::min(in_cells_, row.line.size());
      if (!row.line.empty() && !tables_open_.empty() && bytes_ + row.line.size() <= cap_) {
        bytes_ += row.line.size() + 1;
        tables_open_.back().rows.push_back(std::move(row.line));
      }
    } else if (local == "table" && !tables_open_.empty()) {
      Table table = std::move(tables_open_.back());
      tables_open_.pop_back();
      auto& target = tables_open_.empty() ? finished_ : tables_open_.back().after;
      for (auto& row : table.rows) target.push_back(std::move(row));
      for (auto& row : table.after) target.push_back(std::move(row));
      if (tables_open_.empty()) {
        for (const auto& row : finished_) tables_.line(row);
        finished_.clear();
      }
    }
    if (paragraphs_.empty() && out_.full()) stop();
  }

  struct Row {
    std::size_t depth;
    std::string line;
  };

  ReaderOutput& out_;
  std::size_t cap_;
  std::vector<Paragraph> paragraphs_;
  std::size_t open_bytes_ = 0;  // held by the open paragraphs together
  HeldLines held_;
  std::vector<Table> tables_open_;
  std::vector<std::string> finished_;
  std::vector<Row> rows_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> cell_depths_;
  // Tables nest in cells, and every open cell and row keeps the text of
  // those inside it: what they hold together stays within one budget for
  // the document, like the open paragraphs, or a few kilobytes of nested
  // tables would hold a full budget of text once per level.
  std::size_t in_cells_ = 0;
  std::size_t bytes_ = 0;
  BoundedWriter tables_;
};

}  // namespace

void read_odt(ZipArchive& archive, ReaderOutput& out) {
  OdtHandler handler(out);
  require_part(archive, "content.xml", handler);
  handler.finish();
}

bool _read_odt(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "ODT", out, read_odt);
}

std::string odt_to_text(ZipArchive& archive) { return model_text(archive, read_odt); }

std::string _extract_odt(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_odt(path, out);
  return out.text.take();
}

}  // namespace kavrel
