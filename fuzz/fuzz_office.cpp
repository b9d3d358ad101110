// One office reader at a time (chosen at build time). An input starting
// with "PK" is taken as a whole archive; anything else is split at 0x01
// bytes into the XML parts of a small, otherwise valid document, so the
// fuzzer spends its time in the XML walking rather than in ZIP framing.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/office_readers.h"
#include "extract/zip_archive.h"
#include "fuzz_quiet.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, unsigned long v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

// A ZIP archive with stored (uncompressed) entries.
std::string stored_zip(const Entries& entries) {
  std::string out, directory;
  for (const auto& [name, body] : entries) {
    const unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    const unsigned long offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, body.size()), put32(out, body.size());
    put16(out, name.size()), put16(out, 0);
    out += name + body;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0);
    put32(directory, crc), put32(directory, body.size()), put32(directory, body.size());
    put16(directory, name.size()), put16(directory, 0), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const unsigned long directory_offset = out.size();
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, entries.size()), put16(out, entries.size());
  put32(out, directory.size()), put32(out, directory_offset), put16(out, 0);
  return out;
}

[[maybe_unused]] std::vector<std::string> split_parts(std::string_view input, std::size_t count) {
  std::vector<std::string> parts(count);
  std::size_t i = 0;
  for (const char c : input) {
    if (c == '\x01' && i + 1 < count) {
      ++i;
      continue;
    }
    parts[i] += c;
  }
  return parts;
}

const char* kRels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
const char* kType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

[[maybe_unused]] std::string rels(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string out = kRels;
  int id = 1;
  for (const auto& [type, target] : targets)
    out += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + kType + type + "\" Target=\"" +
           target + "\"/>";
  return out + "</Relationships>";
}

Entries document_from(std::string_view input) {
#if defined(KAVREL_FUZZ_DOCX)
  return {{"word/document.xml", std::string(input)}};
#elif defined(KAVREL_FUZZ_ODT)
  return {{"content.xml", std::string(input)}};
#elif defined(KAVREL_FUZZ_XLSX)
  auto parts = split_parts(input, 3);
  return {{"xl/workbook.xml",
           R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
          {"xl/_rels/workbook.xml.rels", rels({{"worksheet", "worksheets/sheet1.xml"},
                                               {"sharedStrings", "sharedStrings.xml"},
                                               {"styles", "styles.xml"}})},
          {"xl/worksheets/sheet1.xml", parts[0]},
          {"xl/sharedStrings.xml", parts[1]},
          {"xl/styles.xml", parts[2]}};
#elif defined(KAVREL_FUZZ_PPTX)
  auto parts = split_parts(input, 2);
  return {
      {"ppt/presentation.xml",
       R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>)"},
      {"ppt/_rels/presentation.xml.rels", rels({{"slide", "slides/slide1.xml"}})},
      {"ppt/slides/slide1.xml", parts[0]},
      {"ppt/slides/_rels/slide1.xml.rels", rels({{"notesSlide", "../notesSlides/notesSlide1.xml"}})},
      {"ppt/notesSlides/notesSlide1.xml", parts[1]}};
#endif
}

std::string read_document(kavrel::ZipArchive& archive) {
#if defined(KAVREL_FUZZ_DOCX)
  return kavrel::docx_to_text(archive);
#elif defined(KAVREL_FUZZ_ODT)
  return kavrel::odt_to_text(archive);
#elif defined(KAVREL_FUZZ_XLSX)
  return kavrel::xlsx_to_text(archive);
#elif defined(KAVREL_FUZZ_PPTX)
  return kavrel::pptx_to_text(archive);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const bool raw = input.substr(0, 2) == "PK";
    auto archive =
        kavrel::ZipArchive::from_bytes(raw ? std::string(input) : stored_zip(document_from(input)));
    // Small caps keep each run fast; the capping itself is under test too.
    archive.set_limits(4u << 20, 8u << 20);
    (void)read_document(archive);
  } catch (const std::exception&) {
  }
  return 0;
}
