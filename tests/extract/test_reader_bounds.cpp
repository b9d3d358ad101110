// Both texts of every reader: the whole text keeps every row, element and
// text node in document order, each text stays within its own budget, and
// files built to expand (shared-string and span bombs, giant strings) cost
// memory in proportion to the budgets.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "extract/text_codec.h"

namespace kavrel {
namespace {

using test::TempDir;
using test::write_zip;

constexpr const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
constexpr const char* kS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
constexpr const char* kR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::string docx(const std::string& body) {
  return std::string("<w:document ") + kW + "><w:body>" + body + "</w:body></w:document>";
}
std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
std::string cell(const std::string& text, const std::string& props = "") {
  return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + para(text) + "</w:tc>";
}

test::ZipEntries xlsx(const std::string& rows, const std::string& shared = "") {
  test::ZipEntries entries = {
      {"xl/workbook.xml", std::string("<workbook ") + kS + " " + kR +
                              "><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/s.xml"/>)"
       R"(</Relationships>)"},
      {"xl/worksheets/s.xml",
       std::string("<worksheet ") + kS + "><sheetData>" + rows + "</sheetData></worksheet>"}};
  if (!shared.empty())
    entries.emplace_back("xl/sharedStrings.xml", std::string("<sst ") + kS + ">" + shared + "</sst>");
  return entries;
}

std::string numbered_rows(int count) {
  std::string rows;
  for (int i = 1; i <= count; ++i)
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
            "\" t=\"inlineStr\"><is><t>r" + std::to_string(i) + "</t></is></c></row>";
  return rows;
}

Extraction both(const std::filesystem::path& file, std::size_t budget = 100000) {
  ExtractionLimits limits;
  limits.max_chars = budget;
  limits.max_content_chars = budget;
  return extract_document(file, limits);
}

TEST(WholeText, KeepsEveryRowItemAndTextNodeInDocumentOrder) {
  TempDir dir;
  struct Case {
    std::filesystem::path file;
    std::string text;     // the model's text
    std::string content;  // the whole text
  };
  std::string csv;
  for (int i = 0; i < 150; ++i) csv += "r" + std::to_string(i) + ",x\n";
  std::string csv_content;
  for (int i = 0; i < 150; ++i) csv_content += (i ? "\nr" : "r") + std::to_string(i) + ", x";
  const Case cases[] = {
      {write_zip(dir.path() / "a.docx",
                 {{"word/document.xml", docx(para("One") + "<w:tbl><w:tr>" + cell("A") + cell("B") +
                                             "</w:tr></w:tbl>" + para("Two"))}}),
       "One\nTwo\nA | B", "One\nA | B\nTwo"},
      {write_zip(
           dir.path() / "a.odt",
           {{"content.xml",
             R"(<o:document-content xmlns:o="urn:o" xmlns:text="urn:t" xmlns:table="urn:b"><o:body><o:text>)"
             R"(<text:h>Title</text:h><text:p>x</text:p><table:table><table:table-row><table:table-cell>)"
             R"(<text:p>c</text:p></table:table-cell></table:table-row></table:table></o:text></o:body></o:document-content>)"}}),
       "Title\nx\nc\nc", "Title\nx\nc"},
      {dir.write("a.json", R"({"a": [1, 2, 3, 4, 5, 6, 7], "b": {"c": ""}})"),
       "a: [7 items]\na[0]: 1\na[1]: 2\na[2]: 3",
       "a[0]: 1\na[1]: 2\na[2]: 3\na[3]: 4\na[4]: 5\na[5]: 6\na[6]: 7"},
      {dir.write("a.xml", "<a id=\"1\">lead<b>x</b>tail<b/> more </a>"), "a.id: 1\na: lead\nb: x",
       "a.id: 1\na: lead\nb: x\na: tail\na: more"},
      {dir.write("a.csv", csv), "", csv_content},
  };
  for (const auto& c : cases) {
    const Extraction out = both(c.file);
    if (!c.text.empty()) {
      EXPECT_EQ(out.text, c.text) << c.file;
    }
    EXPECT_EQ(out.content, c.content) << c.file;
  }
  // The 250th row of a sheet is in the whole text; the model's text stops
  // at 200 rows.
  const Extraction sheet = both(write_zip(dir.path() / "rows.xlsx", xlsx(numbered_rows(250))));
  EXPECT_NE(sheet.content.find("Col1: r250"), std::string::npos);
  EXPECT_EQ(sheet.content.find("truncated"), std::string::npos);
  EXPECT_TRUE(sheet.text.ends_with("Col1: r200\n... (truncated after 200 rows)")) << sheet.text;
}

TEST(WholeText, EachTextKeepsItsOwnBudget) {
  TempDir dir;
  const auto file = write_zip(dir.path() / "rows.xlsx", xlsx(numbered_rows(1000)));
  ExtractionLimits limits;
  limits.max_chars = 30;
  limits.max_content_chars = 5000;
  const Extraction out = extract_document(file, limits);
  EXPECT_EQ(code_point_count(out.text), 30u);
  EXPECT_EQ(code_point_count(out.content), 5000u);
  limits.max_content_chars = 0;
  EXPECT_EQ(extract_document(file, limits).content, "");
}

// Peak resident memory of a child process that does the extraction (what
// the test itself allocated does not count there: the child's peak only
// covers the pages it touches). -1 when the child failed its own checks.
long extraction_peak_kib(const std::filesystem::path& file) {
  const pid_t child = fork();
  if (child == 0) {
    const Extraction out = both(file);
    const bool ok = code_point_count(out.text) == 100000 && code_point_count(out.content) == 100000;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Each of these expands far beyond its budget; read with a budget of
// 100,000 characters it must stay well under 100 MB.
TEST(HostileInput, ExpandingDocumentsCostMemoryInProportionToTheBudget) {
  TempDir dir;
  std::vector<std::filesystem::path> files;
  {
    std::string cells;
    for (int row = 1; row <= 20; ++row) {
      cells += "<row r=\"" + std::to_string(row) + "\">";
      for (int column = 0; column < 100; ++column) cells += "<c t=\"s\"><v>0</v></c>";
      cells += "</row>";
    }
    files.push_back(write_zip(dir.path() / "shared.xlsx",
                              xlsx(cells, "<si><t>" + std::string(4 << 20, 'x') + "</t></si>"), 1));
  }
  {
    std::string rows;
    for (int row = 0; row < 10; ++row)
      rows += "<w:tr>" + cell(std::string(8 << 20, 'y'), "<w:gridSpan w:val=\"64\"/>") + "</w:tr>";
    files.push_back(
        write_zip(dir.path() / "span.docx", {{"word/document.xml", docx("<w:tbl>" + rows + "</w:tbl>")}}, 1));
  }
  files.push_back(dir.write("long.json", "{\"k\": \"" + std::string(40 << 20, 'z') + "\"}"));
  files.push_back(dir.write("long.xml", "<a>" + std::string(40 << 20, 'w') + "</a>"));
  for (const auto& file : files) {
    const long peak = extraction_peak_kib(file);
    EXPECT_GE(peak, 0) << file;
    EXPECT_LT(peak, 100 * 1024) << file << " KiB";
  }
}

}  // namespace
}  // namespace kavrel
