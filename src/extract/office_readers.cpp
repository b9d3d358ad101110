/*
 * Turns DOCX, ODT, XLSX and PPTX archives into text with streaming XML handlers, without building
 * a document tree. Each reader finds its main part, feeds it through a handler derived from
 * PartHandler, and the handler picks out text by element names and depths. The output has two
 * sides: out.text, the model's text, and out.content, the whole text, each with its own limit, and
 * handlers stop the parse early once neither can take more. Handlers that hold rows or tables back
 * need finish() after the part has been streamed. The readers throw on a broken document;
 * guarded() turns that into a log entry, a reset output and false, while the *_to_text functions
 * let it pass to the caller.
 */
#include "extract/office_readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "extract/extractor.h"
#include "extract/text_codec.h"
#include "extract/xml_stream.h"
#include "extract/zip_archive.h"

namespace kavrel {
namespace {

// Relationships, sheets and slides listed by one part. Real documents have a
// few hundred at most; a forged part must not make a list of millions.
constexpr std::size_t kMaxListed = 100000;

// ------------------------------------------------------------ XML parts ---

// A handler that knows the local names of the open elements.
class PartHandler : public XmlHandler {
 public:
  // Points at a local of stream_part and is set only while that function runs, so stop() may be
  // called only from inside a callback.
  XmlStream* stream = nullptr;

  // The name is pushed before open() runs, so inside open() up(0) is the new element itself and
  // depth() already counts it. The root element has depth 1.
  void start_element(std::string_view name, const XmlAttributes& attributes) final {
    names_.emplace_back(xml_local_name(name));
    open(names_.back(), attributes);
  }
  // The name is popped after close() has run, so close() sees the same depth() and up() as the
  // matching open() did. Handlers rely on this to pair the two by depth.
  void end_element(std::string_view) final {
    close(names_.back());
    names_.pop_back();
  }
  void text(std::string_view) override {}

 protected:
  virtual void open(std::string_view local, const XmlAttributes& attributes) = 0;
  virtual void close(std::string_view local) = 0;

  // The local name k levels above the innermost open element (0: itself).
  std::string_view up(std::size_t k) const {
    // Asking for a level above the root gives an empty view, so comparing it with an element name
    // simply fails and callers need no depth check first.
    return k < names_.size() ? std::string_view(names_[names_.size() - 1 - k]) : std::string_view();
  }
  std::size_t depth() const { return names_.size(); }
  void stop() { stream->stop(); }

 private:
  std::vector<std::string> names_;
};

// Streams one part through handler; false when the archive has no such part.
bool stream_part(ZipArchive& archive, std::string_view name, PartHandler& handler) {
  const ZipArchive::Entry* entry = archive.find(name);
  if (!entry) return false;
  XmlStream stream(handler, std::string(name));
  handler.stream = &stream;
  // Becomes false once feed() reports that the parse has ended early. The callback hands the same
  // value to the archive, and the closing feed below is skipped, since a stopped parse has no end
  // to check.
  bool more = true;
  archive.stream(*entry, [&](std::string_view piece) {
    more = stream.feed(piece, false);
    return more;
  });
  if (more) stream.feed({}, true);
  // The stream dies with this call while the handler lives on, so the pointer must not stay
  // behind.
  handler.stream = nullptr;
  return true;
}

// For parts a document cannot be read without. Optional ones, such as styles or relationships,
// call stream_part directly and ignore its result.
void require_part(ZipArchive& archive, std::string_view name, PartHandler& handler) {
  if (!stream_part(archive, name, handler)) throw std::runtime_error(fmt::format("missing part {}", name));
}

// The relationship id of an element (r:id), not a plain id attribute.
std::string relationship_id(const XmlAttributes& attributes) {
  std::string id;
  attributes.each([&](std::string_view name, std::string_view value) {
    // The colon test tells the two ids of a slide entry apart: with id="256" r:id="rId2" the plain
    // id is passed over and "rId2" is returned. The first prefixed id that is not empty wins.
    if (id.empty() && name.find(':') != std::string_view::npos && xml_local_name(name) == "id") id = value;
  });
  return id;
}

// ------------------------------------------------------ relationships ----

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// "word/document.xml" gives "word/_rels/document.xml.rels". An empty part name gives
// "_rels/.rels", which holds the relationships of the package itself.
std::string rels_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

class RelationshipsHandler : public PartHandler {
 public:
  // The package itself has no part name, so its targets are resolved against a name that has no
  // folder.
  RelationshipsHandler(std::string_view part, std::unordered_map<std::string, Relationship>& out)
      : source_(part.empty() ? std::string_view("x") : part), out_(out) {}

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    if (local != "Relationship" || depth() != 2) return;
    // An external target lies outside the archive and names no part. Its id stays out of the map,
    // so a later lookup of it fails like that of an unknown id.
    if (a.exact("TargetMode") == "External") return;
    if (out_.size() >= kMaxListed) throw std::runtime_error("too many relationships");
    // A repeated Id replaces the earlier entry.
    out_[std::string(a.exact("Id"))] = {std::string(a.exact("Type")),
                                        resolve_part_target(source_, a.exact("Target"))};
  }
  void close(std::string_view) override {}

  std::string source_;
  std::unordered_map<std::string, Relationship>& out_;
};

// A part without a relationships file gives an empty map, not an error. Callers decide whether a
// missing id matters.
std::unordered_map<std::string, Relationship> load_relationships(ZipArchive& archive, std::string_view part) {
  std::unordered_map<std::string, Relationship> out;
  RelationshipsHandler handler(part, out);
  stream_part(archive, rels_name(part), handler);
  return out;
}

// Used on relationship types, which are long URIs. Their beginnings differ between the
// transitional and strict forms of the Office formats, while the last segment stays the same.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Asks the package's relationships for the main part and falls back to the usual name when none
// has that type, so a renamed main part is still found.
std::string main_part(ZipArchive& archive, std::string_view fallback) {
  for (const auto& [id, rel] : load_relationships(archive, ""))
    if (ends_with(rel.type, "/officeDocument")) return rel.target;
  return std::string(fallback);
}

// Reads the leading digits and ignores what follows them, so "12pt" gives 12. Empty, non-numeric
// or overflowing text gives otherwise, which is returned as it is; only a parsed number is clamped
// to the range.
long attribute_number(std::string_view text, long low, long high, long otherwise) {
  long value = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return otherwise;
  return std::clamp(value, low, high);
}

// Lines kept aside within a budget of bytes (the model's tables, which come
// after the paragraphs, or lines that must wait for an enclosing one).
class HeldLines {
 public:
  explicit HeldLines(std::size_t budget) : budget_(budget) {}
  void insert(std::size_t at, std::string line) {
    // A line that does not fit is dropped whole, and a shorter one after it may still get in.
    if (used_ + line.size() > budget_) return;
    // The extra byte makes even very short lines use up the budget, which bounds their number too.
    used_ += line.size() + 1;
    // A position past the end appends.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(at, lines_.size())), std::move(line));
  }
  void add(std::string line) { insert(lines_.size(), std::move(line)); }
  std::size_t size() const { return lines_.size(); }
  // Hands the lines over and gives the whole budget back, so the same object can collect the next
  // group.
  std::vector<std::string> take() {
    used_ = 0;
    return std::move(lines_);
  }
  bool full() const { return used_ >= budget_; }

 private:
  std::size_t budget_;
  std::size_t used_ = 0;
  std::vector<std::string> lines_;
};

// The model's text of a document whose tables follow its paragraphs: the
// paragraphs as they come, the tables' rows held until the end.
class ParagraphsThenTables {
 public:
  explicit ParagraphsThenTables(ReaderOutput& out) : out_(out), tables_(out.text.limit()) {}
  void paragraph(std::string_view line) { out_.text.line(line); }
  void table_row(std::string_view line) { tables_.line(line); }
  // Must be called once, after the last row. Until then the table rows are only in tables_ and
  // have not reached the output.
  void finish() {
    if (tables_.started()) out_.text.line(tables_.text());
  }
  // Nothing more can change the model's text.
  bool full() const { return out_.text.full(); }

 private:
  ReaderOutput& out_;
  BoundedWriter tables_;
};

// ------------------------------------------------------ cell values ----

enum class CellFormat { kPlain, kDate, kDuration };

CellFormat classify_format_code(std::string_view code) {
  // Only the first section counts, the one for positive numbers: "0.00;[Red]-0.00" is judged as
  // "0.00".
  code = code.substr(0, code.find(';'));
  const std::string folded = ascii_lower(code);
  // Elapsed-time formats ([h]:mm:ss, [mm]:ss) are durations.
  if (folded.rfind("[h]", 0) == 0 || folded.rfind("[hh]", 0) == 0 || folded.rfind("[m]", 0) == 0 ||
      folded.rfind("[mm]", 0) == 0)
    return CellFormat::kDuration;
  // Quoted literals, escaped characters and bracketed parts (colours,
  // locales, conditions) are not date letters.
  std::string bare;
  // Collects what is left once the literals are gone. "[$-409]d-mmm-yy" leaves "d-mmm-yy", a date,
  // while a quoted "days" after a 0 leaves only the digit and is plain. An unclosed quote or
  // bracket ends the scan with what was gathered so far.
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c == '"') {
      const std::size_t end = folded.find('"', i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Each of these three takes the next character as its argument: an escaped literal, a space
      // of that width, or a fill character. That character is skipped with it.
      ++i;
    } else if (c == '[') {
      const std::size_t end = folded.find(']', i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else {
      bare += c;
    }
  }
  // One date or time letter is enough. "general" holds none of the five, so the General format
  // stays plain.
  return bare.find_first_of("dmyhs") != std::string::npos ? CellFormat::kDate : CellFormat::kPlain;
}

// Format ids that spreadsheets use without defining them in the styles part. StylesHandler looks
// here only when the workbook gives no code of its own for the id.
CellFormat builtin_format(long id) {
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) return CellFormat::kDate;
  if (id == 46) return CellFormat::kDuration;
  return CellFormat::kPlain;
}

// Calendar date from a count of days since 0001-01-01 (day 0).
void civil_from_ordinal(long long days, int& y, unsigned& m, unsigned& d) {
  // Days since 1970-01-01, then the usual civil-from-days conversion.
  long long z = days - 719162 + 719468;
  // z counts days from 0000-03-01, and an era is 400 years or 146097 days. The shift for negative
  // z makes the division round down, so the day within the era is never negative.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365. For 2024-01-01, z is 739191,
  // the era 5 and the day of the era 8706, which gives year 23 of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Day of a year that starts on 1 March, which puts the leap day last, where it shifts no other
  // month. The example goes on with 8706 - 8400 = 306.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, each five months have 153 days, so months follow from one linear formula. Day
  // 306 gives month 10 counted from March, which is January, and the next line gives day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the year before, so they add
  // one: 23 + 2000 + 1 = 2024.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Expects 0 to 86399999, less than one day. The fraction is printed with six digits and only when
// it is not zero: 45296789 gives "12:34:56.789000".
std::string clock_text(long long milliseconds_of_day) {
  const long long micro = (milliseconds_of_day % 1000) * 1000;
  long long seconds = milliseconds_of_day / 1000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  if (micro) out += fmt::format(".{:06}", micro);
  return out;
}

// A serial date-time number as text: a date and time, or a time of day for
// values in [0, 1).
std::string serial_date_text(double value, bool date1904) {
  // The range check comes before the casts to integers, which would be undefined for a number too
  // large, infinite or not a number.
  if (!std::isfinite(value) || std::fabs(value) > 3e6) return "#VALUE!";
  double day = std::floor(value);
  const double fraction = value - day;
  // Rounding can reach the full 86400000 when the fraction is just below one. Such a value is not
  // taken as a time of day below, and the carry moves it to midnight of the next day.
  long long ms = std::llround(fraction * 86400.0 * 1000.0);
  if (value >= 0 && value < 1 && ms < 86400000LL) return clock_text(ms);
  // Serial 1 has to give 1900-01-01, two days after the 1899-12-30 epoch, so low serials need one
  // day more. From 61 on, which gives 1900-03-01, the epoch fits without it.
  if (!date1904 && value > 0 && value < 60) day += 1;  // the 1900 leap-year bug
  if (ms >= 86400000LL) {
    day += 1;
    ms -= 86400000LL;
  }
  // Epochs as ordinals from 0001-01-01: 1899-12-30 and 1904-01-01.
  const long long ordinal = (date1904 ? 695055LL : 693593LL) + static_cast<long long>(day);
  // The bounds are 0001-01-01 and 9999-12-31, which keeps the year within four digits.
  if (ordinal < 0 || ordinal > 3652058LL) return "#VALUE!";
  int y;
  unsigned m, d;
  civil_from_ordinal(ordinal, y, m, d);
  // With the 1900 epoch, 45292.5 becomes ordinal 738885 and half a day, and prints as "2024-01-01
  // 12:00:00".
  return fmt::format("{:04}-{:02}-{:02} {}", y, m, d, clock_text(ms));
}

std::string duration_text(double days) {
  // A billion days in milliseconds is 8.64e16, which still fits a long long, so the rounding below
  // cannot overflow.
  if (!std::isfinite(days) || std::fabs(days) > 1e9) return "#VALUE!";
  const long long total_ms = std::llround(days * 86400000.0);
  // Rounds down for negative values too, so the rest is always between zero and one day. -0.25 is
  // -21600000 ms, which gives -1 whole day and 64800000 ms left: "-1 day, 18:00:00".
  long long whole_days = total_ms >= 0 ? total_ms / 86400000LL : -((-total_ms + 86399999LL) / 86400000LL);
  const long long rest = total_ms - whole_days * 86400000LL;
  std::string out;
  if (whole_days) out = fmt::format("{} day{}, ", whole_days, std::llabs(whole_days) == 1 ? "" : "s");
  std::string clock = clock_text(rest);
  // Hours lose their leading zero here, unlike in a date: 1.5 hours print as "1:30:00".
  if (clock[0] == '0' && clock[1] != ':') clock.erase(0, 1);
  return out + clock;
}

// Cell number text: integers as written, fractions in their shortest form.
std::string number_text(std::string_view raw, bool& is_number, double& value) {
  is_number = false;
  // A point or an exponent sends the text through a double. Everything else is handled as a string
  // of digits, so long integers keep each digit.
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    const std::string s(raw);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    // Trailing characters mean the text is no number. It is returned unchanged with is_number
    // false, and no date format is applied to it.
    if (end == s.c_str() || *end) return s;
    is_number = true;
    return format_double(value);
  }
  std::string_view digits = raw;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::string(raw);
  is_number = true;
  // The value serves only date and duration formats. The text is built from the digits, so it
  // stays exact where a double would have to round.
  value = std::strtod(std::string(raw).c_str(), nullptr);
  // Drops leading zeros but keeps the last digit: "007" becomes "7" and "000" becomes "0".
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // A plus sign is dropped, and so is the minus of a zero: "-0" gives "0".
  return (negative && digits != "0" ? "-" : "") + std::string(digits);
}

// "B12" -> 2; 0 when there are no letters.
long column_of(std::string_view reference) {
  // Base 26 with digits 1 to 26 and no zero: "AB12" is 1 * 26 + 2 = 28. The first character that
  // is not a letter ends it.
  long column = 0;
  for (const char c : reference) {
    if (c >= 'A' && c <= 'Z') {
      column = column * 26 + (c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      column = column * 26 + (c - 'a' + 1);
    } else {
      break;
    }
    // Checked after each letter, so a long run of letters cannot overflow. The result 0 is the
    // same as for no letters, and the sheet then counts on from the previous cell.
    if (column > 1'000'000) return 0;
  }
  return column;
}

// ------------------------------------------------------------- DOCX ----

// The body's paragraphs and its tables' rows. A table row is a uniform
// grid: a cell spanning columns is repeated once per column (at most 64),
// and a cell continuing a vertical merge repeats the one above. The whole
// text has paragraphs and rows in document order; the model's text has the
// paragraphs first.
class DocxHandler : public PartHandler {
 public:
  explicit DocxHandler(ReaderOutput& out)
      : out_(out), model_(out), cap_(capture_bytes(out.widest())), paragraph_(cap_), cell_(cap_) {}
  bool saw_body = false;
  // Writes the held table rows after the paragraphs in the model's text, so it has to follow the
  // streaming of the part.
  void finish() { model_.finish(); }

 private:
  enum class Where { kNone, kBody, kCell };

  // Where the paragraph that holds the innermost element sits, if it is one
  // that is read: a paragraph of the body or of a top-level table's cell.
  Where paragraph_at(std::size_t k) const {
    // k says how many levels above the innermost element the paragraph is expected to be.
    if (body_depth_ == 0 || up(k) != "p") return Where::kNone;
    const std::size_t paragraph_depth = depth() - k;
    if (paragraph_depth == body_depth_ + 1) return Where::kBody;
    // Table, row, cell and paragraph are the four levels below the body. With the body at depth 2,
    // a body paragraph is at 3 and a cell paragraph at 6; a paragraph of a table inside a cell
    // lies deeper and is not read.
    if (paragraph_depth == body_depth_ + 4 && in_cell_) return Where::kCell;
    return Where::kNone;
  }
  // True when the innermost element is a run of a paragraph that is read.
  bool in_run(std::size_t k) const {
    // A run counts directly under its paragraph or with one hyperlink in between.
    if (up(k) != "r") return false;
    return paragraph_at(k + 1) != Where::kNone ||
           (up(k + 1) == "hyperlink" && paragraph_at(k + 2) != Where::kNone);
  }

  void add(std::string_view text) { paragraph_.add(text); }

  void open(std::string_view local, const XmlAttributes& a) override {
    if (body_depth_ == 0) {
      // Until the body opens nothing else is looked at, and body_depth_ of 0 stands for being
      // outside it. The other depth tests are relative to this value.
      if (local == "body" && depth() == 2) {
        body_depth_ = depth();
        saw_body = true;
      }
      return;
    }
    const std::size_t d = depth();
    if (local == "tbl" && d == body_depth_ + 1) {
      in_table_ = true;
      // A vertical merge must not pick up text from the last row of the table before.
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
      // Columns the row leaves out at its start. Counting them keeps column_ in step with the
      // grid, so a merged cell finds the right one above.
      column_ = attribute_number(a.local("val"), 0, 64, 0);
    } else if (local == "tc" && d == body_depth_ + 3) {
      in_cell_ = true;
      span_ = 1;
      continues_ = false;
      cell_.clear();
      cell_paragraphs_ = 0;
    } else if (in_cell_ && local == "gridSpan" && d == body_depth_ + 5 && up(1) == "tcPr") {
      // The upper bound matters because the text is repeated once per spanned column.
      span_ = attribute_number(a.local("val"), 1, 64, 1);
    } else if (in_cell_ && local == "vMerge" && d == body_depth_ + 5 && up(1) == "tcPr") {
      const std::string_view val = a.local("val");
      // A vMerge without a value means that the merge continues. "restart" begins a new merged
      // cell, which is read like any other.
      continues_ = val.empty() || val == "continue";
    } else {
      run_child(local, a);
    }
  }

  void run_child(std::string_view local, const XmlAttributes& a) {
    // Called while the child itself is the innermost element, so the run is one level up.
    if (!in_run(1)) return;
    if (local == "tab" || local == "ptab") {
      add("\t");
    } else if (local == "br") {
      const std::string_view type = a.local("type");
      // Page and column breaks have a type of their own and add nothing.
      if (type.empty() || type == "textWrapping") add("\n");
    } else if (local == "cr") {
      add("\n");
    } else if (local == "noBreakHyphen") {
      add("-");
    }
  }

  void text(std::string_view data) override {
    // Only t elements count, so deleted text and field instructions, which have other names within
    // a run, stay out.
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
        // Counts paragraphs, not text, so an empty paragraph inside a cell still leaves its line
        // break. Those at the cell's ends go when the cell is stripped.
        if (cell_paragraphs_++ > 0) cell_.add("\n");
        cell_.add(paragraph_.raw());
      }
      // A paragraph that is not read, such as one in a text box, leaves the capture alone, because
      // it may sit inside a paragraph that is still being gathered.
      if (where != Where::kNone) paragraph_.clear();
    } else if (local == "tc" && in_cell_ && d == body_depth_ + 3) {
      in_cell_ = false;
      std::string text;
      // A continuing cell's own content is ignored. It repeats what the row above has at the same
      // first column, or stays empty when nothing was stored there.
      if (continues_) {
        if (auto it = above_.find(column_); it != above_.end()) text = it->second;
      } else {
        text = cell_.stripped();
      }
      // With a span of 3 the text "A" gives "A | A | A", and each of the three columns is stored
      // for a merge in the next row.
      for (long i = 0; i < span_; ++i) {
        if (!text.empty() && row_.size() < cap_) {
          if (!row_.empty()) row_ += " | ";
          row_ += text;
        }
        // What is kept for the next row has a budget of its own. A column past it is not stored,
        // and a merge that continues there reads as empty.
        if (current_bytes_ + text.size() <= cap_) {
          current_bytes_ += text.size();
          current_[column_ + i] = text;
        }
      }
      // Moves on even when the cell is empty, so that later cells keep their grid positions.
      column_ += span_;
    } else if (local == "tr" && d == body_depth_ + 2) {
      if (!row_.empty()) {
        model_.table_row(row_);
        out_.content.line(row_);
      }
      // The stored row already includes repeated merge text, so a merge over many rows is handed
      // down one row at a time.
      above_ = std::move(current_);
      current_ = {};
    } else if (local == "tbl" && d == body_depth_ + 1) {
      in_table_ = false;
    }
    // Both sides must be full, as the whole text may still take lines when the model's text
    // cannot, and the other way round.
    if (out_.content.full() && model_.full()) stop();
  }

  ReaderOutput& out_;
  ParagraphsThenTables model_;
  // Declared before paragraph_ and cell_, which are built from it; members are initialised in the
  // order of declaration.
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

// ------------------------------------------------------------- ODT -----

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
  // Adds the table rows after the paragraphs; without it they never reach the model's text.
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
    // A piece goes to each open paragraph, since an outer one includes the text of those nested in
    // it. The loop starts at the outermost, which gets the rest of the budget first.
    for (auto& paragraph : paragraphs_) {
      if (open_bytes_ >= cap_) return;
      const std::size_t before = paragraph.text.raw().size();
      paragraph.text.add(piece.substr(0, cap_ - open_bytes_));
      // Counts what the capture really kept, which can be less than what it was given.
      open_bytes_ += paragraph.text.raw().size() - before;
    }
  }

  void open(std::string_view local, const XmlAttributes& a) override {
    if (is_paragraph(local)) {
      // Nested paragraphs close before the one that holds them, so the places are noted at
      // opening. A paragraph opened at 0 whose note is then held at 0 inserts its own line at 0
      // and so ends up before the note.
      paragraphs_.push_back({Capture(cap_), held_.size(), cells_.empty() ? 0 : cells_.back().texts.size()});
    } else if (!paragraphs_.empty() && local == "line-break") {
      add("\n");
    } else if (!paragraphs_.empty() && local == "tab") {
      add("\t");
    } else if (!paragraphs_.empty() && local == "s") {
      // One element stands for a run of spaces; without a count it is a single one. The bound
      // keeps a large count from building a huge string.
      const long n = attribute_number(a.local("c"), 0, 1000, 1);
      add(std::string(static_cast<std::size_t>(n), ' '));
    } else if (local == "table") {
      tables_open_.push_back({});
    } else if (local == "table-row" && !tables_open_.empty()) {
      // The depth lets a cell check that it is a direct child of this row, and lets the row
      // recognise its own closing tag.
      rows_.push_back({depth(), {}});
    } else if (local == "table-cell" && !rows_.empty() && rows_.back().depth + 1 == depth()) {
      // Cells covered by a spanning neighbour have another element name and so add nothing to the
      // row.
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
      // The text leaves the set of open paragraphs, so its share of their budget is given back.
      open_bytes_ -= std::min(open_bytes_, paragraph.text.raw().size());
      const std::string_view line = paragraph.text.stripped();
      if (!line.empty()) held_.insert(paragraph.held_at, std::string(line));
      // Lines are written only when the outermost paragraph closes, because until then its own
      // line, which goes first, is not known.
      if (paragraphs_.empty()) {
        for (const auto& held : held_.take()) {
          out_.text.line(held);
          out_.content.line(held);
        }
      }
      // The paragraph's text is also kept for its cell. The extra byte charges empty texts too, so
      // a cell full of empty paragraphs still meets the limit.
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
      // The cell's texts are about to be dropped and give back their bytes before the row takes
      // the joined text on its own account.
      in_cells_ -= std::min(in_cells_, cells_.back().bytes);
      cells_.pop_back();
      cell_depths_.pop_back();
      if (!text.empty() && !rows_.empty()) {
        Row& row = rows_.back();
        if (in_cells_ < cap_) {
          const std::size_t before = row.line.size();
          if (!row.line.empty()) row.line += " | ";
          row.line += text;
          // Charges the separator along with the text, and the row gives the same total back when
          // it closes.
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
      // The line moves from the budget of open cells and rows to bytes_, which only grows and
      // bounds the stored rows of the whole document.
      in_cells_ -= std::min(in_cells_, row.line.size());
      if (!row.line.empty() && !tables_open_.empty() && bytes_ + row.line.size() <= cap_) {
        bytes_ += row.line.size() + 1;
        tables_open_.back().rows.push_back(std::move(row.line));
      }
    } else if (local == "table" && !tables_open_.empty()) {
      Table table = std::move(tables_open_.back());
      tables_open_.pop_back();
      // Rows of a nested table wait in the table that holds it. The table's own rows are moved
      // first and the nested ones after them, and this order is kept at each level.
      auto& target = tables_open_.empty() ? finished_ : tables_open_.back().after;
      for (auto& row : table.rows) target.push_back(std::move(row));
      for (auto& row : table.after) target.push_back(std::move(row));
      // Only at the end of the outermost table is the order final, so the rows are written then.
      if (tables_open_.empty()) {
        for (const auto& row : finished_) tables_.line(row);
        finished_.clear();
      }
    }
    // An open paragraph still has lines to write, so the parse goes on until it closes.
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

// ------------------------------------------------------------- XLSX ----

// The shared strings, each kept to what a text can use, in one buffer: a
// cell refers to its string, it never holds a copy of a long one.
class SharedStrings : public PartHandler {
 public:
  // Past this the remaining strings read as empty.
  static constexpr std::size_t kMaxBytes = 32u << 20;
  static constexpr std::size_t kMaxStrings = 4u << 20;

  explicit SharedStrings(std::size_t cap) : cap_(cap) {}

  // An index past the end gives an empty view. The view points into buffer_, so it is valid only
  // once the strings have been read and while this object lives.
  std::string_view at(std::size_t index) const {
    if (index >= ends_.size()) return {};
    // Only the ends are stored; a string begins where the one before it ends.
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(buffer_).substr(begin, ends_[index] - begin);
  }

 private:
  void open(std::string_view local, const XmlAttributes&) override {
    if (local == "si" && depth() == 2) raw_.clear();
  }
  void text(std::string_view data) override {
    if (up(0) != "t") return;
    // Takes the string's own text and the text of its formatted runs. Other text in the entry,
    // such as phonetic guides, does not match these paths.
    if ((depth() == 3 && up(1) == "si") || (depth() == 4 && up(1) == "r" && up(2) == "si")) raw_add(data);
  }
  void close(std::string_view local) override {
    if (local != "si" || depth() != 2) return;
    if (ends_.size() >= kMaxStrings) return;
    // A string that does not fit adds no text but still gets an end, so it reads as empty and the
    // indexes of later strings stay right.
    if (buffer_.size() + raw_.size() <= kMaxBytes) buffer_ += raw_;
    // 32 bits are enough, as the buffer never exceeds kMaxBytes.
    ends_.push_back(static_cast<std::uint32_t>(buffer_.size()));
    raw_.clear();
  }
  // Unlike a Capture, a string keeps its white space: a cell strips it.
  void raw_add(std::string_view data) {
    if (raw_.size() < cap_) raw_.append(data.substr(0, cap_ - raw_.size()));
  }

  std::size_t cap_;
  std::string raw_;
  std::string buffer_;
  std::vector<std::uint32_t> ends_;
};

class StylesHandler : public PartHandler {
 public:
  std::vector<CellFormat> styles;  // by cell style index

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    if (depth() != 3) return;
    if (local == "numFmt" && up(1) == "numFmts") {
      // Format codes are classified once here, and cells later look up only the result by style
      // index.
      if (custom_.size() < kMaxListed)
        custom_[attribute_number(a.exact("numFmtId"), 0, 1L << 30, 0)] =
            classify_format_code(a.exact("formatCode"));
    } else if (local == "xf" && up(1) == "cellXfs" && styles.size() < kMaxListed) {
      const long id = attribute_number(a.exact("numFmtId"), 0, 1L << 30, 0);
      // Works in one pass because the numFmts list comes before cellXfs in a styles part. A code
      // given by the workbook wins over the built-in meaning of the same id.
      auto it = custom_.find(id);
      styles.push_back(it != custom_.end() ? it->second : builtin_format(id));
    }
  }
  void close(std::string_view) override {}
  void text(std::string_view) override {}

  std::unordered_map<long, CellFormat> custom_;
};

struct SheetRef {
  std::string name;
  // Relationship id, which read_xlsx turns into the worksheet's part name.
  std::string id;
};

class WorkbookHandler : public PartHandler {
 public:
  std::vector<SheetRef> sheets;
  bool date1904 = false;

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    if (local == "workbookPr" && depth() == 2) {
      const std::string_view value = a.exact("date1904");
      date1904 = value == "1" || value == "true";
    } else if (local == "sheet" && depth() == 3 && up(1) == "sheets") {
      if (sheets.size() >= kMaxListed) throw std::runtime_error("too many sheets");
      sheets.push_back({std::string(a.exact("name")), relationship_id(a)});
    }
  }
  void close(std::string_view) override {}
  void text(std::string_view) override {}
};

struct Workbook {
  // Not owned. It must be set before a sheet is read and outlive the handlers that use it.
  SharedStrings* shared = nullptr;
  std::vector<CellFormat> styles;
  bool date1904 = false;
};

// One worksheet's rows: "Col{n}: {text}" items joined with " | ". The model
// gets the first XLSX_MAX_ROWS non-empty rows and a marker; the whole text
// gets every row. Repeated row numbers in a row merge, a later cell
// replacing an earlier one.
class SheetHandler : public PartHandler {
 public:
  SheetHandler(const Workbook& book, ReaderOutput& out)
      : book_(book), out_(out), cap_(capture_bytes(out.widest())) {}
  // A row is written only when the next one starts, so the last row needs this call.
  void finish() { emit(); }

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    const std::size_t d = depth();
    if (local == "row" && d == 3 && up(1) == "sheetData") {
      // A row without a number follows the one before it.
      const long number =
          a.exact("r").empty() ? previous_ + 1 : attribute_number(a.exact("r"), 0, 1L << 30, 0);
      // The same number again continues the row, and its cells are merged into those already
      // gathered. Another number first writes out the row that was pending.
      if (!have_row_ || number != row_number_) emit();
      have_row_ = true;
      row_number_ = previous_ = number;
      column_ = 0;
    } else if (local == "c" && d == 4 && up(1) == "row") {
      const long at = column_of(a.exact("r"));
      // A cell without a usable reference takes the column after the previous cell.
      column_ = at ? at : column_ + 1;
      type_.assign(a.exact("t"));
      style_ = static_cast<std::size_t>(attribute_number(a.exact("s"), 0, 1L << 30, 0));
      has_value_ = false;
      raw_value_.clear();
      inline_raw_.clear();
    } else if (d == 5 && up(1) == "c" && local == "v") {
      has_value_ = true;
    }
  }

  void text(std::string_view data) override {
    const std::size_t d = depth();
    if (d == 5 && up(0) == "v" && up(1) == "c") {
      if (raw_value_.size() < cap_) raw_value_.append(data.substr(0, cap_ - raw_value_.size()));
    } else if (up(0) == "t" && ((d == 6 && up(1) == "is") || (d == 7 && up(1) == "r" && up(2) == "is"))) {
      if (inline_raw_.size() < cap_) inline_raw_.append(data.substr(0, cap_ - inline_raw_.size()));
    }
  }

  void close(std::string_view local) override {
    if (local == "c" && depth() == 4) {
      std::string text = cell_text();
      raw_value_.clear();
      inline_raw_.clear();
      // When a column comes twice and the later cell is empty, it removes the earlier text, since
      // the later cell replaces it.
      if (text.empty()) {
        if (auto it = cells_.find(column_); it != cells_.end()) {
          bytes_ -= it->second.size();
          cells_.erase(it);
        }
      } else if (bytes_ + text.size() <= cap_) {
        auto& slot = cells_[column_];
        // Replaces the old text's share with the new one; for a new column the slot is empty and
        // takes nothing off.
        bytes_ = bytes_ - slot.size() + text.size();
        slot = std::move(text);
      }
    }
    if (sheet_done() && out_.content.full()) stop();
  }

  std::string cell_text() const {
    if (type_ == "inlineStr") return inline_raw_;
    if (!has_value_) return "";
    const std::string_view raw = raw_value_;
    if (type_ == "s") {
      std::size_t index = 0;
      // A value that is no number gives an empty cell, and so does an index past the list.
      const auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
      if (ec != std::errc()) return "";
      return std::string(book_.shared->at(index));
    }
    if (type_ == "str" || type_ == "e") return std::string(raw);
    if (type_ == "b") return raw == "0" || raw.empty() ? "False" : "True";
    if (type_ == "d") {
      std::string text(raw);
      // An ISO date is only reshaped, not parsed: "2024-01-31T08:30:00Z" becomes "2024-01-31
      // 08:30:00".
      if (!text.empty() && text.back() == 'Z') text.pop_back();
      if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
      return text;
    }
    bool is_number = false;
    double value = 0;
    std::string text = number_text(raw, is_number, value);
    if (!is_number) return text;
    // A style index without an entry, as when the workbook has no styles part, falls back to the
    // plain number.
    const CellFormat format = style_ < book_.styles.size() ? book_.styles[style_] : CellFormat::kPlain;
    if (format == CellFormat::kDate) return serial_date_text(value, book_.date1904);
    if (format == CellFormat::kDuration) return duration_text(value);
    return text;
  }

  bool sheet_done() const { return marked_ || out_.text.full(); }

  void emit() {
    // Rows without text are neither written nor counted towards the row limit.
    if (cells_.empty()) return;
    std::string line;
    // The map is ordered by column, so the line runs left to right even if the cells came in
    // another order. Texts in columns 1 and 3 give "Col1: a | Col3: b".
    for (const auto& [column, text] : cells_) {
      const std::string_view stripped = strip(text);
      if (stripped.empty() || line.size() >= cap_) continue;
      if (!line.empty()) line += " | ";
      line += fmt::format("Col{}: {}", column, stripped);
    }
    cells_.clear();
    bytes_ = 0;
    if (line.empty()) return;
    out_.content.line(line);
    // Past the limit only the whole text goes on receiving rows.
    if (marked_) return;
    out_.text.line(line);
    // The marker follows the last permitted row at once, whether or not more rows come. The count
    // is per sheet, since each sheet gets its own handler.
    if (++emitted_ == XLSX_MAX_ROWS) {
      out_.text.line(fmt::format("... (truncated after {} rows)", XLSX_MAX_ROWS));
      marked_ = true;
    }
  }

  const Workbook& book_;
  ReaderOutput& out_;
  std::size_t cap_;
  std::string raw_value_, inline_raw_;
  std::string type_;
  std::size_t style_ = 0;
  bool has_value_ = false;
  bool have_row_ = false;
  long row_number_ = 0, previous_ = 0, column_ = 0;
  std::map<long, std::string> cells_;
  std::size_t bytes_ = 0;
  std::size_t emitted_ = 0;
  bool marked_ = false;
};

// ------------------------------------------------------------- PPTX ----

class PresentationHandler : public PartHandler {
 public:
  std::vector<std::string> slide_ids;

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    if (local == "sldId" && depth() == 3 && up(1) == "sldIdLst") {
      if (slide_ids.size() >= kMaxListed) throw std::runtime_error("too many slides");
      // The order of this list is the order of the slides and gives them their numbers.
      slide_ids.push_back(relationship_id(a));
    }
  }
  void close(std::string_view) override {}
  void text(std::string_view) override {}
};

// Lines of one slide: for each top-level shape with a text frame, each
// paragraph's runs joined with a space. The "[Slide n]" header is written
// with the first line, so a slide without text leaves nothing.
class SlideHandler : public PartHandler {
 public:
  SlideHandler(ReaderOutput& out, std::size_t number)
      : out_(out), number_(number), paragraph_(capture_bytes(out.widest())) {}
  // Public because read_pptx also writes the notes through it. A slide that has only notes thus
  // gets its header too.
  void line(std::string_view text) {
    if (!started_) {
      const std::string header = fmt::format("[Slide {}]", number_);
      out_.text.line(header, "\n\n");
      out_.content.line(header, "\n\n");
      started_ = true;
    }
    out_.text.line(text);
    out_.content.line(text);
  }

 private:
  // sld/cSld/spTree/sp/txBody/p/r/t
  bool shape_paragraph(std::size_t k) const {
    // The paragraph is k levels up and must be at depth 6: slide, cSld, spTree, sp, txBody, p.
    // Shapes inside a group and table cells lie on other paths and are not read.
    return depth() - k == 6 && up(k) == "p" && up(k + 1) == "txBody" && up(k + 2) == "sp" &&
           up(k + 3) == "spTree";
  }
  void open(std::string_view local, const XmlAttributes&) override {
    if (local == "p" && shape_paragraph(0)) {
      paragraph_.clear();
      runs_ = 0;
    } else if (local == "r" && shape_paragraph(1)) {
      // The space goes before each run after the first, even if that run turns out to have no
      // text.
      if (runs_++ > 0) paragraph_.add(" ");
      first_t_ = true;
    } else if (local == "t" && up(1) == "r" && shape_paragraph(2)) {
      // Only the first t of a run is taken, and the flag is set again when the next run opens.
      taking_ = first_t_;
      first_t_ = false;
    }
  }
  void text(std::string_view data) override {
    if (taking_ && up(0) == "t") paragraph_.add(data);
  }
  void close(std::string_view local) override {
    if (local == "t") taking_ = false;
    if (local == "p" && shape_paragraph(0)) {
      const std::string_view text = paragraph_.stripped();
      if (!text.empty()) line(text);
      if (out_.full()) stop();
    }
  }

  ReaderOutput& out_;
  std::size_t number_;
  Capture paragraph_;
  std::size_t runs_ = 0;
  bool first_t_ = false, taking_ = false;
  bool started_ = false;
};

// The text of a notes page: the body placeholder's paragraphs joined with
// line feeds (runs and fields, line breaks as line feeds).
class NotesHandler : public PartHandler {
 public:
  explicit NotesHandler(std::size_t cap) : notes_(cap) {}
  std::string_view notes() const { return notes_.stripped(); }

 private:
  // notes/cSld/spTree/sp at depth 4
  void open(std::string_view local, const XmlAttributes& a) override {
    const std::size_t d = depth();
    if (local == "sp" && d == 4 && up(1) == "spTree") {
      // Each shape starts as not being the body; its placeholder entry comes before its text, so
      // the flag is settled by the time paragraphs arrive.
      body_ = false;
      paragraphs_ = 0;
    } else if (local == "ph" && d == 7 && up(1) == "nvPr" && up(2) == "nvSpPr") {
      body_ = a.exact("type") == "body";
    } else if (body_ && local == "p" && d == 6 && up(1) == "txBody") {
      if (paragraphs_++ > 0) notes_.add("\n");
    } else if (body_ && d == 7 && up(1) == "p" && local == "br") {
      notes_.add("\n");
    } else if (body_ && d == 7 && up(1) == "p" && (local == "r" || local == "fld")) {
      first_t_ = true;
    } else if (body_ && d == 8 && local == "t") {
      taking_ = first_t_;
      first_t_ = false;
    }
  }
  void text(std::string_view data) override {
    if (taking_ && up(0) == "t") notes_.add(data);
  }
  void close(std::string_view local) override {
    if (local == "t") taking_ = false;
    // The body is the only shape wanted, so the rest of the page need not be parsed.
    if (local == "sp" && depth() == 4 && body_) stop();
  }

  Capture notes_;
  bool body_ = false;
  std::size_t paragraphs_ = 0;
  bool first_t_ = false, taking_ = false;
};

// The archive is opened inside the try block, so an unreadable archive is handled like a reader
// that throws.
template <typename F>
bool guarded(const DocumentFile& document, std::string_view label, ReaderOutput& out, F&& reader) {
  const std::filesystem::path& path = document.name();
  try {
    ZipArchive archive(document);
    reader(archive, out);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("{} extraction error for {}: {}", label, path.string(), e.what());
    // Drops the partial text of a failed read but keeps both limits, so the caller can use the
    // output again.
    out = ReaderOutput(out.text.limit(), out.content.limit());
    return false;
  }
}

// Collects the model's text without a limit and asks for no whole text. Exceptions are not caught
// here, unlike in guarded().
template <typename F>
std::string model_text(ZipArchive& archive, F&& reader) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  reader(archive, out);
  return out.text.take();
}

}  // namespace

void read_docx(ZipArchive& archive, ReaderOutput& out) {
  const std::string part = main_part(archive, "word/document.xml");
  DocxHandler handler(out);
  require_part(archive, part, handler);
  // A body that is present but empty is a valid document without text; only a missing one is an
  // error.
  if (!handler.saw_body) throw std::runtime_error("document has no body");
  handler.finish();
}

void read_odt(ZipArchive& archive, ReaderOutput& out) {
  OdtHandler handler(out);
  require_part(archive, "content.xml", handler);
  handler.finish();
}

void read_xlsx(ZipArchive& archive, ReaderOutput& out) {
  const std::string part = main_part(archive, "xl/workbook.xml");
  WorkbookHandler workbook;
  require_part(archive, part, workbook);
  const auto relationships = load_relationships(archive, part);
  // Default names next to the workbook part, used when the relationships do not name these two
  // parts.
  std::string shared_part = resolve_part_target(part, "sharedStrings.xml");
  std::string styles_part = resolve_part_target(part, "styles.xml");
  for (const auto& [id, rel] : relationships) {
    if (ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
    if (ends_with(rel.type, "/styles")) styles_part = rel.target;
  }
  SharedStrings shared(capture_bytes(out.widest()));
  // A workbook may have no shared strings or styles. Cells that refer to a string then read as
  // empty, and numbers stay plain unless a built-in format applies.
  stream_part(archive, shared_part, shared);
  StylesHandler styles;
  stream_part(archive, styles_part, styles);
  Workbook book;
  book.shared = &shared;
  book.styles = std::move(styles.styles);
  book.date1904 = workbook.date1904;
  for (const auto& sheet : workbook.sheets) {
    const auto rel = relationships.find(sheet.id);
    // Also reached for a sheet whose target is external, since such relationships are not in the
    // map.
    if (rel == relationships.end()) throw std::runtime_error("sheet without a part");
    // Other kinds of sheet, such as chart sheets, have no rows and get no header either.
    if (!ends_with(rel->second.type, "/worksheet")) continue;
    const std::string header = fmt::format("Sheet: {}", sheet.name);
    out.text.line(header, "\n\n");
    out.content.line(header, "\n\n");
    SheetHandler handler(book, out);
    require_part(archive, rel->second.target, handler);
    handler.finish();
  }
}

void read_pptx(ZipArchive& archive, ReaderOutput& out) {
  const std::string part = main_part(archive, "ppt/presentation.xml");
  PresentationHandler presentation;
  require_part(archive, part, presentation);
  const auto relationships = load_relationships(archive, part);
  std::size_t number = 0;
  for (const auto& id : presentation.slide_ids) {
    // Counted before anything can skip the slide, so a header shows its place in the presentation
    // even when slides without text precede it.
    ++number;
    const auto rel = relationships.find(id);
    if (rel == relationships.end()) throw std::runtime_error("slide without a part");
    if (out.full()) break;
    SlideHandler slide(out, number);
    require_part(archive, rel->second.target, slide);
    for (const auto& [rid, slide_rel] : load_relationships(archive, rel->second.target)) {
      if (!ends_with(slide_rel.type, "/notesSlide")) continue;
      NotesHandler notes(capture_bytes(out.widest()));
      require_part(archive, slide_rel.target, notes);
      // Written after the slide's part has been streamed, so the notes follow its text.
      if (!notes.notes().empty()) slide.line(fmt::format("[Notes] {}", notes.notes()));
      // One notes page per slide is enough, so the search ends with the first.
      break;
    }
  }
}

// The four _read functions return false after a failure, with the output emptied and the error
// logged.
bool _read_docx(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "DOCX", out, read_docx);
}
bool _read_odt(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "ODT", out, read_odt);
}
bool _read_xlsx(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "XLSX", out, read_xlsx);
}
bool _read_pptx(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "PPTX", out, read_pptx);
}

// These four throw when a document cannot be read, so the caller has to handle the failure.
std::string docx_to_text(ZipArchive& archive) { return model_text(archive, read_docx); }
std::string odt_to_text(ZipArchive& archive) { return model_text(archive, read_odt); }
std::string xlsx_to_text(ZipArchive& archive) { return model_text(archive, read_xlsx); }
std::string pptx_to_text(ZipArchive& archive) { return model_text(archive, read_pptx); }

// The four _extract functions ignore the result of the read. A failure shows only in the log, and
// the caller gets the text of an emptied output, the same as for a document without text.
std::string _extract_docx(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_docx(path, out);
  return out.text.take();
}
std::string _extract_odt(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_odt(path, out);
  return out.text.take();
}
std::string _extract_xlsx(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_xlsx(path, out);
  return out.text.take();
}
std::string _extract_pptx(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_pptx(path, out);
  return out.text.take();
}

}  // namespace kavrel
