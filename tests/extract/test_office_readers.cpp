// The DOCX, ODT, XLSX and PPTX readers on archives written by the tests,
// and the ZIP caps against decompression bombs.
#include <gtest/gtest.h>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "extract/office_readers.h"
#include "extract/zip_archive.h"

namespace kavrel {
namespace {

using test::LogCapture;
using test::TempDir;
using test::write_zip;
using test::ZipEntries;

// Binds the prefix w on the root element, so the fragments built by para and cell can use it
// without declaring it themselves.
constexpr const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// Wraps body in a whole WordprocessingML part. The body is pasted in as raw XML, so text holding &
// or < would have to be escaped by the caller.
std::string docx_body(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kW + "><w:body>" + body +
         "</w:body></w:document>";
}
// One paragraph with one run. The xml:space attribute keeps the blanks around the text in the
// file, so a test that expects trimmed text proves that the reader did the trimming.
std::string para(const std::string& text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}
// The w:tcPr element is written only when props is given, so plain cells have no property element
// at all.
std::string cell(const std::string& inner, const std::string& props = "") {
  return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + inner + "</w:tc>";
}

// Paragraphs come first and table rows last, wherever the table stands: "Run" follows the table in
// the XML but precedes its rows in the result. Blank paragraphs and blank cells are dropped, and a
// row with only blank cells gives no line. A tab element becomes a tab, a break becomes a newline,
// and hyperlink text stays in its paragraph.
TEST(Docx, ParagraphsThenTableRows) {
  TempDir dir;
  const std::string body =
      para("  First  ") + para("   ") + "<w:tbl><w:tr>" + cell(para("A1")) + cell(para(" ")) +
      cell(para("C1") + para("C1b")) + "</w:tr>" + "<w:tr>" + cell(para("")) + "</w:tr>" + "<w:tr>" +
      cell(para("wide"), "<w:gridSpan w:val=\"2\"/>") + cell(para("C3")) + "</w:tr></w:tbl>" +
      "<w:p><w:r><w:t>Run</w:t><w:tab/><w:t>two</w:t><w:br/><w:t>lines</w:t></w:r>"
      "<w:hyperlink><w:r><w:t> link</w:t></w:r></w:hyperlink></w:p>"
      "<w:p><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>text "
      "box</w:t></w:r></w:p></w:txbxContent></w:drawing></w:r></w:p>";
  // The header part holds readable text that is missing from the expected result, which pins down
  // that headers are not extracted.
  const auto file = write_zip(dir.path() / "a.docx", {{"word/document.xml", docx_body(body)},
                                                      {"word/header1.xml", docx_body(para("Header"))}});
  // The cell with gridSpan 2 appears twice, giving "wide | wide | C3", while the two paragraphs of
  // the third cell stay apart as "C1\nC1b". The text box inside the drawing adds nothing.
  EXPECT_EQ(extract_text(file, 10000), "First\nRun\ttwo\nlines link\nA1 | C1\nC1b\nwide | wide | C3");
}

// The archive has no word/document.xml, so the text can only be found by following the
// officeDocument relationship. Its target starts with a slash, which means the path counts from
// the package root.
TEST(Docx, MainPartComesFromThePackageRelationships) {
  TempDir dir;
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/doc/main.xml"/></Relationships>)";
  const auto file =
      write_zip(dir.path() / "r.docx", {{"_rels/.rels", rels}, {"doc/main.xml", docx_body(para("Moved"))}});
  EXPECT_EQ(extract_text(file), "Moved");
}

// A damaged file must give empty text and one message naming its own format and path, with no
// exception reaching the caller. The cases fail at different depths: no ZIP at all, a ZIP cut in
// half, a sound ZIP without the workbook, a sound ZIP with unfinished XML, and a ZIP signature
// followed by junk.
TEST(ZipBasedReaders, DamagedInputLogsTheReadersMessage) {
  TempDir dir;
  // Starts from a valid document because a ZIP keeps its central directory at the end: cutting the
  // bytes in half loses the directory while the beginning still looks right.
  const std::string good_docx =
      test::read_file(write_zip(dir.path() / "g.zip", {{"word/document.xml", docx_body(para("x"))}}));
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"plain.docx", "this is not a zip archive", "DOCX extraction error for "},
      {"cut.docx", good_docx.substr(0, good_docx.size() / 2), "DOCX extraction error for "},
      {"empty.xlsx", test::read_file(write_zip(dir.path() / "e.zip", {{"x.txt", "x"}})),
       "XLSX extraction error for "},
      {"broken.pptx",
       test::read_file(write_zip(dir.path() / "b.zip", {{"ppt/presentation.xml", "<p:presentation"}})),
       "PPTX extraction error for "},
      {"none.odt", "PK\x03\x04garbage", "ODT extraction error for "},
  };
  for (const auto& c : cases) {
    const auto file = dir.write(c.name, c.bytes);
    // A fresh capture for each case keeps a message logged for an earlier file from satisfying the
    // check for this one.
    LogCapture log;
    EXPECT_EQ(extract_text(file), "") << c.name;
    EXPECT_TRUE(log.contains("error " + c.message + file.string() + ": ")) << log.all();
  }
}

TEST(ZipBasedReaders, DecompressionBombFailsWithoutInflatingIt) {
  TempDir dir;
  // Compresses about a thousandfold; the reader must refuse it by its size.
  const std::string huge = docx_body(std::string(ZipArchive::kDefaultMaxEntryBytes + 1, ' ') + para("x"));
  const auto file = write_zip(dir.path() / "bomb.docx", {{"word/document.xml", huge}}, 1);
  // The file on disk must stay under 1 MiB (1 << 20 bytes). Otherwise the refusal could be put
  // down to the size of the archive instead of the unpacked size of its entry.
  ASSERT_LT(std::filesystem::file_size(file), 1u << 20);
  LogCapture log;
  // The document ends with a readable "x", so empty text shows that the entry was refused as a
  // whole and not cut off at the cap.
  EXPECT_EQ(extract_text(file), "");
  EXPECT_TRUE(log.contains("error DOCX extraction error for " + file.string())) << log.all();
}

// The two limits are the bytes of one entry and the bytes read from the whole archive. Each block
// opens its own archive, so reads made under one pair of limits cannot count towards the next.
TEST(ZipArchive, CapsBytesPerEntryAndPerArchive) {
  TempDir dir;
  const auto file =
      write_zip(dir.path() / "z.zip", {{"a", std::string(400, 'a')}, {"b", std::string(400, 'b')}});
  {
    ZipArchive archive(file);
    // Only the entry limit can trigger here: 400 bytes exceed 300 but are far below 10000.
    archive.set_limits(300, 10000);
    EXPECT_THROW(archive.read("a"), ZipError);
  }
  {
    ZipArchive archive(file);
    // Each entry of 400 bytes fits under 500, but the archive limit adds up over reads: "a" brings
    // the total to 400, and "b" would bring it to 800, above 600.
    archive.set_limits(500, 600);
    EXPECT_EQ(archive.read("a")->size(), 400u);
    EXPECT_THROW(archive.read("b"), ZipError);
  }
  ZipArchive archive = ZipArchive::from_bytes(test::read_file(file));
  EXPECT_EQ(archive.read("B")->substr(0, 2), "bb");  // part names ignore letter case
  // An absent part is an empty optional and not a ZipError, so callers can tell an optional part
  // that is not there from a damaged archive.
  EXPECT_FALSE(archive.read("c").has_value());
}

// A relative target starts from the folder of the part that names it, and a leading slash starts
// from the package root. Steps above the root are dropped, so three "../" from a.xml still end at
// x.xml inside the package.
TEST(ZipArchive, ResolvesRelationshipTargets) {
  EXPECT_EQ(resolve_part_target("word/document.xml", "media/a.png"), "word/media/a.png");
  EXPECT_EQ(resolve_part_target("ppt/slides/slide1.xml", "../notesSlides/n1.xml"), "ppt/notesSlides/n1.xml");
  EXPECT_EQ(resolve_part_target("xl/workbook.xml", "/xl/worksheets/s.xml"), "xl/worksheets/s.xml");
  EXPECT_EQ(resolve_part_target("a.xml", "../../../x.xml"), "x.xml");
}

// ----------------------------------------------------------------- ODT ---

TEST(Odt, EveryParagraphAndHeadingThenTheTables) {
  TempDir dir;
  // Covers the inline elements and the blanks: a span, a counted space marker, a tab, a line
  // break, a blank paragraph, a cell with two paragraphs, an empty cell and a row with no text.
  const std::string content =
      R"(<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0">)"
      R"(<office:body><office:text><text:h>Heading</text:h>)"
      R"(<text:p>Hello <text:span>big</text:span><text:s text:c="2"/>world<text:tab/>!</text:p><text:p>  </text:p>)"
      R"(<table:table><table:table-row><table:table-cell><text:p>A</text:p><text:p>a2</text:p></table:table-cell>)"
      R"(<table:table-cell><text:p/></table:table-cell><table:table-cell><text:p>C</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell/></table:table-row></table:table>)"
      R"(<text:p>End<text:line-break/>here</text:p></office:text></office:body></office:document-content>)";
  const auto file = write_zip(dir.path() / "a.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                     {"content.xml", content}});
  // Cell text appears twice: first as ordinary paragraphs in document order (A, a2, C), then as
  // table rows at the end. In a row the paragraphs of one cell are joined by a space and the cells
  // by a bar, so the first row is "A a2 | C". The empty cell and the empty row leave no trace.
  EXPECT_EQ(extract_text(file), "Heading\nHello big  world\t!\nA\na2\nC\nEnd\nhere\nA a2 | C");
}

// Inputs the fuzzer found (content.xml of an ODT), read as documents. The
// table cell one read freed memory before the fix: it shows under ASan.
TEST(Odt, FuzzRegressionInputs) {
  TempDir dir;
  // Each file in the folder is run, so a new input is covered by adding it there. Only
  // table-cell-text.xml has its text checked; the others pass if the reader returns without a
  // crash or an escaping exception.
  for (const auto& entry : std::filesystem::directory_iterator(KAVREL_TESTDATA_DIR "/fuzz/odt")) {
    const auto file = write_zip(dir.path() / "f.odt", {{"content.xml", test::read_file(entry.path())}});
    // Calls the ODT reader directly instead of going through extract_text, so an exception from it
    // would fail the test.
    const std::string text = _extract_odt(file);
    if (entry.path().filename() == "table-cell-text.xml") {
      EXPECT_EQ(text, "ab\nc\nc");
    }
  }
}

// The 2000 markers ask for 2000000000 spaces each, 4 * 10^12 in all, from a small file. The result
// must stay below 40 MiB and still begin with the paragraph's own text.
TEST(Odt, RepeatedSpaceMarkersCannotBlowUpTheText) {
  TempDir dir;
  std::string paragraphs;
  for (int i = 0; i < 2000; ++i) paragraphs += R"(<text:s text:c="2000000000"/>)";
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:text="t"><office:body><office:text><text:p>a)" +
      paragraphs + R"(b</text:p></office:text></office:body></office:document-content>)";
  const auto file = write_zip(dir.path() / "s.odt", {{"content.xml", content}});
  const std::string text = extract_text(file, 100000000);
  EXPECT_LT(text.size(), 40u << 20);
  EXPECT_EQ(text.front(), 'a');
}

// ---------------------------------------------------------------- XLSX ---

constexpr const char* kRelsNs = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
// Common start of the relationship types; workbook_rels appends the last word, such as "worksheet"
// or "notesSlide".
constexpr const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Ids are handed out by position, starting at rId1, so the order of targets is part of the
// contract with whatever XML refers to them. The PPTX tests use it too.
std::string workbook_rels(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string out = std::string("<Relationships ") + kRelsNs + ">";
  int id = 1;
  for (const auto& [type, target] : targets)
    out += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + kRelType + type + "\" Target=\"" +
           target + "\"/>";
  return out + "</Relationships>";
}

std::string sheet_xml(const std::string& rows) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// Builds the parts of a workbook: one sheet part per pair of name and row XML, the workbook, its
// relationships, and the styles and shared strings when given.
ZipEntries workbook(const std::vector<std::pair<std::string, std::string>>& sheets,
                    const std::string& styles = "", const std::string& shared = "", bool date1904 = false) {
  std::string book = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                     R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
  if (date1904) book += R"(<workbookPr date1904="1"/>)";
  book += "<sheets>";
  std::vector<std::pair<std::string, std::string>> rels;
  ZipEntries entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The sheet at index i refers to rId(i + 1). This matches workbook_rels only because the
    // worksheets are put into rels before the styles and shared strings.
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels.emplace_back("worksheet", "worksheets/sheet" + n + ".xml");
    entries.emplace_back("xl/worksheets/sheet" + n + ".xml", sheet_xml(sheets[i].second));
  }
  book += "</sheets></workbook>";
  // Both relationships are written even when the parts are left out below, so tests without styles
  // or shared strings also check that the reader copes with targets that are not in the archive.
  rels.emplace_back("styles", "styles.xml");
  rels.emplace_back("sharedStrings", "sharedStrings.xml");
  entries.emplace_back("xl/workbook.xml", book);
  entries.emplace_back("xl/_rels/workbook.xml.rels", workbook_rels(rels));
  if (!styles.empty()) entries.emplace_back("xl/styles.xml", styles);
  if (!shared.empty()) entries.emplace_back("xl/sharedStrings.xml", shared);
  return entries;
}

// Column numbers come from the cell reference, so A1 and C1 give Col1 and Col3 with no Col2. Blank
// values and rows without text leave no line, and a sheet without rows keeps its heading.
TEST(Xlsx, SheetsRowsAndCellTextForms) {
  TempDir dir;
  // A cell's s attribute is a zero-based index into cellXfs, not a format number: s="1" means
  // format 14 (a date), s="2" format 21 (a time), s="3" the custom date format 164, and s="4" the
  // plain number format 4.
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd;@"/></numFmts>)"
      R"(<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="21"/><xf numFmtId="164"/><xf numFmtId="4"/></cellXfs></styleSheet>)";
  // Rich text runs are joined into one string, and the phonetic text in rPh is left out. The third
  // string is blank, so row 6, which uses only that one, disappears.
  const std::string shared =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Name</t></si>)"
      R"(<si><r><t>Rich </t></r><r><t>text</t></r><rPh><t>ignored</t></rPh></si><si><t>  </t></si></sst>)";
  // D4 has a formula but no stored value, so Col4 is missing from its line. Numbers keep their
  // stored spelling, 3 beside 3.0, and booleans become True and False.
  const std::string rows =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row>)"
      R"(<row r="2"><c r="A2"><v>3</v></c><c r="B2"><v>3.0</v></c><c r="C2"><v>0.1</v></c><c r="D2" s="4"><v>1234.5</v></c></row>)"
      R"(<row r="4"><c r="A4" t="b"><v>1</v></c><c r="B4" t="b"><v>0</v></c><c r="C4" t="str"><f>UPPER("x")</f><v>X</v></c>)"
      R"(<c r="D4"><f>1+1</f></c><c r="E4" t="e"><v>#DIV/0!</v></c></row>)"
      R"(<row r="5"><c r="A5" s="1"><v>45306.75</v></c><c r="B5" s="2"><v>0.5</v></c><c r="C5" s="3"><v>45306</v></c>)"
      R"(<c r="D5" t="inlineStr"><is><t> inline </t></is></c></row>)"
      R"(<row r="6"><c r="A6" t="s"><v>2</v></c></row>)";
  const auto file = write_zip(
      dir.path() / "a.xlsx",
      workbook({{"Data", rows}, {"Empty", ""}, {"Last", R"(<row><c><v>1</v></c></row>)"}}, styles, shared));
  // Serial 45306.75 is day 45306, 2024-01-15, plus three quarters of a day, 18:00:00. A value
  // below one day, such as 0.5, prints as a time alone. The cell in "Last" has no reference and
  // takes its column from its position.
  EXPECT_EQ(extract_text(file, 10000),
            "Sheet: Data\n"
            "Col1: Name | Col3: Rich text\n"
            "Col1: 3 | Col2: 3.0 | Col3: 0.1 | Col4: 1234.5\n"
            "Col1: True | Col2: False | Col3: X | Col5: #DIV/0!\n"
            "Col1: 2024-01-15 18:00:00 | Col2: 12:00:00 | Col3: 2024-01-15 00:00:00 | Col4: inline\n\n"
            "Sheet: Empty\n\n"
            "Sheet: Last\nCol1: 1");
}

// The 1900 system counts a 29 February 1900 that never existed, as serial 60, so 61 is 1 March.
// The 1904 system starts at 0 for 1 January 1904, so 1 is 2 January and 61 is 2 March. Serial 0
// has no day part and prints as a time in both.
TEST(Xlsx, DateSystemsAndTheLeapYearQuirk) {
  TempDir dir;
  const std::string styles =
      R"(<styleSheet><cellXfs><xf numFmtId="0"/><xf numFmtId="22"/></cellXfs></styleSheet>)";
  const std::string rows = R"(<row><c s="1"><v>1</v></c><c s="1"><v>61</v></c><c s="1"><v>0</v></c></row>)";
  EXPECT_EQ(extract_text(write_zip(dir.path() / "w.xlsx", workbook({{"S", rows}}, styles))),
            "Sheet: S\nCol1: 1900-01-01 00:00:00 | Col2: 1900-03-01 00:00:00 | Col3: 00:00:00");
  EXPECT_EQ(extract_text(write_zip(dir.path() / "m.xlsx", workbook({{"S", rows}}, styles, "", true))),
            "Sheet: S\nCol1: 1904-01-02 00:00:00 | Col2: 1904-03-02 00:00:00 | Col3: 00:00:00");
}

// Each value equals its row number, so finding "Col1: 199" in the text tells which row was read.
std::string numbered_rows(int count) {
  std::string rows;
  for (int i = 1; i <= count; ++i)
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>" +
            std::to_string(i) + "</v></c></row>";
  return rows;
}

TEST(Xlsx, RowCapMarksASheetWithTwoHundredRows) {
  TempDir dir;
  // Tries both sides of the cap: 199 rows carry no mark, while 200 and 201 do. The mark means that
  // the cap was reached, so it also appears when the sheet ends exactly there.
  for (const int rows : {199, 200, 201}) {
    const std::string text =
        extract_text(write_zip(dir.path() / "c.xlsx", workbook({{"S", numbered_rows(rows)}})), 100000);
    const bool marked = text.find("\n... (truncated after 200 rows)") != std::string::npos;
    EXPECT_EQ(marked, rows >= 200) << rows;
    EXPECT_NE(text.find("Col1: 199"), std::string::npos);
    EXPECT_EQ(text.find("Col1: 201"), std::string::npos);
  }
}

// ---------------------------------------------------------------- PPTX ---

constexpr const char* kP = R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
                           R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
                           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// The ph argument is the placeholder element that tells the role of a shape, such as the slide
// image on a notes page; ordinary shapes leave it empty.
std::string shape(const std::string& paragraphs, const std::string& ph = "") {
  return "<p:sp><p:nvSpPr><p:nvPr>" + ph + "</p:nvPr></p:nvSpPr><p:txBody>" + paragraphs +
         "</p:txBody></p:sp>";
}
// Puts all texts into a single paragraph, one run each, to show how the reader joins runs.
std::string runs(std::initializer_list<const char*> texts) {
  std::string out = "<a:p>";
  for (const char* t : texts) out += std::string("<a:r><a:t>") + t + "</a:t></a:r>";
  return out + "</a:p>";
}
std::string slide(const std::string& shapes) {
  return std::string("<p:sld ") + kP + "><p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld></p:sld>";
}

TEST(Pptx, SlidesInPresentationOrderWithNotes) {
  TempDir dir;
  // The presentation lists slide3.xml first: its order wins over file names.
  std::string presentation =
      std::string("<p:presentation ") + kP +
      "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId3\"/><p:sldId id=\"257\" r:id=\"rId1\"/>"
      "<p:sldId id=\"258\" r:id=\"rId2\"/></p:sldIdLst></p:presentation>";
  // The order here fixes the ids: slide3.xml is third and becomes rId3, which the presentation
  // lists first.
  const std::string rels = workbook_rels(
      {{"slide", "slides/slide1.xml"}, {"slide", "slides/slide2.xml"}, {"slide", "slides/slide3.xml"}});
  // The runs "Title" and "words" come out with a space between them, the blank paragraph is
  // dropped and " Body " is trimmed. The picture and the grouped shape add no text to the expected
  // result.
  const std::string first =
      slide(shape(runs({"Title", "words"}) + runs({"  "})) + "<p:pic><p:blipFill/></p:pic>" + "<p:grpSp>" +
            shape(runs({"grouped"})) + "</p:grpSp>" + shape(runs({" Body "})));
  // The slide image placeholder is skipped and the body is kept. A break inside a paragraph
  // becomes a newline, so "this" and "too" end up on separate lines.
  const std::string notes =
      std::string("<p:notes ") + kP + "><p:cSld><p:spTree>" +
      shape(runs({"slide image"}), "<p:ph type=\"sldImg\"/>") +
      shape(runs({"Say"}) + "<a:p><a:r><a:t>this</a:t></a:r><a:br/><a:r><a:t>too</a:t></a:r></a:p>",
            "<p:ph type=\"body\" idx=\"1\"/>") +
      "</p:spTree></p:cSld></p:notes>";
  const auto file =
      write_zip(dir.path() / "a.pptx", {{"ppt/presentation.xml", presentation},
                                        {"ppt/_rels/presentation.xml.rels", rels},
                                        {"ppt/slides/slide3.xml", first},
                                        {"ppt/slides/_rels/slide3.xml.rels",
                                         workbook_rels({{"notesSlide", "../notesSlides/notesSlide1.xml"}})},
                                        {"ppt/notesSlides/notesSlide1.xml", notes},
                                        {"ppt/slides/slide1.xml", slide("<p:pic/>")},
                                        {"ppt/slides/slide2.xml", slide(shape(runs({"Third"})))}});
  // Slide numbers are positions in the presentation, not file numbers. The second slide,
  // slide1.xml, holds only a picture and gets no block, but it still counts, so the next heading
  // is [Slide 3].
  EXPECT_EQ(extract_text(file), "[Slide 1]\nTitle words\nBody\n[Notes] Say\nthis\ntoo\n\n[Slide 3]\nThird");
}

}  // namespace
}  // namespace kavrel
