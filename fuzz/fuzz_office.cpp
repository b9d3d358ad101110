// One office reader at a time (chosen at build time). An input starting
// with "PK" is taken as a whole archive; anything else is split at 0x01
// bytes into the XML parts of a small, otherwise valid document, so the
// fuzzer spends its time in the XML walking rather than in ZIP framing.
// An input starting with 0x02 has its parts deflated; one starting with
// 0x03 has parts that are raw deflate streams themselves (declared as 16
// MiB each, with no valid checksum), so that a small input can expand the
// way hostile archives do. The budgets are those of the service's readers
// (100,000 characters each).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_quiet.h"
#include "extract/office_readers.h"
#include "extract/text_codec.h"
#include "extract/zip_archive.h"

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

// Raw deflate data of bytes (no zlib header), as ZIP stores it.
std::string deflated(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return bytes;
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

enum class Packing { kStored, kDeflated, kRawStreams };

// A ZIP archive with stored or deflated entries.
std::string make_zip(const Entries& entries, Packing packing) {
  std::string out, directory;
  for (const auto& [name, content] : entries) {
    // Only the parts made of the fuzzer's bytes are raw streams; the fixed
    // ones that hold the document together stay stored.
    const bool fixed = name.ends_with(".rels") || name == "xl/workbook.xml" || name == "ppt/presentation.xml";
    const bool raw = packing == Packing::kRawStreams && !fixed;
    const std::string body = raw ? std::string() : content;
    const unsigned long crc =
        raw ? 0 : crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    const std::string data = packing == Packing::kDeflated ? deflated(content) : content;
    const unsigned method = packing == Packing::kDeflated || raw ? 8 : 0;
    const unsigned long declared = raw ? 16ul << 20 : body.size();
    const unsigned long offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, data.size()), put32(out, declared);
    put16(out, name.size()), put16(out, 0);
    out += name + data;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, method);
    put16(directory, 0), put16(directory, 0);
    put32(directory, crc), put32(directory, data.size()), put32(directory, declared);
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

void read_document(kavrel::ZipArchive& archive, kavrel::ReaderOutput& out) {
#if defined(KAVREL_FUZZ_DOCX)
  kavrel::read_docx(archive, out);
#elif defined(KAVREL_FUZZ_ODT)
  kavrel::read_odt(archive, out);
#elif defined(KAVREL_FUZZ_XLSX)
  kavrel::read_xlsx(archive, out);
#elif defined(KAVREL_FUZZ_PPTX)
  kavrel::read_pptx(archive, out);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::silence_logging();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kavrel::ReaderOutput out(100000, 100000);
  try {
    const bool whole = input.substr(0, 2) == "PK";
    Packing packing = Packing::kStored;
    if (!whole && !input.empty() && (input[0] == '\x02' || input[0] == '\x03')) {
      packing = input[0] == '\x02' ? Packing::kDeflated : Packing::kRawStreams;
      input.remove_prefix(1);
    }
    auto archive =
        kavrel::ZipArchive::from_bytes(whole ? std::string(input) : make_zip(document_from(input), packing));
    // The service's caps: what the readers keep, not these, must bound memory.
    (void)read_document(archive, out);
  } catch (const std::exception&) {
  }
  // A reader never keeps more than its budgets.
  if (kavrel::code_point_count(out.text.text()) > 100000 ||
      kavrel::code_point_count(out.content.text()) > 100000)
    __builtin_trap();
  return 0;
}
