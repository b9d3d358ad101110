// Extraction throughput per format on generated documents of about 1 MB
// (bytes/s of the file on disk and files/s), with the service's default
// limit of 5000 characters.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "extract/zip_archive.h"

namespace kavrel {
namespace {

constexpr std::size_t kLimit = 5000;

// The same n and seed give the same text on each run, so results can be compared. As 7 and 12
// share no factor, twelve steps in a row visit each word once: seed 0 starts with indexes 0, 7, 2,
// 9, which is "invoice order payment date". The seed must not be negative, or the index would be
// too. The vocabulary has no quotes, commas or angle brackets, which is why the generators below
// can paste it into XML, JSON and CSV without escaping.
std::string words(int n, int seed) {
  static const char* kWords[] = {"invoice",  "contract", "payment",  "due",  "total",  "amount",
                                 "customer", "order",    "delivery", "date", "Zürich", "naïve"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(i * 7 + seed) % 12];
  }
  return out;
}

// Builds just the main XML part; the Fixtures constructor puts it into a ZIP as word/document.xml.
std::string docx(int paragraphs) {
  std::string body;
  for (int i = 0; i < paragraphs; ++i) body += "<w:p><w:r><w:t>" + words(12, i) + "</w:t></w:r></w:p>";
  body += "<w:tbl>";
  // The table stays at 200 rows whatever the paragraph count, so table handling is exercised
  // without outweighing the body text.
  for (int r = 0; r < 200; ++r)
    body += "<w:tr><w:tc><w:p><w:r><w:t>" + words(3, r) + "</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>" +
            std::to_string(r) + "</w:t></w:r></w:p></w:tc></w:tr>";
  body += "</w:tbl>";
  return R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

test::ZipEntries xlsx(int rows) {
  std::string data;
  // Counting starts at 1 because cell references do. Row 1 becomes A1 with inline text, B1 with
  // 1.250000 and C1 with 45001. The s="1" on C is a zero-based index into cellXfs, so it picks the
  // second xf, whose numFmtId 14 is a built-in date format.
  for (int r = 1; r <= rows; ++r)
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
            "\" t=\"inlineStr\"><is><t>" + words(4, r) + "</t></is></c><c r=\"B" + std::to_string(r) +
            "\"><v>" + std::to_string(r * 1.25) + "</v></c><c r=\"C" + std::to_string(r) + "\" s=\"1\"><v>" +
            std::to_string(45000 + r) + "</v></c></row>";
  // The parts find each other by id: the sheet's r:id rId1 leads through the rels part to
  // worksheets/sheet1.xml, and rId2 to the styles. Renaming a part means changing its Target as
  // well.
  return {
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"},
      {"xl/styles.xml",
       R"(<styleSheet><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + data + "</sheetData></worksheet>"}};
}

test::ZipEntries pptx(int slides) {
  test::ZipEntries entries;
  std::string list, rels;
  for (int s = 1; s <= slides; ++s) {
    const std::string n = std::to_string(s);
    // Slide ids in this format start at 256, hence 255 + s. The r:id must match the Relationship
    // Id added just below.
    list += "<p:sldId id=\"" + std::to_string(255 + s) + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
            "Target=\"slides/slide" +
            n + ".xml\"/>";
    std::string shapes;
    // Seeds run on from slide to slide: slide 1 uses 8 to 15, slide 2 uses 16 to 23.
    for (int k = 0; k < 8; ++k)
      shapes +=
          "<p:sp><p:txBody><a:p><a:r><a:t>" + words(10, s * 8 + k) + "</a:t></a:r></a:p></p:txBody></p:sp>";
    entries.emplace_back(
        "ppt/slides/slide" + n + ".xml",
        R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree>)" + shapes + "</p:spTree></p:cSld></p:sld>");
  }
  // Written after the loop, since list and rels are complete only once each slide has added its
  // line.
  entries.emplace_back("ppt/presentation.xml", R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>)" +
                                                   list + "</p:sldIdLst></p:presentation>");
  entries.emplace_back("ppt/_rels/presentation.xml.rels", "<Relationships>" + rels + "</Relationships>");
  return entries;
}

std::string odt(int paragraphs) {
  std::string body;
  // The span opens with a space, so that the two runs of words stay apart when the tags are
  // dropped.
  for (int i = 0; i < paragraphs; ++i)
    body += "<text:p>" + words(6, i) + "<text:span> " + words(6, i + 1) + "</text:span></text:p>";
  return R"(<office:document-content xmlns:office="o" xmlns:text="t"><office:body><office:text>)" + body +
         "</office:text></office:body></office:document-content>";
}

std::string json(int records) {
  std::string out = "{\"records\": [";
  for (int i = 0; i < records; ++i) {
    if (i) out += ",";
    out += "{\"id\": " + std::to_string(i) + ", \"name\": \"" + words(4, i) +
           "\", \"amount\": " + std::to_string(i * 0.5) + ", \"tags\": [\"a\", \"b\"]}";
  }
  // The title stands behind the whole records array, so a reader meets it only at the end of the
  // file.
  return out + "], \"meta\": {\"title\": \"" + words(5, 1) + "\"}}";
}

std::string xml(int records) {
  std::string out = "<?xml version=\"1.0\"?><root xmlns:x=\"urn:x\">";
  for (int i = 0; i < records; ++i)
    out += "<x:item id=\"" + std::to_string(i) + "\" type=\"t\"><name>" + words(4, i) + "</name><note>" +
           words(8, i) + "</note></x:item>";
  return out + "</root>";
}

std::string csv(int rows) {
  std::string out;
  // There is no header row, and the middle field is quoted. Row 2 reads 2,"payment date total
  // naïve customer",6.
  for (int i = 0; i < rows; ++i)
    out += std::to_string(i) + ",\"" + words(5, i) + "\"," + std::to_string(i * 3) + "\n";
  return out;
}

std::string text(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += words(14, i) + "\r\n";
  return out;
}

// Holds the directory together with the paths of the files in it. The directory is declared first,
// so it exists before the constructor body writes anything.
struct Fixtures {
  test::TempDir dir;
  std::filesystem::path txt, csv_file, json_file, xml_file, docx_file, xlsx_file, pptx_file, odt_file;
  Fixtures() {
    // Keeps messages below warning level out of the output while the benchmarks run.
    spdlog::set_level(spdlog::level::warn);
    // The counts set the sizes: 14 words average about 86 bytes, and with 13 spaces and the line
    // end a line has about 101, so 10000 lines make 1 MB. For the zipped formats the same sum
    // applies to the XML before packing.
    txt = dir.write("doc.txt", text(10000));
    csv_file = dir.write("table.csv", csv(20000));
    json_file = dir.write("data.json", json(10000));
    xml_file = dir.write("data.xml", xml(8000));
    docx_file = test::write_zip(dir.path() / "doc.docx", {{"word/document.xml", docx(8000)}});
    xlsx_file = test::write_zip(dir.path() / "book.xlsx", xlsx(8000));
    pptx_file = test::write_zip(dir.path() / "deck.pptx", pptx(150));
    odt_file = test::write_zip(dir.path() / "doc.odt", {{"content.xml", odt(8000)}});
  }
};

// The first call builds the whole set and later calls reuse it. Each benchmark calls this for
// run's argument, before the timed loop starts, so generation is not measured.
Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void run(benchmark::State& state, const std::filesystem::path& file) {
  const auto bytes = std::filesystem::file_size(file);
  // For the ZIP-based formats the inflated size is the work done.
  std::uint64_t inflated = bytes;
  // A plain file makes the ZipArchive constructor throw, and inflated keeps the file size. That is
  // why it is reset to 0 only after the archive has opened.
  try {
    ZipArchive archive(file);
    inflated = 0;
    for (const auto& entry : archive.entries()) inflated += entry.size;
  } catch (const ZipError&) {
  }
  std::size_t chars = 0;
  for (auto _ : state) {
    const std::string out = extract_text(file, kLimit);
    // In spite of its name this counts bytes: "Zürich" has 6 letters but 7 bytes in UTF-8.
    chars = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The totals cover all iterations, and the library divides them by the measured time: 100 runs
  // over 1 MB in half a second show as 200 MB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations());
  state.counters["file_kB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["out_bytes"] = static_cast<double>(chars);
  // kIsRate has the library divide by time here too. For plain formats this equals the bytes/s
  // figure; for zipped ones it uses the summed entry sizes.
  state.counters["inflated_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * inflated), benchmark::Counter::kIsRate);
}

void BM_Text(benchmark::State& s) { run(s, fixtures().txt); }
void BM_Csv(benchmark::State& s) { run(s, fixtures().csv_file); }
void BM_Json(benchmark::State& s) { run(s, fixtures().json_file); }
void BM_Xml(benchmark::State& s) { run(s, fixtures().xml_file); }
void BM_Docx(benchmark::State& s) { run(s, fixtures().docx_file); }
void BM_Xlsx(benchmark::State& s) { run(s, fixtures().xlsx_file); }
void BM_Pptx(benchmark::State& s) { run(s, fixtures().pptx_file); }
void BM_Odt(benchmark::State& s) { run(s, fixtures().odt_file); }

BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Csv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pptx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Odt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrel

// Expands to main(), which has to stand outside the namespaces.
BENCHMARK_MAIN();
