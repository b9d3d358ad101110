// Both texts of every reader: the whole text keeps every row, element and
// text node in document order, and each text stays within its own budget.
// What expanding files cost in memory: test_reader_bounds_linux.cpp.
#include <gtest/gtest.h>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "extract/office_documents.h"
#include "extract/text_codec.h"

namespace kavrel {
namespace {

using test::both;
using test::cell;
using test::docx;
using test::para;
using test::TempDir;
using test::write_zip;
using test::xlsx;

// Builds small documents in a temporary directory, extracts them and compares the two results:
// text, a condensed form with caps on rows and items, and content, which follows the document's
// own order. The first test reads through both(), the second sets the budgets itself. Both use
// numbered_rows for sheets: each row's single cell holds "r" plus the row number, so a search for
// "r250" tells whether that row got through.
std::string numbered_rows(int count) {
  std::string rows;
  for (int i = 1; i <= count; ++i)
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) +
            "\" t=\"inlineStr\"><is><t>r" + std::to_string(i) + "</t></is></c></row>";
  return rows;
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
  // The two texts differ by format. The docx table moves behind the paragraphs in text but stays
  // between them in content; the odt cell "c" comes twice in text and once in content; XML
  // character data after a child element, "tail" and "more", is in content only.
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
    // An empty text marks a case, here the CSV one, whose model's text is not compared.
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
  // A thousand rows of at least eight characters each overfill both budgets, so the exact counts
  // show that neither text is cut at the other's limit.
  limits.max_chars = 30;
  limits.max_content_chars = 5000;
  const Extraction out = extract_document(file, limits);
  EXPECT_EQ(code_point_count(out.text), 30u);
  EXPECT_EQ(code_point_count(out.content), 5000u);
  // Zero is a real budget that gives an empty text, not a sign for "no limit".
  limits.max_content_chars = 0;
  EXPECT_EQ(extract_document(file, limits).content, "");
}

}  // namespace
}  // namespace kavrel
