// The XLSX reader: every sheet's cells, with dates, times and numbers as they are shown.
#include "extract/office_readers.h"

#include "extract/office_parts.h"

namespace kavrel {
namespace {

using namespace office;

enum class CellFormat { kPlain, kDate, kDuration };

// Decides from the format's first section alone, the part before the first ';'. What is left after
// literals and brackets are dropped is a date if it holds any of d, m, y, h or s: "[Red]0.00"
// leaves "0.00" and is plain, although "Red" has a d.
CellFormat classify_format_code(std::string_view code) {
  code = code.substr(0, code.find(';'));
  const std::string folded = ascii_lower(code);
  // Elapsed-time formats ([h]:mm:ss, [mm]:ss) are durations.
  if (folded.rfind("[h]", 0) == 0 || folded.rfind("[hh]", 0) == 0 || folded.rfind("[m]", 0) == 0 ||
      folded.rfind("[mm]", 0) == 0)
    return CellFormat::kDuration;
  // Quoted literals, escaped characters and bracketed parts (colours,
  // locales, conditions) are not date letters.
  std::string bare;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c == '"') {
      const std::size_t end = folded.find('"', i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Each of these takes the character after it along, so the d in "\d" does not count as a
      // day.
      ++i;
    } else if (c == '[') {
      const std::size_t end = folded.find(']', i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else {
      bare += c;
    }
  }
  return bare.find_first_of("dmyhs") != std::string::npos ? CellFormat::kDate : CellFormat::kPlain;
}

// For ids that the workbook's own numFmt list does not define. Id 46 stands apart from its
// neighbours because it shows elapsed time, not a time of day.
CellFormat builtin_format(long id) {
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) return CellFormat::kDate;
  if (id == 46) return CellFormat::kDuration;
  return CellFormat::kPlain;
}

// Calendar date from a count of days since 0001-01-01 (day 0).
void civil_from_ordinal(long long days, int& y, unsigned& m, unsigned& d) {
  // Days since 1970-01-01, then the usual civil-from-days conversion.
  long long z = days - 719162 + 719468;
  // Years are counted from 1 March, so that a leap day falls at the end of its year, in eras of
  // 400 years or 146097 days. The negative branch rounds the division down instead of towards
  // zero.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March = 0. For 1970-01-01, z is 719468: era 4, doe 135080, yoe 369, doy
  // 306, mp 10, which gives day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the extra 1: 369 + 4 * 400 +
  // 1 = 1970.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Expects 0 to 86399999, as hours are not wrapped at 24. A fraction is written with six digits and
// left out when zero: 45296500 gives "12:34:56.500000".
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
  // Also keeps the value small enough for the conversions to integers below.
  if (!std::isfinite(value) || std::fabs(value) > 3e6) return "#VALUE!";
  // Rounding down keeps the fraction at zero or above for negative serials too: -0.25 is day -1
  // and fraction 0.75.
  double day = std::floor(value);
  const double fraction = value - day;
  long long ms = std::llround(fraction * 86400.0 * 1000.0);
  // A value such as 0.999999999 rounds up to a full 86400000 ms; it is no time of day any more and
  // goes on as midnight of the next day.
  if (value >= 0 && value < 1 && ms < 86400000LL) return clock_text(ms);
  // The epoch below fits serials from 60 on, which count a 29 February 1900 that never was.
  // Earlier ones need one day more: serial 1 becomes 2, and 1899-12-30 plus 2 days is 1900-01-01.
  if (!date1904 && value > 0 && value < 60) day += 1;  // the 1900 leap-year bug
  if (ms >= 86400000LL) {
    day += 1;
    ms -= 86400000LL;
  }
  // Epochs as ordinals from 0001-01-01: 1899-12-30 and 1904-01-01.
  const long long ordinal = (date1904 ? 695055LL : 693593LL) + static_cast<long long>(day);
  // The range is 0001-01-01 to 9999-12-31, so the year always fits its four digits.
  if (ordinal < 0 || ordinal > 3652058LL) return "#VALUE!";
  int y;
  unsigned m, d;
  civil_from_ordinal(ordinal, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {}", y, m, d, clock_text(ms));
}

std::string duration_text(double days) {
  if (!std::isfinite(days) || std::fabs(days) > 1e9) return "#VALUE!";
  const long long total_ms = std::llround(days * 86400000.0);
  // Division rounded down, so that the rest is a time from 0 up to a day. For -0.5 days, total_ms
  // is -43200000, whole_days is -1 and the rest 43200000: "-1 day, 12:00:00".
  long long whole_days = total_ms >= 0 ? total_ms / 86400000LL : -((-total_ms + 86399999LL) / 86400000LL);
  const long long rest = total_ms - whole_days * 86400000LL;
  std::string out;
  if (whole_days) out = fmt::format("{} day{}, ", whole_days, std::llabs(whole_days) == 1 ? "" : "s");
  std::string clock = clock_text(rest);
  if (clock[0] == '0' && clock[1] != ':') clock.erase(0, 1);
  return out + clock;
}

// Cell number text: integers as written, fractions in their shortest form.
std::string number_text(std::string_view raw, bool& is_number, double& value) {
  is_number = false;
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    const std::string s(raw);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    // Text that is not a number to its last character is handed back untouched, with is_number
    // still false.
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
  // The double serves only date and duration formats. The text is built from the digits
  // themselves, so a long integer loses no precision.
  value = std::strtod(std::string(raw).c_str(), nullptr);
  // Drops leading zeros but keeps the last digit: "007" gives "7", "000" gives "0", and "-0" comes
  // out as "0" without its sign.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return (negative && digits != "0" ? "-" : "") + std::string(digits);
}

// "B12" -> 2; 0 when there are no letters.
long column_of(std::string_view reference) {
  long column = 0;
  for (const char c : reference) {
    if (c >= 'A' && c <= 'Z') {
      // Letters are digits from 1 to 26 in base 26: "AB12" gives 1 * 26 + 2 = 28, and the first
      // character that is no letter ends the loop.
      column = column * 26 + (c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      column = column * 26 + (c - 'a' + 1);
    } else {
      break;
    }
    // Stops before a long run of letters can overflow; the caller treats 0 as a cell without a
    // reference.
    if (column > 1'000'000) return 0;
  }
  return column;
}

// The shared strings, each kept to what a text can use, in one buffer: a
// cell refers to its string, it never holds a copy of a long one.
class SharedStrings : public PartHandler {
 public:
  // Past this the remaining strings read as empty.
  static constexpr std::size_t kMaxBytes = 32u << 20;
  // Strings past this count get no entry, and at() gives an empty view for their indexes.
  static constexpr std::size_t kMaxStrings = 4u << 20;

  explicit SharedStrings(std::size_t cap) : cap_(cap) {}

  // A string runs from the end of the one before it to its own end: with ends 2, 2, 5, index 1 is
  // empty and index 2 covers bytes 2 to 5. The view points into buffer_, so it holds only while no
  // more strings are added.
  std::string_view at(std::size_t index) const {
    if (index >= ends_.size()) return {};
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(buffer_).substr(begin, ends_[index] - begin);
  }

 private:
  void open(std::string_view local, const XmlAttributes&) override {
    if (local == "si" && depth() == 2) raw_.clear();
  }
  void text(std::string_view data) override {
    if (up(0) != "t") return;
    // Takes plain text and the text of formatted runs. A t under another parent, such as a
    // phonetic hint, is left out.
    if ((depth() == 3 && up(1) == "si") || (depth() == 4 && up(1) == "r" && up(2) == "si")) raw_add(data);
  }
  void close(std::string_view local) override {
    if (local != "si" || depth() != 2) return;
    if (ends_.size() >= kMaxStrings) return;
    if (buffer_.size() + raw_.size() <= kMaxBytes) buffer_ += raw_;
    // The end is recorded even when the string did not fit and was dropped, because cells refer to
    // strings by position and a gap would shift all later ones.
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

// Turns the style sheet into one CellFormat per cell style. An xf is resolved as soon as it opens,
// so this relies on numFmts coming before cellXfs in the part.
class StylesHandler : public PartHandler {
 public:
  std::vector<CellFormat> styles;  // by cell style index

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    if (depth() != 3) return;
    if (local == "numFmt" && up(1) == "numFmts") {
      if (custom_.size() < kMaxListed)
        custom_[attribute_number(a.exact("numFmtId"), 0, 1L << 30, 0)] =
            classify_format_code(a.exact("formatCode"));
    } else if (local == "xf" && up(1) == "cellXfs" && styles.size() < kMaxListed) {
      // A format the workbook defines wins over the built-in meaning of the same id. Entries are
      // added in document order, since a cell's "s" is an index into this list.
      const long id = attribute_number(a.exact("numFmtId"), 0, 1L << 30, 0);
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
      // Fails the whole file instead of silently leaving sheets out.
      if (sheets.size() >= kMaxListed) throw std::runtime_error("too many sheets");
      sheets.push_back({std::string(a.exact("name")), relationship_id(a)});
    }
  }
  void close(std::string_view) override {}
  void text(std::string_view) override {}
};

// What every sheet needs from the rest of the workbook. The shared strings are borrowed from
// read_xlsx and must outlive the sheet handlers.
struct Workbook {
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
  // A row is written only when one with another number starts, so the last row of the sheet waits
  // for this call.
  void finish() { emit(); }

 private:
  void open(std::string_view local, const XmlAttributes& a) override {
    const std::size_t d = depth();
    if (local == "row" && d == 3 && up(1) == "sheetData") {
      const long number =
          a.exact("r").empty() ? previous_ + 1 : attribute_number(a.exact("r"), 0, 1L << 30, 0);
      // A row with the same number as the one before adds to its cells instead of starting a new
      // line.
      if (!have_row_ || number != row_number_) emit();
      have_row_ = true;
      row_number_ = previous_ = number;
      column_ = 0;
    } else if (local == "c" && d == 4 && up(1) == "row") {
      const long at = column_of(a.exact("r"));
      // A cell without a usable reference goes right after the previous one: after C (3) it lands
      // in column 4.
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
      // The parser may deliver one value in several pieces, so they are appended, up to cap_
      // bytes.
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
      // An empty cell also removes what an earlier cell put in the same column of this row.
      if (text.empty()) {
        if (auto it = cells_.find(column_); it != cells_.end()) {
          bytes_ -= it->second.size();
          cells_.erase(it);
        }
      } else if (bytes_ + text.size() <= cap_) {
        auto& slot = cells_[column_];
        // bytes_ is the total size of the texts in cells_. A new slot is empty, so the same sum
        // serves adding and replacing: 10 bytes with "abc" replaced by "abcde" make 12.
        bytes_ = bytes_ - slot.size() + text.size();
        slot = std::move(text);
      }
    }
    // The rest of the sheet is skipped only when neither text can use it: the model's is marked or
    // full, and the whole text is full.
    if (sheet_done() && out_.content.full()) stop();
  }

  // The cell's type decides first; the number format matters only for cells whose type is none of
  // those tested here and whose value parses as a number.
  std::string cell_text() const {
    if (type_ == "inlineStr") return inline_raw_;
    if (!has_value_) return "";
    const std::string_view raw = raw_value_;
    if (type_ == "s") {
      std::size_t index = 0;
      const auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
      // An index that is no number or too large gives an empty cell, as does one past the end of
      // the shared strings.
      if (ec != std::errc()) return "";
      return std::string(book_.shared->at(index));
    }
    if (type_ == "str" || type_ == "e") return std::string(raw);
    if (type_ == "b") return raw == "0" || raw.empty() ? "False" : "True";
    if (type_ == "d") {
      std::string text(raw);
      // Such a cell holds an ISO date: the final Z is dropped and the T between date and time
      // becomes a space.
      if (!text.empty() && text.back() == 'Z') text.pop_back();
      if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
      return text;
    }
    bool is_number = false;
    double value = 0;
    std::string text = number_text(raw, is_number, value);
    if (!is_number) return text;
    // A style index past the table reads as plain, so the number is still shown.
    const CellFormat format = style_ < book_.styles.size() ? book_.styles[style_] : CellFormat::kPlain;
    if (format == CellFormat::kDate) return serial_date_text(value, book_.date1904);
    if (format == CellFormat::kDuration) return duration_text(value);
    return text;
  }

  bool sheet_done() const { return marked_ || out_.text.full(); }

  void emit() {
    if (cells_.empty()) return;
    std::string line;
    // The map is ordered by column, so the items come out from left to right whatever their order
    // in the file.
    for (const auto& [column, text] : cells_) {
      const std::string_view stripped = strip(text);
      if (stripped.empty() || line.size() >= cap_) continue;
      if (!line.empty()) line += " | ";
      line += fmt::format("Col{}: {}", column, stripped);
    }
    // Cleared before the test for an empty line, or a row of blanks would leave its cells to the
    // next row. Such a row is not counted towards XLSX_MAX_ROWS either.
    cells_.clear();
    bytes_ = 0;
    if (line.empty()) return;
    out_.content.line(line);
    // Once the marker is written, rows go to the whole text only.
    if (marked_) return;
    out_.text.line(line);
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

}  // namespace

// Reads the workbook part first for the sheet list and date system, then the shared strings and
// styles, and only then the sheets, whose cells are resolved against both while they are parsed.
void read_xlsx(ZipArchive& archive, ReaderOutput& out) {
  const std::string part = main_part(archive, "xl/workbook.xml");
  WorkbookHandler workbook;
  require_part(archive, part, workbook);
  const auto relationships = load_relationships(archive, part);
  // The usual names serve as defaults when the relationships do not name these parts.
  std::string shared_part = resolve_part_target(part, "sharedStrings.xml");
  std::string styles_part = resolve_part_target(part, "styles.xml");
  for (const auto& [id, rel] : relationships) {
    // Only the end of the type is compared, since the address before it differs between the
    // standard's variants.
    if (ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
    if (ends_with(rel.type, "/styles")) styles_part = rel.target;
  }
  SharedStrings shared(capture_bytes(out.widest()));
  stream_part(archive, shared_part, shared);
  StylesHandler styles;
  stream_part(archive, styles_part, styles);
  Workbook book;
  book.shared = &shared;
  book.styles = std::move(styles.styles);
  book.date1904 = workbook.date1904;
  for (const auto& sheet : workbook.sheets) {
    const auto rel = relationships.find(sheet.id);
    if (rel == relationships.end()) throw std::runtime_error("sheet without a part");
    // Sheets of another kind, such as chart sheets, have no cells and are passed over without a
    // header.
    if (!ends_with(rel->second.type, "/worksheet")) continue;
    const std::string header = fmt::format("Sheet: {}", sheet.name);
    out.text.line(header, "\n\n");
    out.content.line(header, "\n\n");
    // A new handler for each sheet, so row numbers and the XLSX_MAX_ROWS count start again.
    SheetHandler handler(book, out);
    require_part(archive, rel->second.target, handler);
    handler.finish();
  }
}

bool _read_xlsx(const DocumentFile& document, ReaderOutput& out) {
  return guarded(document, "XLSX", out, read_xlsx);
}

std::string xlsx_to_text(ZipArchive& archive) { return model_text(archive, read_xlsx); }

// Returns the model's text alone; the success flag of _read_xlsx is not passed on.
std::string _extract_xlsx(const std::filesystem::path& path) {
  ReaderOutput out(std::numeric_limits<std::size_t>::max(), 0);
  _read_xlsx(path, out);
  return out.text.take();
}

}  // namespace kavrel
