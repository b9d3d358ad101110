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
#include <pugixml.hpp>

#include "extract/extractor.h"
#include "extract/text_codec.h"
#include "extract/zip_archive.h"

namespace kavrel {
namespace {

// Text a reader keeps from one document. Far beyond any caller's limit, so
// the cut changes nothing that is returned; it stops a small hostile file
// (repeated-space markers, spans repeated across a grid) from growing
// without bound.
constexpr std::size_t kMaxDocumentText = 32u << 20;

// ------------------------------------------------------------ XML parts ---

struct XmlPart {
  std::string buffer;  // pugixml parses in place; the nodes point into it
  pugi::xml_document document;
};

std::unique_ptr<XmlPart> parse_part(std::string bytes, std::string_view name) {
  auto part = std::make_unique<XmlPart>();
  part->buffer = std::move(bytes);
  // Whitespace-only text is kept (a run holding one space is a word gap);
  // a DTD is skipped and no entity beyond the predefined ones is expanded.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                           pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;
  const auto result = part->document.load_buffer_inplace(part->buffer.data(), part->buffer.size(), options,
                                                         pugi::encoding_auto);
  if (!result)
    throw std::runtime_error(fmt::format("{}: {} at offset {}", name, result.description(), result.offset));
  return part;
}

std::unique_ptr<XmlPart> load_part(ZipArchive& archive, std::string_view name) {
  auto bytes = archive.read(name);
  if (!bytes) throw std::runtime_error(fmt::format("missing part {}", name));
  return parse_part(std::move(*bytes), name);
}

std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view attribute_local(const pugi::xml_node& node, std::string_view local) {
  for (const auto& attribute : node.attributes()) {
    std::string_view name = attribute.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (name == local) return attribute.value();
  }
  return {};
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (const auto& c : node.children())
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  return {};
}

template <typename F>
void for_children(const pugi::xml_node& node, std::string_view local, F&& f) {
  for (const auto& c : node.children())
    if (c.type() == pugi::node_element && local_name(c) == local) f(c);
}

// The relationship id of an element (r:id), not a plain id attribute.
std::string relationship_id(const pugi::xml_node& node) {
  for (const auto& attribute : node.attributes()) {
    const std::string_view name = attribute.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == "id") return attribute.value();
  }
  return "";
}

// ------------------------------------------------------ relationships ----

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

std::string rels_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

std::unordered_map<std::string, Relationship> load_relationships(ZipArchive& archive, std::string_view part) {
  std::unordered_map<std::string, Relationship> out;
  auto bytes = archive.read(rels_name(part));
  if (!bytes) return out;
  const auto xml = parse_part(std::move(*bytes), rels_name(part));
  for_children(xml->document.document_element(), "Relationship", [&](const pugi::xml_node& r) {
    if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
    const std::string_view source = part.empty() ? std::string_view("x") : part;
    out[r.attribute("Id").value()] = {r.attribute("Type").value(),
                                      resolve_part_target(source, r.attribute("Target").value())};
  });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string main_part(ZipArchive& archive, std::string_view fallback) {
  for (const auto& [id, rel] : load_relationships(archive, ""))
    if (ends_with(rel.type, "/officeDocument")) return rel.target;
  return std::string(fallback);
}

// --------------------------------------------------------- output -----

class Lines {
 public:
  void add(std::string_view line) {
    if (size_ > kMaxDocumentText) return;
    size_ += line.size() + 1;
    lines_.emplace_back(line);
  }
  bool empty() const { return lines_.empty(); }
  std::string join(std::string_view separator) const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += separator;
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::size_t size_ = 0;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// ------------------------------------------------------------- DOCX ----

std::string docx_run_text(const pugi::xml_node& run) {
  std::string out;
  for (const auto& c : run.children()) {
    if (c.type() != pugi::node_element) continue;
    const auto name = local_name(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "tab" || name == "ptab") {
      out += '\t';
    } else if (name == "br") {
      const std::string_view type = attribute_local(c, "type");
      if (type.empty() || type == "textWrapping") out += '\n';
    } else if (name == "cr") {
      out += '\n';
    } else if (name == "noBreakHyphen") {
      out += '-';
    }
  }
  return out;
}

std::string docx_paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  for (const auto& c : paragraph.children()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c) == "r") out += docx_run_text(c);
    if (local_name(c) == "hyperlink")
      for_children(c, "r", [&](const pugi::xml_node& r) { out += docx_run_text(r); });
    if (out.size() > kMaxDocumentText) break;
  }
  return out;
}

std::string docx_cell_text(const pugi::xml_node& cell) {
  std::vector<std::string> paragraphs;
  for_children(cell, "p", [&](const pugi::xml_node& p) { paragraphs.push_back(docx_paragraph_text(p)); });
  return join(paragraphs, "\n");
}

// Rows as a uniform grid: a cell spanning columns is repeated once per
// column, and a cell continuing a vertical merge repeats the one above.
void docx_table_rows(const pugi::xml_node& table, Lines& lines) {
  std::map<long, std::string> above;  // grid column -> text of the row above
  for_children(table, "tr", [&](const pugi::xml_node& row) {
    std::map<long, std::string> current;
    std::vector<std::string> items;
    long column = 0;
    if (auto before = child(child(row, "trPr"), "gridBefore"))
      column = std::clamp(std::atol(std::string(attribute_local(before, "val")).c_str()), 0L, 64L);
    for_children(row, "tc", [&](const pugi::xml_node& cell) {
      const auto properties = child(cell, "tcPr");
      long span = 1;
      if (auto grid_span = child(properties, "gridSpan"))
        span = std::clamp(std::atol(std::string(attribute_local(grid_span, "val")).c_str()), 1L, 64L);
      bool continues = false;
      if (auto merge = child(properties, "vMerge")) {
        const std::string_view val = attribute_local(merge, "val");
        continues = val.empty() || val == "continue";
      }
      std::string text;
      if (continues) {
        if (auto it = above.find(column); it != above.end()) text = it->second;
      } else {
        text = docx_cell_text(cell);
      }
      for (long i = 0; i < span; ++i) {
        const std::string_view stripped = strip(text);
        if (!stripped.empty()) items.emplace_back(stripped);
        current[column + i] = text;
      }
      column += span;
    });
    if (!items.empty()) lines.add(join(items, " | "));
    above = std::move(current);
  });
}

// ------------------------------------------------------------- ODT -----

void odt_text(const pugi::xml_node& node, std::string& out, std::size_t depth) {
  if (depth > MAX_NESTING_DEPTH)
    throw std::runtime_error(fmt::format("document nested deeper than {} levels", MAX_NESTING_DEPTH));
  for (const auto& c : node.children()) {
    if (out.size() > kMaxDocumentText) return;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element) {
      const auto name = local_name(c);
      if (name == "line-break") {
        out += '\n';
      } else if (name == "tab") {
        out += '\t';
      } else if (name == "s") {
        const std::string_view count = attribute_local(c, "c");
        long n = 1;
        if (!count.empty()) std::from_chars(count.data(), count.data() + count.size(), n);
        out.append(static_cast<std::size_t>(std::clamp(n, 0L, 1000L)), ' ');
      } else {
        odt_text(c, out, depth + 1);
      }
    }
  }
}

std::string odt_paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  odt_text(paragraph, out, 0);
  return out;
}

// Elements with a local name, in document order, without recursion.
template <typename F>
void for_descendants(const pugi::xml_node& root, std::string_view local, F&& f, bool enter_matches = true) {
  std::vector<pugi::xml_node> stack;
  for (auto c = root.last_child(); c; c = c.previous_sibling())
    if (c.type() == pugi::node_element) stack.push_back(c);
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    const bool match = local_name(node) == local;
    if (match) f(node);
    if (match && !enter_matches) continue;
    for (auto c = node.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) stack.push_back(c);
  }
}

// Rows of one table, not those of tables nested in its cells.
void odt_table_rows(const pugi::xml_node& table, Lines& lines) {
  std::vector<pugi::xml_node> rows;
  std::vector<pugi::xml_node> stack;
  for (auto c = table.last_child(); c; c = c.previous_sibling())
    if (c.type() == pugi::node_element) stack.push_back(c);
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    const auto name = local_name(node);
    if (name == "table-row") {
      rows.push_back(node);
      continue;
    }
    if (name == "table") continue;
    for (auto c = node.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) stack.push_back(c);
  }
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for_children(row, "table-cell", [&](const pugi::xml_node& cell) {
      std::vector<std::string> texts;
      for_descendants(cell, "p",
                      [&](const pugi::xml_node& p) { texts.emplace_back(strip(odt_paragraph_text(p))); });
      const std::string joined = join(texts, " ");
      const std::string_view text = strip(joined);
      if (!text.empty()) cells.emplace_back(text);
    });
    if (!cells.empty()) lines.add(join(cells, " | "));
  }
}

// ------------------------------------------------------------- XLSX ----

enum class CellFormat { kPlain, kDate, kDuration };

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

CellFormat classify_format_code(std::string_view code) {
  code = code.substr(0, code.find(';'));
  const std::string folded = lower(code);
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

CellFormat builtin_format(long id) {
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) return CellFormat::kDate;
  if (id == 46) return CellFormat::kDuration;
  return CellFormat::kPlain;
}

struct Workbook {
  std::vector<std::string> shared_strings;
  std::vector<CellFormat> styles;  // by cell style index
  bool date1904 = false;
};

std::vector<std::string> load_shared_strings(ZipArchive& archive, const std::string& part) {
  std::vector<std::string> out;
  auto bytes = archive.read(part);
  if (!bytes) return out;
  const auto xml = parse_part(std::move(*bytes), part);
  for_children(xml->document.document_element(), "si", [&](const pugi::xml_node& si) {
    std::string text;
    for (const auto& c : si.children()) {
      if (local_name(c) == "t") text += c.text().get();
      if (local_name(c) == "r") text += child(c, "t").text().get();
    }
    out.push_back(std::move(text));
  });
  return out;
}

std::vector<CellFormat> load_styles(ZipArchive& archive, const std::string& part) {
  std::vector<CellFormat> out;
  auto bytes = archive.read(part);
  if (!bytes) return out;
  const auto xml = parse_part(std::move(*bytes), part);
  const auto sheet = xml->document.document_element();
  std::unordered_map<long, CellFormat> custom;
  for_children(child(sheet, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
    custom[f.attribute("numFmtId").as_int()] = classify_format_code(f.attribute("formatCode").value());
  });
  for_children(child(sheet, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    const long id = xf.attribute("numFmtId").as_int();
    auto it = custom.find(id);
    out.push_back(it != custom.end() ? it->second : builtin_format(id));
  });
  return out;
}

// Calendar date from a count of days since 0001-01-01 (day 0).
void civil_from_ordinal(long long days, int& y, unsigned& m, unsigned& d) {
  // Days since 1970-01-01, then the usual civil-from-days conversion.
  long long z = days - 719162 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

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
  if (!std::isfinite(value) || std::fabs(value) > 3e6) return "#VALUE!";
  double day = std::floor(value);
  const double fraction = value - day;
  long long ms = std::llround(fraction * 86400.0 * 1000.0);
  if (value >= 0 && value < 1 && ms < 86400000LL) return clock_text(ms);
  if (!date1904 && value > 0 && value < 60) day += 1;  // the 1900 leap-year bug
  if (ms >= 86400000LL) {
    day += 1;
    ms -= 86400000LL;
  }
  // Epochs as ordinals from 0001-01-01: 1899-12-30 and 1904-01-01.
  const long long ordinal = (date1904 ? 695055LL : 693593LL) + static_cast<long long>(day);
  if (ordinal < 0 || ordinal > 3652058LL) return "#VALUE!";
  int y;
  unsigned m, d;
  civil_from_ordinal(ordinal, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {}", y, m, d, clock_text(ms));
}

std::string duration_text(double days) {
  if (!std::isfinite(days) || std::fabs(days) > 1e9) return "#VALUE!";
  const long long total_ms = std::llround(days * 86400000.0);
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
  value = std::strtod(std::string(raw).c_str(), nullptr);
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  return (negative && digits != "0" ? "-" : "") + std::string(digits);
}

std::string cell_text(const pugi::xml_node& cell, const Workbook& book) {
  const std::string_view type = cell.attribute("t").value();
  if (type == "inlineStr") {
    const auto is = child(cell, "is");
    std::string text;
    for (const auto& c : is.children()) {
      if (local_name(c) == "t") text += c.text().get();
      if (local_name(c) == "r") text += child(c, "t").text().get();
    }
    return text;
  }
  const auto v = child(cell, "v");
  if (!v) return "";
  const std::string_view raw = v.text().get();
  if (type == "s") {
    std::size_t index = 0;
    const auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    if (ec != std::errc() || index >= book.shared_strings.size()) return "";
    return book.shared_strings[index];
  }
  if (type == "str" || type == "e") return std::string(raw);
  if (type == "b") return raw == "0" || raw.empty() ? "False" : "True";
  if (type == "d") {
    std::string text(raw);
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
    return text;
  }
  bool is_number = false;
  double value = 0;
  std::string text = number_text(raw, is_number, value);
  if (!is_number) return text;
  const std::size_t style = cell.attribute("s").as_uint();
  const CellFormat format = style < book.styles.size() ? book.styles[style] : CellFormat::kPlain;
  if (format == CellFormat::kDate) return serial_date_text(value, book.date1904);
  if (format == CellFormat::kDuration) return duration_text(value);
  return text;
}

// "B12" -> 2; 0 when there are no letters.
long column_of(std::string_view reference) {
  long column = 0;
  for (const char c : reference) {
    if (c >= 'A' && c <= 'Z') {
      column = column * 26 + (c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      column = column * 26 + (c - 'a' + 1);
    } else {
      break;
    }
    if (column > 1'000'000) return 0;
  }
  return column;
}

std::string sheet_block(const pugi::xml_node& worksheet, const std::string& name, const Workbook& book) {
  Lines lines;
  lines.add(fmt::format("Sheet: {}", name));
  struct Row {
    long number;
    pugi::xml_node node;
  };
  std::vector<Row> rows;
  long previous = 0;
  for_children(child(worksheet, "sheetData"), "row", [&](const pugi::xml_node& row) {
    const long number = row.attribute("r") ? row.attribute("r").as_int() : previous + 1;
    rows.push_back({number, row});
    previous = number;
  });
  // Rows come in order in practice; a later duplicate replaces cells of the
  // earlier one.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  std::size_t emitted = 0;
  for (std::size_t i = 0; i < rows.size();) {
    std::map<long, std::string> cells;
    const long number = rows[i].number;
    for (; i < rows.size() && rows[i].number == number; ++i) {
      long column = 0;
      for_children(rows[i].node, "c", [&](const pugi::xml_node& c) {
        const long at = column_of(c.attribute("r").value());
        column = at ? at : column + 1;
        cells[column] = cell_text(c, book);
      });
    }
    bool all_empty = true;
    std::vector<std::string> items;
    for (const auto& [column, text] : cells) {
      if (text.empty()) continue;
      all_empty = false;
      const std::string_view stripped = strip(text);
      if (!stripped.empty()) items.push_back(fmt::format("Col{}: {}", column, stripped));
    }
    if (all_empty) continue;
    if (!items.empty()) {
      lines.add(join(items, " | "));
      ++emitted;
    }
    if (emitted == XLSX_MAX_ROWS) {
      lines.add(fmt::format("... (truncated after {} rows)", XLSX_MAX_ROWS));
      break;
    }
  }
  return lines.join("\n");
}

// ------------------------------------------------------------- PPTX ----

std::string pptx_paragraph_runs(const pugi::xml_node& paragraph) {
  std::vector<std::string> runs;
  for_children(paragraph, "r",
               [&](const pugi::xml_node& r) { runs.emplace_back(child(r, "t").text().get()); });
  return std::string(strip(join(runs, " ")));
}

std::string pptx_paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  for (const auto& c : paragraph.children()) {
    const auto name = local_name(c);
    if (name == "r" || name == "fld") out += child(c, "t").text().get();
    if (name == "br") out += '\n';
  }
  return out;
}

std::string pptx_notes_text(ZipArchive& archive, const std::string& part) {
  const auto xml = load_part(archive, part);
  const auto tree = child(child(xml->document.document_element(), "cSld"), "spTree");
  for (const auto& shape : tree.children()) {
    if (local_name(shape) != "sp") continue;
    const auto placeholder = child(child(child(shape, "nvSpPr"), "nvPr"), "ph");
    if (!placeholder || std::string_view(placeholder.attribute("type").value()) != "body") continue;
    std::vector<std::string> paragraphs;
    for_children(child(shape, "txBody"), "p",
                 [&](const pugi::xml_node& p) { paragraphs.push_back(pptx_paragraph_text(p)); });
    return std::string(strip(join(paragraphs, "\n")));
  }
  return "";
}

std::string slide_block(ZipArchive& archive, const std::string& part, std::size_t number) {
  const auto xml = load_part(archive, part);
  Lines lines;
  const auto tree = child(child(xml->document.document_element(), "cSld"), "spTree");
  for_children(tree, "sp", [&](const pugi::xml_node& shape) {
    for_children(child(shape, "txBody"), "p", [&](const pugi::xml_node& p) {
      const std::string line = pptx_paragraph_runs(p);
      if (!line.empty()) lines.add(line);
    });
  });
  for (const auto& [id, rel] : load_relationships(archive, part)) {
    if (!ends_with(rel.type, "/notesSlide")) continue;
    const std::string notes = pptx_notes_text(archive, rel.target);
    if (!notes.empty()) lines.add("[Notes] " + notes);
    break;
  }
  if (lines.empty()) return "";
  return fmt::format("[Slide {}]\n{}", number, lines.join("\n"));
}

template <typename F>
std::string guarded(const std::filesystem::path& path, std::string_view label, F&& reader) {
  try {
    ZipArchive archive(path);
    return reader(archive);
  } catch (const std::exception& e) {
    spdlog::error("{} extraction error for {}: {}", label, path.string(), e.what());
    return "";
  }
}

}  // namespace

std::string docx_to_text(ZipArchive& archive) {
  const std::string part = main_part(archive, "word/document.xml");
  const auto xml = load_part(archive, part);
  const auto body = child(xml->document.document_element(), "body");
  if (!body) throw std::runtime_error("document has no body");
  Lines lines;
  for_children(body, "p", [&](const pugi::xml_node& p) {
    const std::string text = docx_paragraph_text(p);
    const std::string_view stripped = strip(text);
    if (!stripped.empty()) lines.add(stripped);
  });
  for_children(body, "tbl", [&](const pugi::xml_node& table) { docx_table_rows(table, lines); });
  return lines.join("\n");
}

std::string odt_to_text(ZipArchive& archive) {
  const auto xml = load_part(archive, "content.xml");
  const auto root = xml->document.document_element();
  Lines lines;
  for_descendants(root, "p", [&](const pugi::xml_node& p) {
    const std::string text = odt_paragraph_text(p);
    const std::string_view stripped = strip(text);
    if (!stripped.empty()) lines.add(stripped);
  });
  for_descendants(root, "table", [&](const pugi::xml_node& table) { odt_table_rows(table, lines); });
  return lines.join("\n");
}

std::string xlsx_to_text(ZipArchive& archive) {
  const std::string part = main_part(archive, "xl/workbook.xml");
  const auto xml = load_part(archive, part);
  const auto workbook = xml->document.document_element();
  const auto relationships = load_relationships(archive, part);
  Workbook book;
  const std::string_view date1904 = child(workbook, "workbookPr").attribute("date1904").value();
  book.date1904 = date1904 == "1" || date1904 == "true";
  std::string shared = resolve_part_target(part, "sharedStrings.xml");
  std::string styles = resolve_part_target(part, "styles.xml");
  for (const auto& [id, rel] : relationships) {
    if (ends_with(rel.type, "/sharedStrings")) shared = rel.target;
    if (ends_with(rel.type, "/styles")) styles = rel.target;
  }
  book.shared_strings = load_shared_strings(archive, shared);
  book.styles = load_styles(archive, styles);
  std::vector<std::string> blocks;
  for_children(child(workbook, "sheets"), "sheet", [&](const pugi::xml_node& sheet) {
    const auto rel = relationships.find(relationship_id(sheet));
    if (rel == relationships.end()) throw std::runtime_error("sheet without a part");
    if (!ends_with(rel->second.type, "/worksheet")) return;
    const auto sheet_xml = load_part(archive, rel->second.target);
    blocks.push_back(
        sheet_block(sheet_xml->document.document_element(), sheet.attribute("name").value(), book));
  });
  return join(blocks, "\n\n");
}

std::string pptx_to_text(ZipArchive& archive) {
  const std::string part = main_part(archive, "ppt/presentation.xml");
  const auto xml = load_part(archive, part);
  const auto relationships = load_relationships(archive, part);
  std::vector<std::string> blocks;
  std::size_t number = 0;
  for_children(child(xml->document.document_element(), "sldIdLst"), "sldId", [&](const pugi::xml_node& id) {
    ++number;
    const auto rel = relationships.find(relationship_id(id));
    if (rel == relationships.end()) throw std::runtime_error("slide without a part");
    std::string block = slide_block(archive, rel->second.target, number);
    if (!block.empty()) blocks.push_back(std::move(block));
  });
  return join(blocks, "\n\n");
}

std::string _extract_docx(const std::filesystem::path& path) { return guarded(path, "DOCX", docx_to_text); }
std::string _extract_odt(const std::filesystem::path& path) { return guarded(path, "ODT", odt_to_text); }
std::string _extract_xlsx(const std::filesystem::path& path) { return guarded(path, "XLSX", xlsx_to_text); }
std::string _extract_pptx(const std::filesystem::path& path) { return guarded(path, "PPTX", pptx_to_text); }

}  // namespace kavrel
