/*
 * Builds the XML of word-processing and spreadsheet parts by joining strings, with the namespace
 * declarations kept in shared constants. para and cell make fragments that docx wraps into a
 * document part, while xlsx returns a whole list of entries ready for write_zip. both then runs
 * the extractor on a file. Text is inserted as it stands, so callers pass valid, already escaped
 * XML.
 */
#pragma once
// Small office documents and spreadsheets built in the tests, and reading
// both texts of a file under one budget.

#include <filesystem>
#include <string>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"

namespace kavrel::test {

inline constexpr const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
inline constexpr const char* kS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
inline constexpr const char* kR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

inline std::string docx(const std::string& body) {
  return std::string("<w:document ") + kW + "><w:body>" + body + "</w:body></w:document>";
}
inline std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// props holds ready-made cell property elements, placed before the paragraph as the schema orders
// them; when empty, the wrapper is left out.
inline std::string cell(const std::string& text, const std::string& props = "") {
  return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + para(text) + "</w:tc>";
}

// The id rId1 ties the sheet in the workbook to its target in the relationships part, and that
// target is relative to xl/, so the names must change together.
inline ZipEntries xlsx(const std::string& rows, const std::string& shared = "") {
  ZipEntries entries = {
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

// The budget applies to each text separately: the default allows 100000 characters for either one.
inline Extraction both(const std::filesystem::path& file, std::size_t budget = 100000) {
  ExtractionLimits limits;
  limits.max_chars = budget;
  limits.max_content_chars = budget;
  return extract_document(file, limits);
}

}  // namespace kavrel::test
